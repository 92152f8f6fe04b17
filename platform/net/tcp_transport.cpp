/*
 * Plain TCP to a syslog receiver: octet-counted frames (RFC 6587), or one
 * line per message with framing=lf.  A batch goes out in one write.
 */
#include "platform/net/syslog_message.h"
#include "platform/net/tcp_socket.h"
#include "platform/net/transport.h"

namespace qelm::net {

namespace {

constexpr int kConnectTimeoutMs = 2000;

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(const ForwardTarget& t) : m_target(t) {}

    bool Connect(std::string& err) noexcept override
    {
        return m_socket.Connect(m_target.host, m_target.port, kConnectTimeoutMs, err);
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = 0;
        /* What the receiver closed meanwhile would swallow this batch. */
        if (m_socket.PeerGone()) {
            err = "the receiver closed the connection";
            return false;
        }
        m_frame.clear();
        AppendFrames(msgs, n, m_target.lineFraming, m_frame);
        if (!m_socket.WriteAll(m_frame, err))
            return false;
        taken = n;
        return true;
    }

    void Close() noexcept override { m_socket.Close(); }
    void Interrupt() noexcept override { m_socket.Shutdown(); }

private:
    ForwardTarget m_target;
    TcpSocket m_socket;
    std::string m_frame; // the batch being written, kept for its capacity
};

} // namespace

std::unique_ptr<Transport> MakeTcpTransport(const ForwardTarget& t)
{
    return std::make_unique<TcpTransport>(t);
}

std::unique_ptr<Transport> MakeTransport(const ForwardTarget& t)
{
    switch (t.scheme) {
    case Scheme::Tls: return MakeTlsTransport(t);
    case Scheme::Relp: return MakeRelpTransport(t);
    case Scheme::Tcp: break;
    }
    return MakeTcpTransport(t);
}

} // namespace qelm::net
