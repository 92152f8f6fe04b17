/*
 * TLS to a syslog receiver (RFC 5425): the client side of TLS is the
 * platform's one (kernel/tls_client.cpp, libssl opened at run time), given
 * the URL's files.  The receiver's certificate must chain to the system's
 * CAs (or ca=FILE) and name HOST; a handshake that fails is a failed
 * connect, never a fall-back to plain text.  Frames, and what counts as
 * delivered, are those of the tcp transport.
 */
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "platform/kernel/tls_client.h"
#include "platform/net/syslog_message.h"
#include "platform/net/tcp_socket.h"
#include "platform/net/transport.h"

namespace qelm::net {

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr auto kVerdictWait = std::chrono::milliseconds(1000); // at most, for a receiver's word after the handshake

const char* OrNull(const std::string& s)
{
    return s.empty() ? nullptr : s.c_str();
}

class TlsTransport final : public Transport {
public:
    explicit TlsTransport(const ForwardTarget& t) : m_target(t) {}

    bool Connect(std::string& err) noexcept override
    {
        Close();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        if (!m_socket.Connect(m_target.host, m_target.port, kConnectTimeoutMs, err))
            return false;
        kernel::TlsClientFiles files;
        files.ca = OrNull(m_target.caFile);
        files.cert = OrNull(m_target.certFile);
        files.key = OrNull(m_target.keyFile);
        files.peer = "receiver";
        char why[320] = "";
        m_tls = kernel::TlsClientSession(m_socket.fd(), m_target.host.c_str(), files, why, sizeof why);
        /* A receiver that takes the connection and never answers must not
         * hold the sender in the handshake: it is bounded like the connect. */
        int fd = m_socket.fd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        bool shaken = m_tls && m_tls->handshake(deadline, why, sizeof why);
        /* A refusal that came after the handshake would otherwise take the
         * first batch with it, written into a session the receiver has
         * already ended. */
        auto verdict = std::min(deadline, std::chrono::steady_clock::now() + kVerdictWait);
        shaken = shaken && m_tls->awaitVerdict(verdict, why, sizeof why);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (!shaken) {
            err = why;
            Close();
            return false;
        }
        m_ledger.Reset();
        return true;
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = 0;
        if (!m_tls || m_socket.PeerGone()) {
            err = "the receiver closed the connection";
            return false;
        }
        m_frame.clear();
        AppendFrames(msgs, n, m_target.lineFraming, m_frame);
        char why[320] = "";
        if (!m_tls->sendAll((const uint8_t*)m_frame.data(), m_frame.size(), why, sizeof why)) {
            err = why;
            return false;
        }
        m_ledger.Wrote(m_socket, n);
        taken = n;
        return true;
    }

    bool Confirm(int waitMs, size_t& confirmed, std::string& err) noexcept override
    {
        return m_ledger.Confirm(m_socket, waitMs, confirmed, err);
    }

    void Close() noexcept override
    {
        if (m_tls)
            m_tls->shutdown(); /* one close_notify; no wait for the answer */
        m_tls.reset();
        m_socket.Close();
    }

    void Interrupt() noexcept override { m_socket.Interrupt(); }

private:
    ForwardTarget m_target;
    TcpSocket m_socket;
    std::shared_ptr<kernel::TlsStream> m_tls; // over m_socket's descriptor, which it does not own
    StreamLedger m_ledger;
    std::string m_frame;
};

} // namespace

std::unique_ptr<Transport> MakeTlsTransport(const ForwardTarget& t)
{
    return std::make_unique<TlsTransport>(t);
}

} // namespace qelm::net
