/*
 * Connecting by TCP under a deadline (see tcp_connect.h).  Each address is
 * tried non-blocking, so that one that never answers costs at most what is
 * left of the deadline; a signal meanwhile only restarts the wait.
 */
#include "platform/kernel/tcp_connect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

// Both a null why and a zero size mean the caller wants no text; longer text is cut to fit.
void Say(char* why, unsigned size, const char* text) noexcept {
    if (why && size) snprintf(why, size, "%s", text);
}

// Makes one attempt and gathers its outcome in err, where 0 means connected. The descriptor is
// returned in blocking mode, or closed on failure with the reason in why and *failure.
int ConnectOne(const addrinfo* a, Clock::time_point deadline, int interruptFd, char* why,
               unsigned size, TcpFailure* failure) noexcept {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        Say(why, size, strerror(errno));
        *failure = TcpFailure::Other;
        return -1;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        // Without an interruptFd only the first entry is polled, and p[1].revents keeps its
        // initial 0 for the test below.
        pollfd p[2] = {{fd, POLLOUT, 0}, {interruptFd, POLLIN, 0}};
        while ((rc = poll(p, interruptFd >= 0 ? 2 : 1, LeftMs(deadline))) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        // rc is 0 only when the deadline ran out. If the socket and interruptFd are ready
        // together, the socket's own result wins; SO_ERROR is needed because a failed connect also
        // wakes the poll.
        if (rc == 0) err = ETIMEDOUT;
        else if (rc < 0) err = errno;
        else if (p[1].revents != 0 && p[0].revents == 0) err = ECANCELED;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
        // An ETIMEDOUT with rc 0 is our own deadline; one reported by the kernel gets the system's
        // text, though both count as NoAnswer.
        Say(why, size, err == ETIMEDOUT && rc == 0 ? "no answer" : err == ECANCELED ? "stopped" : strerror(err));
        *failure = err == ECONNREFUSED ? TcpFailure::Refused
                   : err == ETIMEDOUT  ? TcpFailure::NoAnswer
                                       : TcpFailure::Other;
        ::close(fd);
        return -1;
    }
    // The non-blocking mode served only the bounded connect; callers get a socket whose sends
    // wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool Interrupted(int interruptFd) noexcept {
    pollfd p{interruptFd, POLLIN, 0};
    return interruptFd >= 0 && poll(&p, 1, 0) > 0;
}

} // namespace

// On success an empty out->port means that none was given, and the caller picks a default. On
// failure host and port are left as they were, and badPort tells a bad port from other errors.
bool SplitHostPort(std::string_view text, HostPort* out, const char** why) noexcept {
    out->badPort = false;
    std::string_view host = text, port;
    bool hasPort = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *why = "expected [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        hasPort = close + 1 < text.size();
        if (hasPort) port = text.substr(close + 2);
    } else {
        size_t colon = text.find(':');
        // Only a single colon separates a port. "::1" has more than one, so it is taken whole as a
        // host; an IPv6 address with a port needs brackets, as in "[::1]:7415".
        if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty()) {
        *why = "no host";
        return false;
    }
    unsigned long value = 0;
    // 65536 marks a bad port and sticks: once value exceeds 65535 or a character is no digit,
    // later digits cannot bring it back into range or overflow it.
    for (char c : port) value = c >= '0' && c <= '9' && value <= 65535 ? value * 10 + unsigned(c - '0') : 65536;
    if (hasPort && (port.empty() || value > 65535)) {
        *why = "the port must be a number up to 65535";
        out->badPort = true;
        return false;
    }
    out->host.assign(host);
    out->port.assign(port);
    return true;
}

// Tries the resolved addresses in order until one connects. They share one deadline, and a later
// failure overwrites an earlier one, so why and *failure describe the last address tried.
int TcpConnect(const char* host, const char* port, Clock::time_point deadline, char* why,
               unsigned size, int interruptFd, TcpFailure* failure) noexcept {
    TcpFailure ignored;
    if (!failure) failure = &ignored;
    *failure = TcpFailure::None;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        Say(why, size, gai_strerror(rc));
        *failure = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL ? TcpFailure::Name
                                                                                            : TcpFailure::Other;
        return -1;
    }
    int fd = -1;
    // interruptFd is checked before each address as well, so a stop during one attempt does not
    // start the next.
    for (addrinfo* a = res; a && fd < 0 && !Interrupted(interruptFd); a = a->ai_next)
        fd = ConnectOne(a, deadline, interruptFd, why, size, failure);
    freeaddrinfo(res);
    return fd;
}

} // namespace qelm::kernel
