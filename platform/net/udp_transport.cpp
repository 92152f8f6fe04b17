/*
 * UDP to a syslog receiver (RFC 5426): one message a datagram, cut to the
 * URL's max= bytes, nothing framed, nothing confirmed and nothing sent
 * twice.  A datagram the kernel takes counts as delivered, since nothing
 * more can be known of it; one it refuses (the receiver's port refused
 * by ICMP on an earlier datagram, no route, a full buffer for too long)
 * is counted as a send error and lost.  The lossy mode, for receivers
 * that speak nothing else.
 */
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/net/transport.h"

namespace qelm::net {

namespace {

/* A send buffer that stays full this long (a receiver's host the kernel
 * cannot reach fast enough) costs the datagram. */
constexpr int kFullWaitMs = 200;

class UdpTransport final : public Transport {
public:
    explicit UdpTransport(const ForwardTarget& t)
        : m_target(t), m_interrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~UdpTransport() override
    {
        Close();
        if (m_interrupt >= 0)
            close(m_interrupt);
    }

    /* Resolves the name and connects the socket to the first address it
     * gives: a connected socket learns of the receiver's ICMP refusals,
     * and the kernel drops datagrams from anyone else. */
    bool Connect(std::string& err) noexcept override
    {
        Close();
        if (Interrupted()) {
            err = "stopped";
            return false;
        }
        addrinfo hints = {}, *res = nullptr;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        int r = getaddrinfo(m_target.host.c_str(), m_target.port.c_str(), &hints, &res);
        if (r != 0) {
            err = m_target.host + ": " + gai_strerror(r);
            return false;
        }
        int fd = -1;
        for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                err = strerror(errno);
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(res);
        if (fd < 0)
            return false;
        m_fd = fd;
        m_out = 0;
        return true;
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = 0;
        for (size_t i = 0; i < n; i++) {
            size_t len = msgs[i].size() < m_target.maxDatagram ? msgs[i].size() : m_target.maxDatagram;
            if (!SendOne(msgs[i].data(), len)) {
                err = "stopped";
                return false;
            }
            taken++;
        }
        m_out += n;
        return true;
    }

    /* Sent is all there is to know. */
    bool Confirm(int, size_t& confirmed, std::string&) noexcept override
    {
        confirmed = m_out;
        m_out = 0;
        return true;
    }

    void TakeSendErrors(uint64_t& errors, uint64_t& lost) noexcept override
    {
        errors = m_errors;
        lost = m_lost;
        m_errors = 0;
        m_lost = 0;
    }

    void Close() noexcept override
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    void Interrupt() noexcept override
    {
        uint64_t one = 1;
        if (m_interrupt >= 0 && write(m_interrupt, &one, sizeof one) < 0) {
            /* Already readable: the counter is full, which says the same. */
        }
    }

private:
    bool Interrupted() noexcept
    {
        struct pollfd p = {m_interrupt, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    /* One datagram; false only once interrupted.  Every send the kernel
     * refuses counts as an error.  An ICMP refusal of an earlier datagram
     * comes back as this send's error, once: the datagram is tried once
     * more, so that a receiver that is back gets it, and never more often,
     * so that a refused port costs a send or two a message, not a spin. */
    bool SendOne(const char* data, size_t len) noexcept
    {
        for (int attempt = 0;; attempt++) {
            ssize_t w = send(m_fd, data, len, MSG_NOSIGNAL);
            if (w >= 0)
                return true;
            if (errno == EINTR)
                continue;
            m_errors++;
            if (errno == ECONNREFUSED && attempt == 0)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && attempt == 0) {
                struct pollfd p[2] = {{m_interrupt, POLLIN, 0}, {m_fd, POLLOUT, 0}};
                poll(p, 2, kFullWaitMs);
                if (p[0].revents != 0)
                    return false;
                continue;
            }
            m_lost++;
            return true;
        }
    }

    ForwardTarget m_target;
    int m_fd = -1;          // the sender thread's alone: Interrupt needs only the eventfd
    int m_interrupt = -1;   // eventfd, readable once interrupted
    size_t m_out = 0;       // sent since the last Confirm
    uint64_t m_errors = 0;  // sends refused since the last TakeSendErrors
    uint64_t m_lost = 0;    // and messages never sent for it
};

} // namespace

std::unique_ptr<Transport> MakeUdpTransport(const ForwardTarget& t)
{
    return std::make_unique<UdpTransport>(t);
}

} // namespace qelm::net
