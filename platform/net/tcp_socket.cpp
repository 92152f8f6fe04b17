/*
 * The TCP socket under the transports (see tcp_socket.h).
 */
#include "platform/net/tcp_socket.h"

#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/kernel/tcp_connect.h"

namespace qelm::net {

TcpSocket::TcpSocket() noexcept : m_interrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpSocket::~TcpSocket()
{
    Close();
    if (m_interrupt >= 0)
        close(m_interrupt);
}

bool TcpSocket::Connect(const std::string& host, const std::string& port, int timeoutMs,
                        std::string& err) noexcept
{
    Close();
    char why[256] = "";
    int fd = kernel::TcpConnect(host.c_str(), port.c_str(),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                why, sizeof why, m_interrupt);
    if (fd < 0) {
        err = why;
        return false;
    }
    /* Blocking from here on: the sender thread is the only writer. */
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    std::lock_guard<std::mutex> guard(m_lock);
    if (Wait(0, 0) < 0) {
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

int TcpSocket::Wait(int ms, short events) noexcept
{
    struct pollfd p[2] = {{m_interrupt, POLLIN, 0}, {m_fd, events, 0}};
    int rc;
    while ((rc = poll(p, m_fd >= 0 ? 2 : 1, ms)) < 0 && errno == EINTR) {
    }
    if (p[0].revents != 0)
        return -1;
    return rc > 0 ? 1 : 0;
}

bool TcpSocket::ReadSome(std::string& into, std::string& err) noexcept
{
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            into.append(chunk, (size_t)n);
            /* Answers acknowledged at once: a receiver that holds its next
             * small answer until ours (Nagle) would else wait out our
             * delayed acknowledgement, 40 ms a window.  The kernel clears
             * the flag by itself, so it is set again after each read. */
            int one = 1;
            setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        err = n == 0 ? "the receiver closed the connection" : strerror(errno);
        return false;
    }
}

bool TcpSocket::PeerGone() noexcept
{
    struct pollfd p = {m_fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool TcpSocket::Progress(uint64_t& handed, uint64_t& acked) noexcept
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    int unacked = 0;
    memset(&info, 0, sizeof info);
    if (getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ||
        ioctl(m_fd, SIOCOUTQ, &unacked) != 0)
        return false;
    /* Both read at once: what is still queued or unacknowledged (SIOCOUTQ)
     * is the rest of what was handed over. */
    acked = info.tcpi_bytes_acked;
    handed = acked + (uint64_t)unacked;
    return true;
}

void TcpSocket::NoDelay() noexcept
{
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::Close() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

void TcpSocket::Interrupt() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    uint64_t one = 1;
    if (m_interrupt >= 0 && write(m_interrupt, &one, sizeof one) < 0) {
        /* Already at its limit: readable all the same. */
    }
    if (m_fd >= 0)
        shutdown(m_fd, SHUT_RDWR);
}

} // namespace qelm::net
