/*
 * One exact lookup by SOCK_DIAG_BY_FAMILY: the peer's socket is the one
 * whose own address is our peer's and whose peer is our address.  An IPv4
 * client on a dual-stack listener shows to us as ::ffff:a.b.c.d, while its
 * socket is an IPv4 one: that lookup is tried first.
 */
#include "platform/kernel/tcp_peer.h"

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelm::kernel {

namespace {

struct End {
    uint16_t port;    // network order
    uint32_t a[4];    // the address as inet_diag holds it
};

bool Mapped(const in6_addr& a) noexcept { return IN6_IS_ADDR_V4MAPPED(&a); }

End EndOf(const sockaddr_storage& ss, int family) noexcept {
    End e{};
    if (ss.ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        e.port = s->sin_port;
        memcpy(e.a, &s->sin_addr, 4);
    } else {
        auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
        e.port = s->sin6_port;
        if (family == AF_INET) memcpy(e.a, s->sin6_addr.s6_addr + 12, 4);
        else memcpy(e.a, &s->sin6_addr, 16);
    }
    return e;
}

bool Lookup(int nl, int family, const End& self, const End& peer, uid_t* uid) noexcept {
    struct {
        nlmsghdr nh;
        inet_diag_req_v2 r;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.nh.nlmsg_flags = NLM_F_REQUEST;
    req.nh.nlmsg_seq = static_cast<uint32_t>(family);
    req.r.sdiag_family = static_cast<uint8_t>(family);
    req.r.sdiag_protocol = IPPROTO_TCP;
    req.r.idiag_states = ~0u;
    // Seen from the peer's socket: its source is our peer, its destination us.
    req.r.id.idiag_sport = peer.port;
    req.r.id.idiag_dport = self.port;
    memcpy(req.r.id.idiag_src, peer.a, sizeof peer.a);
    memcpy(req.r.id.idiag_dst, self.a, sizeof self.a);
    req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    while ((n = sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)) < 0 &&
           errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof req)) return false;
    alignas(nlmsghdr) char buf[8192];
    while ((n = recv(nl, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
        auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport != peer.port || m->id.idiag_dport != self.port) return false;
        *uid = m->idiag_uid;
        return true;
    }
    return false;
}

} // namespace

bool TcpPeerUid(int fd, uid_t* uid) noexcept {
    sockaddr_storage self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.ss_family != peer.ss_family)
        return false;
    int families[2] = {self.ss_family, 0};
    if (self.ss_family == AF_INET6 && Mapped(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr))
        families[0] = AF_INET, families[1] = AF_INET6;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    bool found = false;
    for (int family : families)
        if (family && !found) found = Lookup(nl, family, EndOf(self, family), EndOf(peer, family), uid);
    ::close(nl);
    return found;
}

} // namespace qelm::kernel
