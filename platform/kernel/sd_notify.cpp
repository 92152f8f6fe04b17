/*
 * The readiness datagrams.  A socket per message: they are few (one a
 * second at most), and nothing is kept open behind the service's back.
 */
#include "platform/kernel/sd_notify.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/env_value.h"

namespace qelm::kernel {

// The address is rebuilt from the environment on each call. A name that is neither a path nor
// "@name", or that fills sun_path with no room for the ending NUL, is refused before a socket is
// opened.
bool ServiceNotify(const char* state) noexcept {
    const char* where = EnvValue("NOTIFY_SOCKET");
    if (!where || !state) return false;
    size_t n = strlen(where);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if ((where[0] != '/' && where[0] != '@') || n >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, where, n);
    if (where[0] == '@') sa.sun_path[0] = '\0';  // the abstract namespace
    // The length is exact because in an abstract name every byte counts, trailing NULs too. "/a/b"
    // gives the offset plus 5, its NUL included; "@abc" gives the offset plus 4, the leading NUL
    // standing in for "@".
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + (where[0] == '/' ? 1 : 0));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    close(fd);
    return sent == static_cast<ssize_t>(strlen(state));
}

unsigned long long ServiceWatchdogUsec() noexcept {
    const char* usec = EnvValue("WATCHDOG_USEC");
    if (!usec) return 0;
    if (const char* pid = EnvValue("WATCHDOG_PID"); pid && strtol(pid, nullptr, 10) != getpid()) return 0;
    char* end = nullptr;
    unsigned long long v = strtoull(usec, &end, 10);
    // Trailing characters, as in "500x", make the value count as no watchdog.
    return end && *end == '\0' ? v : 0;
}

} // namespace qelm::kernel

extern "C" BOOL DosServiceNotify(PCSZ pszState) { return qelm::kernel::ServiceNotify(pszState) ? TRUE : FALSE; }

extern "C" ULONG DosServiceWatchdogMs(VOID) {
    unsigned long long us = qelm::kernel::ServiceWatchdogUsec();
    // 0 means no watchdog, so an interval under a millisecond rounds up: 500 us gives 1, 1500 us
    // gives 1, 0 stays 0.
    return us == 0 ? 0 : static_cast<ULONG>(us / 1000 == 0 ? 1 : us / 1000);
}
