// A TCP listener on 127.0.0.1, on a port the kernel chooses, for the tests
// that stand in for a receiver.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace qelm_test {

// The listening socket, its address in *addr; rcvbuf > 0 sets the receive
// buffer first, which the connections it accepts inherit.
inline int ListenLoopback(int backlog, sockaddr_in* addr, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)addr, sizeof *addr);
    listen(fd, backlog);
    socklen_t len = sizeof *addr;
    getsockname(fd, (sockaddr*)addr, &len);
    return fd;
}

} // namespace qelm_test
