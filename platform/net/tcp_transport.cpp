/*
 * Plain TCP to a syslog receiver: octet-counted frames (RFC 6587), or one
 * line per message with framing=lf.  A batch goes out in one write; it is
 * delivered once the receiver's machine has acknowledged it and the
 * connection stayed up past it (StreamLedger, here too).
 */
#include <algorithm>

#include "platform/net/syslog_message.h"
#include "platform/net/tcp_socket.h"
#include "platform/net/transport.h"

namespace qelm::net {

void StreamLedger::Wrote(TcpSocket& socket, size_t count) noexcept
{
    uint64_t handed = 0, acked = 0;
    if (!socket.Progress(handed, acked))
        handed = 0; /* no counts from the kernel: the time alone decides */
    m_writes.push_back({handed, std::chrono::steady_clock::now(), count});
}

bool StreamLedger::Confirm(TcpSocket& socket, int waitMs, size_t& confirmed, std::string& err) noexcept
{
    using Clock = std::chrono::steady_clock;
    confirmed = 0;
    auto until = Clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (socket.PeerGone()) {
            err = "the receiver closed the connection";
            return false;
        }
        uint64_t handed = 0, acked = 0;
        socket.Progress(handed, acked);
        auto now = Clock::now();
        const bool proven = now - m_connected >= kProve;
        while (proven && !m_writes.empty() && m_writes.front().end <= acked &&
               now - m_writes.front().at >= kHold) {
            confirmed += m_writes.front().count;
            m_writes.pop_front();
        }
        if (confirmed != 0 || m_writes.empty() || now >= until)
            return true;
        /* Until the oldest write's hold is over, or the wait's end; an
         * acknowledgement that is late is looked for again every 10 ms. */
        auto next = std::max(std::max(m_writes.front().at + kHold, m_connected + kProve),
                             now + std::chrono::milliseconds(10));
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min(next, until) - now).count();
        if (socket.WaitGone((int)std::max<int64_t>(ms, 1)) < 0) {
            err = "stopped";
            return false;
        }
    }
}

namespace {

constexpr int kConnectTimeoutMs = 2000;

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(const ForwardTarget& t) : m_target(t) {}

    bool Connect(std::string& err) noexcept override
    {
        bool ok = m_socket.Connect(m_target.host, m_target.port, kConnectTimeoutMs, err);
        m_ledger.Reset();
        return ok;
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
        m_ledger.Wrote(m_socket, n);
        taken = n;
        return true;
    }

    bool Confirm(int waitMs, size_t& confirmed, std::string& err) noexcept override
    {
        return m_ledger.Confirm(m_socket, waitMs, confirmed, err);
    }

    void Close() noexcept override { m_socket.Close(); }
    void Interrupt() noexcept override { m_socket.Interrupt(); }

private:
    ForwardTarget m_target;
    TcpSocket m_socket;
    StreamLedger m_ledger;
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
    case Scheme::Udp: return MakeUdpTransport(t);
    case Scheme::Tcp: break;
    }
    return MakeTcpTransport(t);
}

} // namespace qelm::net
