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

void Say(char* why, unsigned size, const char* text) noexcept {
    if (why && size) snprintf(why, size, "%s", text);
}

int ConnectOne(const addrinfo* a, Clock::time_point deadline, char* why, unsigned size,
               TcpFailure* failure) noexcept {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
        Say(why, size, strerror(errno));
        *failure = TcpFailure::Other;
        return -1;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        while ((rc = poll(&p, 1, LeftMs(deadline))) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        if (rc == 0) err = ETIMEDOUT;
        else if (rc < 0) err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
        Say(why, size, err == ETIMEDOUT && rc == 0 ? "no answer" : strerror(err));
        *failure = err == ECONNREFUSED ? TcpFailure::Refused
                   : err == ETIMEDOUT  ? TcpFailure::NoAnswer
                                       : TcpFailure::Other;
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

int TcpConnect(const char* host, const char* port, Clock::time_point deadline, char* why,
               unsigned size, TcpFailure* failure) noexcept {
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
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) fd = ConnectOne(a, deadline, why, size, failure);
    freeaddrinfo(res);
    return fd;
}

} // namespace qelm::kernel
