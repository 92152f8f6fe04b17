/*
 * The TCP socket under the tcp and tls transports (see tcp_socket.h).
 */
#include "platform/net/tcp_socket.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/kernel/tcp_connect.h"

namespace qelm::net {

bool TcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs,
                        std::string& err) noexcept
{
    Close();
    char why[256] = "";
    int fd = kernel::TcpConnect(host.c_str(), port.c_str(),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                why, sizeof why);
    if (fd < 0) {
        err = why;
        return false;
    }
    /* Blocking from here on: the sender thread is the only writer. */
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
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
