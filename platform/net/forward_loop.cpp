/*
 * The forwarding loop check (see forward_loop.h).
 */
#include "platform/net/forward_loop.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace qelm::net {

namespace {

/* An address without its port: family and bytes. */
struct Host {
    int family;
    unsigned char bytes[16];
    bool operator==(const Host& o) const noexcept
    {
        // Only the bytes the family uses are compared: 4 for IPv4, 16 for IPv6.
        return family == o.family && memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
    }
};

// False for a family other than IPv4 and IPv6, such as the link-layer entries getifaddrs also
// returns; h then holds no usable address.
bool HostOf(const sockaddr* sa, Host& h) noexcept
{
    memset(&h, 0, sizeof h);
    h.family = sa->sa_family;
    if (sa->sa_family == AF_INET) {
        memcpy(h.bytes, &((const sockaddr_in*)sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr& a = ((const sockaddr_in6*)sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) { /* ::ffff:127.0.0.1 is 127.0.0.1 */
            h.family = AF_INET;
            memcpy(h.bytes, a.s6_addr + 12, 4);
        } else {
            memcpy(h.bytes, a.s6_addr, 16);
        }
        return true;
    }
    return false;
}

// Appends to out, so two calls can fill one list, and leaves it alone when the lookup fails. The
// service is a fixed "0" because ports are compared apart from addresses.
bool Resolve(const char* name, int socktype, int flags, std::vector<Host>& out) noexcept
{
    addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags | AI_NUMERICSERV;
    if (getaddrinfo(name, "0", &hints, &res) != 0)
        return false;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        Host h;
        if (HostOf(a->ai_addr, h))
            out.push_back(h);
    }
    freeaddrinfo(res);
    return true;
}

bool IsAny(const Host& h) noexcept
{
    static const unsigned char zero[16] = {};
    return memcmp(h.bytes, zero, h.family == AF_INET ? 4 : 16) == 0;
}

/* An address of this machine: loopback, or one of its interfaces'. */
bool IsLocal(const Host& h) noexcept
{
    if (h.family == AF_INET && h.bytes[0] == 127)
        return true;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (h.family == AF_INET6 && memcmp(h.bytes, one, 16) == 0)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        Host mine;
        // An interface without an address has a null ifa_addr, so that test must come before
        // HostOf reads it.
        found = i->ifa_addr != nullptr && HostOf(i->ifa_addr, mine) && mine == h;
    }
    freeifaddrs(list);
    return found;
}

} // namespace

// The kind of socket and the port are compared first, so that most targets are cleared without a
// name lookup.
bool ForwardReachesInput(const ForwardTarget& target, const SyslogListenUrl& input, int boundPort) noexcept
{
    const bool targetStream = target.scheme != Scheme::Udp;
    if (input.transport == SyslogTransport::Unix ||
        targetStream != (input.transport != SyslogTransport::Udp))
        return false;
    // Ports are compared as numbers, so 0514 equals 514; an empty or non-numeric port text becomes
    // 0 and matches nothing.
    const int inputPort = boundPort > 0 ? boundPort : atoi(input.port.c_str());
    if (inputPort == 0 || atoi(target.port.c_str()) != inputPort)
        return false;
    const int socktype = targetStream ? SOCK_STREAM : SOCK_DGRAM;
    std::vector<Host> to, at;
    if (!Resolve(target.host.c_str(), socktype, 0, to))
        return false;
    if (input.host.empty()) {
        Resolve("127.0.0.1", socktype, AI_NUMERICHOST, at);
        Resolve("::1", socktype, AI_NUMERICHOST, at);
    } else if (!Resolve(input.host == "*" ? nullptr : input.host.c_str(), socktype, AI_PASSIVE, at)) {
        // For "*" the null name with AI_PASSIVE yields the wildcard addresses, which IsAny
        // recognises below.
        return false;
    }
    for (const Host& t : to)
        for (const Host& a : at)
            if (t == a || (a.family == t.family && IsAny(a) && IsLocal(t)))
                return true;
    return false;
}

} // namespace qelm::net
