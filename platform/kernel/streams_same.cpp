/*
 * Whether a TCP stream reaches the very logger that a local stream reaches:
 * a client told to send to "127.0.0.1" (or to any name of this machine) on
 * the machine whose logger it already has would give that logger every
 * record twice.  The local socket names the logger's process (its peer's
 * credentials); the TCP connection's far end is a socket of this machine
 * when both ends have the same address, and the kernel's table of TCP
 * sockets gives that end's inode, which the logger's process holds among
 * its descriptors or not.  A process of another user cannot be looked
 * into: that is "not known to be the same".
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/streams.h"

namespace qelm::kernel {

namespace {

// An address and port as the kernel's table prints them: each 32-bit word
// of the address in the machine's byte order, then the port, in hex.
std::string TableText(const sockaddr_storage& ss, bool mapped) {
    char text[64];
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        uint32_t w;
        memcpy(&w, &a->sin_addr, 4);
        if (mapped) snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", w, ntohs(a->sin_port));
        else snprintf(text, sizeof text, "%08X:%04X", w, ntohs(a->sin_port));
        return text;
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    uint32_t w[4];
    memcpy(w, &a->sin6_addr, 16);
    snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
    return text;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr, 4) == 0;
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, 16) == 0;
}

// The inode of the socket whose own end is far and whose peer is near, in
// one of the kernel's tables; 0 when it is not there.
unsigned long InodeOf(const char* table, const std::string& far, const std::string& near) {
    FILE* f = fopen(table, "re");
    if (!f) return 0;
    char line[512];
    unsigned long inode = 0;
    while (!inode && fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned long node = 0;
        if (sscanf(line, " %*d: %63s %63s %*x %*s %*s %*s %*d %*d %lu", local, remote, &node) == 3 &&
            far == local && near == remote)
            inode = node;
    }
    fclose(f);
    return inode;
}

bool HoldsSocket(pid_t pid, unsigned long inode) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    char target[64];
    while (dirent* e = readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && want.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" BOOL StreamSameServer(int localHandle, int remoteHandle) {
    Transport localKind, remoteKind;
    std::shared_ptr<TlsStream> tls;
    if (!StreamKindOf(localHandle, &localKind, &tls) || localKind != Transport::Local ||
        !StreamKindOf(remoteHandle, &remoteKind, &tls) || remoteKind != Transport::Tcp)
        return FALSE;
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (getsockopt(localHandle, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 || cred.pid <= 0) return FALSE;
    sockaddr_storage near{}, far{};
    socklen_t nearLen = sizeof near, farLen = sizeof far;
    if (getsockname(remoteHandle, reinterpret_cast<sockaddr*>(&near), &nearLen) != 0 ||
        getpeername(remoteHandle, reinterpret_cast<sockaddr*>(&far), &farLen) != 0 || !SameAddress(near, far))
        return FALSE;
    // A dual-stack listener holds an IPv4 peer as a mapped IPv6 address.
    unsigned long inode = InodeOf(far.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6",
                                  TableText(far, false), TableText(near, false));
    if (!inode && far.ss_family == AF_INET)
        inode = InodeOf("/proc/net/tcp6", TableText(far, true), TableText(near, true));
    return inode != 0 && HoldsSocket(cred.pid, inode) ? TRUE : FALSE;
}
