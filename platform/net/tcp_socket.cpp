/*
 * The TCP socket under the tcp and tls transports (see tcp_socket.h).
 */
#include "platform/net/tcp_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelm::net {

namespace {

int ConnectOne(const struct addrinfo* ai, int timeoutMs, std::string& err)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        err = strerror(errno);
        return -1;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        rc = poll(&p, 1, timeoutMs);
        if (rc == 0) {
            err = "no answer";
            close(fd);
            return -1;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (rc < 0 || soerr != 0) {
            err = strerror(rc < 0 ? errno : soerr);
            close(fd);
            return -1;
        }
    } else if (rc < 0) {
        err = strerror(errno);
        close(fd);
        return -1;
    }
    /* Blocking from here on: the sender thread is the only writer. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

} // namespace

bool TcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs,
                        std::string& err) noexcept
{
    Close();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        err = gai_strerror(rc);
        return false;
    }
    int fd = -1;
    for (struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next)
        fd = ConnectOne(ai, timeoutMs, err);
    freeaddrinfo(list);
    if (fd < 0)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_interrupted) {
        close(fd);
        err = "stopped";
        return false;
    }
    m_fd = fd;
    return true;
}

bool TcpSocket::WriteAll(std::string_view data, std::string& err) noexcept
{
    while (!data.empty()) {
        ssize_t n = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? strerror(errno) : "connection closed";
            return false;
        }
        data.remove_prefix((size_t)n);
    }
    return true;
}

bool TcpSocket::PeerGone() noexcept
{
    // Only the peer's end counts: a TLS receiver sends bytes of its own
    // (session tickets) that nobody reads here.
    struct pollfd p = {m_fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpSocket::Close() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void TcpSocket::Shutdown() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_interrupted = true;
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);
}

} // namespace qelm::net
