/*
 * The TCP listener.  One thread accepts peers and waits (with a deadline)
 * for each one's first frame, the name of the pipe it wants ("\PIPE\...").
 * A peer outside the allow-list is told so and closed at accept, before a
 * byte of it is read; a loopback peer whose socket belongs to another user
 * of this machine is closed there too, unless QELM_ALLOW names loopback or
 * a client CA is set (every peer shows a certificate then): like the local
 * pipe, a loopback listener is the user's own.  When its address already has kPerAddress peers
 * naming, or kMaxNaming peers are naming in all, the oldest of them that
 * has sent nothing (else the oldest) is set aside to make room: no longer
 * read, closed at its naming deadline.  So silent peers, even from the
 * good client's own address and renewed as they are closed, can delay it
 * by a moment but never lock it out.  With TLS, the handshake is part of
 * naming.
 *
 * A known name hands the connection, with any bytes that came behind the
 * name, to that pipe's acceptor, where the same rules hold as for a local
 * client: an instance takes it and the 0x01 byte goes back, or nobody does
 * within the grace time and it is closed.  A TLS connection goes through
 * the relay (tls_relay.cpp), which gives the pipes layer a plain stream.
 * An unknown name, a malformed frame or silence closes the connection and
 * touches nothing else; a TLS hello at a plain listener hears a TLS alert
 * first, so that the client can say the listener speaks plain text, and a
 * plain name frame at a TLS listener hears one too: the first byte a plain
 * client reads then is a TLS record's.
 */
#include "platform/kernel/tcp_listener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/quiet_pipe.h"
#include "platform/kernel/tcp_peer.h"
#include "platform/kernel/tcp_plan.h"
#include "platform/kernel/tls_relay.h"
#include "platform/kernel/tls_server.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kNameDeadline = std::chrono::seconds(3);  // for the handshake and the name frame
constexpr size_t kMaxName = 259;
constexpr size_t kGreetingHeld = 4 + kMaxName + 16384;   // TLS bytes read while naming, at most

struct Greeting {
    int fd;
    PeerAddr addr;
    TlsSsl ssl;              // null on a plain listener
    bool shaken = false;     // the TLS handshake is done
    bool wantWrite = false;  // TLS waits for the socket to take bytes
    std::vector<uint8_t> in;
    Clock::time_point deadline;
    bool heard = false;      // the peer has sent something (TLS: into the handshake)
    bool helloSeen = false;  // TLS: the first byte was a handshake record's
};

struct Counts {
    std::atomic<unsigned long> notAllowed{0}, otherUser{0}, overCap{0}, evicted{0}, tlsFailed{0};
};

// What the listener thread works with; made by Start, read only by the
// thread until Stop has joined it.
struct Work {
    std::vector<int> listenFds;
    int wakeFd = -1;
    ListenPlan plan;
    TlsCtx tls;      // null: plain text
    TlsRelay relay;  // started with a TLS listener
};

// Guarded by its own lock, taken only by Start, Stop and the queries
// (never under PipeLock).
struct Listener {
    std::mutex lock;
    int users = 0;
    int port = 0;
    std::string status;  // "listen 127.0.0.1:7415 [::1]:7415 tls", or ""
    std::string failed;  // why the first start opened nothing, or ""
    std::unique_ptr<Work> work;
    std::thread thread;
    Counts counts;
};

Listener& L() noexcept {
    static auto* l = new Listener;
    return *l;
}

int PortOf(const sockaddr_storage& ss) noexcept {
    return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

void SetPort(sockaddr_storage& ss, int port) noexcept {
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
}

int BindOne(ListenAddr a) noexcept {
    int fd = socket(a.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.ss.ss_family == AF_INET6) {
        // Only the wildcard "::" also takes IPv4 peers: a named address is
        // that address alone.
        static const in6_addr any = IN6ADDR_ANY_INIT;
        int v6only = memcmp(&reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_addr, &any, sizeof any) != 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0 && listen(fd, SOMAXCONN) == 0) return fd;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// Binds the plan's addresses (all of them, or the first that works); the
// port the system chose for port 0 is used for the rest.  Fills the status.
bool OpenListeners(const ListenPlan& plan, std::vector<int>* fds, int* portOut, std::string* status) noexcept {
    int port = 0;
    for (ListenAddr a : plan.addrs) {
        if (port) SetPort(a.ss, port);
        int fd = BindOne(a);
        if (fd < 0) {
            if (plan.firstOnly || a.optional) continue;
            for (int f : *fds) ::close(f);
            fds->clear();
            return false;
        }
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = PortOf(ss);
        fds->push_back(fd);
        *status += " " + ListenAddrText(reinterpret_cast<sockaddr*>(&ss));
        if (plan.firstOnly) break;
    }
    *portOut = port;
    return !fds->empty();
}

// A TLS alert record of its own, for a peer that speaks TLS where no TLS
// session is (a refusal before the handshake, a hello at a plain listener):
// the peer's TLS library names the alert in its error.
constexpr uint8_t kAlertAccessDenied[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 49};
constexpr uint8_t kAlertProtocolVersion[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 70};

// Says the few bytes and closes behind them, after reading away what came
// (a close with unread bytes would be a reset that could overtake them).
void CloseAfter(int fd, const uint8_t* say, size_t n) noexcept {
    if (n > 0) (void)!send(fd, say, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    uint8_t sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

// A peer past its handshake hears the end inside TLS: to it, an unknown
// name or a peer gone before naming is a plain end, as on plain TCP.
void Close(Greeting& gr) noexcept {
    if (gr.ssl && gr.shaken) TlsGoodbye(gr.ssl.get());
    gr.ssl.reset();
    ::close(gr.fd);
}

// A refused handshake has written its alert: the end goes behind it, and
// what the peer sent meanwhile is read away, so that the close is not a
// reset that could overtake the alert.
void CloseAfterAlert(Greeting& gr) noexcept {
    gr.ssl.reset();
    CloseAfter(gr.fd, nullptr, 0);
}

// Hands the named peer on; the greeting's socket is taken either way.
void HandOver(Greeting& gr, size_t nameEnd, const std::shared_ptr<PipeName>& pn, Work& w) noexcept {
    int fd = gr.fd;
    if (gr.ssl) {
        fd = w.relay.add(gr.fd, std::move(gr.ssl));
        if (fd < 0) return;
    }
    Pending p;
    p.conn = std::make_shared<Conn>(fd, Transport::Tcp);
    p.conn->peer = PeerAddrText(gr.addr);
    p.early.assign(gr.in.begin() + static_cast<ptrdiff_t>(nameEnd), gr.in.end());
    PipeOffer(*pn, std::move(p));
}

// Reads what the peer sent; true when the greeting is done (handed on or
// refused) and the entry can go.
bool Greet(Greeting& gr, Work& w, Counts& counts) noexcept {
    bool ended = false;
    if (gr.ssl) {
        gr.wantWrite = false;
        if (!gr.helloSeen) {
            uint8_t first = 0;
            ssize_t r = recv(gr.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return false;
            if (r == 1 && first != 0x16) {
                ++counts.tlsFailed;
                gr.ssl.reset();
                CloseAfter(gr.fd, kAlertProtocolVersion, sizeof kAlertProtocolVersion);
                return true;
            }
            gr.helloSeen = true;  // a hello, or an end the handshake will meet
        }
        if (!gr.shaken) {
            TlsStep s = TlsAcceptStep(gr.ssl.get());
            if (s == TlsStep::Failed) {
                ++counts.tlsFailed;
                CloseAfterAlert(gr);
                return true;
            }
            gr.wantWrite = s == TlsStep::WantWrite;
            if (s != TlsStep::Done) return false;
            gr.shaken = true;
        }
        TlsStep s = TlsReadSome(gr.ssl.get(), gr.in, kGreetingHeld);
        gr.wantWrite = s == TlsStep::WantWrite;
        ended = s == TlsStep::Failed;  // what came before the end still counts
    } else {
        uint8_t tmp[4096];
        ssize_t r = recv(gr.fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (r <= 0) ended = true;
        else gr.in.insert(gr.in.end(), tmp, tmp + r);
    }
    if (gr.in.size() < 4) {
        if (ended) Close(gr);
        return ended;
    }
    uint32_t len = uint32_t(gr.in[0]) | uint32_t(gr.in[1]) << 8 | uint32_t(gr.in[2]) << 16 | uint32_t(gr.in[3]) << 24;
    if (len < 7 || len > kMaxName) {
        // A TLS record header (handshake, version 3.x) where a plain frame belongs.
        if (!gr.ssl && gr.in[0] == 0x16 && gr.in[1] == 0x03) {
            CloseAfter(gr.fd, kAlertProtocolVersion, sizeof kAlertProtocolVersion);
            return true;
        }
        Close(gr);
        return true;
    }
    if (gr.in.size() < 4 + len) {
        if (ended) Close(gr);
        return ended;
    }
    std::string name(reinterpret_cast<const char*>(gr.in.data() + 4), len);
    std::string key = PipeFold(name.c_str());
    bool ok = name.find('\0') == std::string::npos && key.compare(0, 6, "\\PIPE\\") == 0;
    std::lock_guard<std::mutex> g(PipeLock());
    std::shared_ptr<PipeName> pn = ok ? PipeNameFind(key) : nullptr;
    if (!pn || pn->stopping) {
        Close(gr);
        return true;
    }
    HandOver(gr, 4 + len, pn, w);
    return true;
}

// A loopback peer is a process of this machine: let in when its socket is
// this user's, when QELM_ALLOW names loopback, or when a client CA is set.
bool LocalPeerLetIn(int fd, const PeerAddr& addr, const ListenPlan& plan) noexcept {
    if (!PeerIsLoopback(addr) || !plan.clientCa.empty()) return true;
    if (plan.allowGiven && AllowNamesLoopback(plan.allow, addr)) return true;
    uid_t uid = 0;
    return TcpPeerUid(fd, &uid) && uid == geteuid();
}

// Whether the peer has sent anything yet, read or waiting in its socket.
bool Heard(Greeting& gr) noexcept {
    int waiting = 0;
    if (!gr.heard && ioctl(gr.fd, FIONREAD, &waiting) == 0 && waiting > 0) gr.heard = true;
    return gr.heard;
}

// A peer dropped to make room: no longer read, and closed at its own
// naming deadline, as if it had stayed.  Closed at once, a peer that is
// renewed as soon as it is closed would come back at the speed of a
// connect and push out, in turn, a good client still in its handshake.
struct SetAside {
    int fd;
    Clock::time_point deadline;
};
constexpr size_t kMaxSetAside = kMaxNaming;  // beyond, the oldest set aside is closed at once

// Makes room among the greetings that match: sets aside the oldest that
// has sent nothing, else the oldest.  A good client speaks at once (its
// name, or its ClientHello).
template <class Match>
void MakeRoom(std::vector<Greeting>& greetings, std::vector<SetAside>& aside, Match match) noexcept {
    size_t victim = greetings.size();
    for (size_t i = 0; i < greetings.size(); ++i) {
        if (!match(greetings[i])) continue;
        if (victim == greetings.size()) victim = i;
        if (!Heard(greetings[i])) {
            victim = i;
            break;
        }
    }
    if (victim == greetings.size()) return;
    Greeting& gr = greetings[victim];
    gr.ssl.reset();
    aside.push_back({gr.fd, gr.deadline});
    greetings.erase(greetings.begin() + static_cast<ptrdiff_t>(victim));
    if (aside.size() > kMaxSetAside) {
        ::close(aside.front().fd);
        aside.erase(aside.begin());
    }
}

// A peer the listener does not let in is told so in the language the
// listener speaks: a TLS client reads an alert, a plain one the refusal byte.
void Refuse(int fd, const Work& w) noexcept {
    if (w.tls) CloseAfter(fd, kAlertAccessDenied, sizeof kAlertAccessDenied);
    else CloseAfter(fd, &kAnswerRefused, 1);
}

// Takes one accepted peer into the greetings, or closes it.
void Admit(int fd, const sockaddr_storage& ss, std::vector<Greeting>& greetings, std::vector<SetAside>& aside,
           Work& w, Counts& counts) noexcept {
    PeerAddr addr;
    if (!PeerAddrOf(reinterpret_cast<const sockaddr*>(&ss), &addr) ||
        (!w.plan.allowAll && !AllowMatch(w.plan.allow, addr))) {
        ++counts.notAllowed;
        Refuse(fd, w);
        return;
    }
    if (!LocalPeerLetIn(fd, addr, w.plan)) {
        ++counts.otherUser;
        Refuse(fd, w);
        return;
    }
    // Greetings are in the order of arrival, so the first that matches is
    // the oldest, which has had the longest to speak.
    unsigned same = 0;
    for (const Greeting& gr : greetings) same += gr.addr == addr;
    if (same >= kPerAddress) {
        ++counts.overCap;
        MakeRoom(greetings, aside, [&](const Greeting& gr) { return gr.addr == addr; });
    } else if (greetings.size() >= kMaxNaming) {
        ++counts.evicted;
        MakeRoom(greetings, aside, [](const Greeting&) { return true; });
    }
    // The handshake's last flight and the taken byte are small writes the
    // client waits for: sent at once, not held for a delayed ACK.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Greeting gr{fd, addr, nullptr, false, false, {}, Clock::now() + kNameDeadline, false, false};
    if (w.tls) {
        gr.ssl = TlsServerSession(w.tls.get(), fd);
        if (!gr.ssl) {
            ::close(fd);
            return;
        }
    }
    greetings.push_back(std::move(gr));
}

void Run(Work& w, Counts& counts) noexcept {
    SigpipeBlockThread();  // a peer gone mid-handshake is an EPIPE

    std::vector<Greeting> greetings;
    std::vector<SetAside> aside;
    std::vector<pollfd> fds;
    const size_t first = w.listenFds.size() + 1;  // greetings' entries in fds
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = -1;
        auto until = [&](Clock::time_point deadline) {
            int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        };
        for (size_t i = 0; i < greetings.size();) {
            if (greetings[i].deadline <= now) {
                Close(greetings[i]);  // said nothing in time
                greetings.erase(greetings.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            until(greetings[i].deadline);
            ++i;
        }
        for (size_t i = 0; i < aside.size();) {
            if (aside[i].deadline <= now) {
                ::close(aside[i].fd);
                aside.erase(aside.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            until(aside[i].deadline);
            ++i;
        }
        fds.clear();
        fds.push_back({w.wakeFd, POLLIN, 0});
        for (int lfd : w.listenFds) fds.push_back({lfd, POLLIN, 0});
        for (const Greeting& gr : greetings)
            fds.push_back({gr.fd, static_cast<short>(gr.wantWrite ? POLLOUT : POLLIN), 0});
        if (poll(fds.data(), fds.size(), timeout) < 0) continue;
        if (fds[0].revents) {
            for (Greeting& gr : greetings) Close(gr);
            for (SetAside& a : aside) ::close(a.fd);
            return;
        }
        // Greetings first: the indexes of fds follow the vector as it was.
        size_t keep = 0;
        for (size_t i = 0; i < greetings.size(); ++i) {
            if (fds[i + first].revents & POLLIN) greetings[i].heard = true;
            if (fds[i + first].revents && Greet(greetings[i], w, counts)) continue;
            if (keep != i) greetings[keep] = std::move(greetings[i]);
            ++keep;
        }
        greetings.resize(keep);
        for (size_t li = 0; li < w.listenFds.size(); ++li) {
            if (!fds[li + 1].revents) continue;
            for (;;) {
                sockaddr_storage ss{};
                socklen_t sl = sizeof ss;
                int fd = accept4(w.listenFds[li], reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // Out of descriptors: pause rather than spin on the queue.
                    if (errno == EMFILE || errno == ENFILE) poll(&fds[0], 1, 100);
                    break;
                }
                Admit(fd, ss, greetings, aside, w, counts);
            }
        }
    }
}

// The plan and, when it asks for TLS, the context: what the listener would
// open, or false with why.
PlanResult Prepare(ListenPlan* plan, TlsCtx* tls, std::string* why) {
    PlanResult r = ListenPlanFromEnv(plan, why);
    if (r != PlanResult::Ok || plan->cert.empty()) return r;
    *tls = TlsServerContext(*plan, why);
    return *tls ? PlanResult::Ok : PlanResult::Refused;
}

} // namespace

void TcpListenerStart() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (++l.users != 1) return;
    auto w = std::make_unique<Work>();
    std::string why;
    PlanResult r = Prepare(&w->plan, &w->tls, &why);
    if (r == PlanResult::Off) return;
    if (r == PlanResult::Refused) {
        l.failed = why;
        return;
    }
    int port = 0;
    std::string status = "listen";
    bool bound = OpenListeners(w->plan, &w->listenFds, &port, &status);
    int err = errno;
    w->wakeFd = bound ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    bool relayed = !w->tls || (w->wakeFd >= 0 && w->relay.start());
    if (!bound || w->wakeFd < 0 || !relayed) {
        for (int fd : w->listenFds) ::close(fd);
        if (w->wakeFd >= 0) ::close(w->wakeFd);
        l.failed = "cannot listen on QELM_LISTEN=" + w->plan.where + ": " + strerror(err);
        return;
    }
    if (w->tls) status += " tls";
    l.port = port;
    l.status = status;
    l.work = std::move(w);
    l.thread = std::thread([&l, work = l.work.get()] { Run(*work, l.counts); });
}

void TcpListenerStop() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.users == 0 || --l.users != 0) return;
    l.failed.clear();
    if (!l.thread.joinable()) return;
    uint64_t one = 1;
    (void)!::write(l.work->wakeFd, &one, sizeof one);
    l.thread.join();
    l.work->relay.stop();  // closes every TLS peer it still relays
    for (int fd : l.work->listenFds) ::close(fd);
    ::close(l.work->wakeFd);
    l.work.reset();
    l.port = 0;
    l.status.clear();
}

int TcpListenerPort() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    return l.port;
}

TcpListenerCounts TcpListenerCounted() noexcept {
    Counts& c = L().counts;
    return {c.notAllowed.load(), c.otherUser.load(), c.overCap.load(), c.evicted.load(), c.tlsFailed.load()};
}

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

BOOL ListenCheckSettings(CHAR* pszWhy, ULONG cb) {
    ListenPlan plan;
    TlsCtx tls;
    std::string why;
    if (Prepare(&plan, &tls, &why) != PlanResult::Refused) return TRUE;
    if (pszWhy && cb) snprintf(pszWhy, cb, "%s", why.c_str());
    return FALSE;
}

BOOL ListenStartFailed(CHAR* pszWhy, ULONG cb) {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.failed.empty()) return FALSE;
    if (pszWhy && cb) snprintf(pszWhy, cb, "%s", l.failed.c_str());
    return TRUE;
}

BOOL ListenStatusText(CHAR* buf, ULONG size) {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.status.empty()) return FALSE;
    if (buf && size) snprintf(buf, size, "%s", l.status.c_str());
    return TRUE;
}

} // extern "C"
