/*
 * RELP to a syslog receiver: every message is a transaction the receiver
 * answers, so a message counts as delivered only once answered.  The
 * client is this file's own, over the platform's socket: a frame is
 * "TXNR SP COMMAND SP DATALEN [SP DATA] LF"; a session opens with "open"
 * (offering relp_version=0 and the syslog command), carries "syslog"
 * transactions, up to kWindow of them unanswered, and ends with "close".
 * The receiver may end it with "serverclose".
 *
 * Being our own, every wait polls the exit's interrupt beside the socket,
 * and the answer timeout is the URL's (timeout=S, 90 s): a receiver that
 * is only slow (stopped for a while) is waited for, not sent the window
 * again as duplicates.  When the session breaks, the messages not
 * answered go again on the next one (the forwarder keeps them).
 */
#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/net/tcp_socket.h"
#include "platform/net/transport.h"

namespace qelm::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 2000;  // the connect and the open's answer
constexpr int kCloseWaitMs = 500;        // for the close's answer
constexpr size_t kWindow = 128;          // transactions unanswered at most
constexpr uint32_t kLastTxnr = 999999999; // then 1 again
constexpr const char* kOffers = "relp_version=0\nrelp_software=qelm\ncommands=syslog";

class RelpTransport final : public Transport {
public:
    explicit RelpTransport(const ForwardTarget& t) : m_target(t) {}

    bool Connect(std::string& err) noexcept override
    {
        m_open.clear();
        m_in.clear();
        m_txnr = 1;
        if (!m_socket.Connect(m_target.host, m_target.port, kConnectTimeoutMs, err))
            return false;
        m_socket.NoDelay();
        auto deadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        uint32_t txnr = Next();
        m_out.clear();
        AppendFrame(txnr, "open", kOffers);
        if (!m_socket.WriteAll(m_out, err))
            return Fail();
        std::string data;
        for (;;) {
            Frame f;
            int got = TakeFrame(f, err);
            if (got < 0)
                return Fail();
            if (got > 0) {
                if (f.command == "rsp" && f.txnr == txnr) {
                    if (f.data.compare(0, 3, "200") == 0)
                        return true;
                    err = "the receiver refused the session: " + Line(f.data);
                    return Fail();
                }
                if (f.command == "serverclose") {
                    err = "the receiver closed the session";
                    return Fail();
                }
                continue;
            }
            if (!Await(deadline, err))
                return Fail();
        }
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = std::min(n, kWindow - std::min(kWindow, m_open.size()));
        m_out.clear();
        auto now = Clock::now();
        for (size_t i = 0; i < taken; i++) {
            uint32_t txnr = Next();
            AppendFrame(txnr, "syslog", msgs[i]);
            m_open.push_back({txnr, now, false});
        }
        if (taken != 0 && !m_socket.WriteAll(m_out, err)) {
            taken = 0;
            return false;
        }
        return true;
    }

    bool Confirm(int waitMs, size_t& confirmed, std::string& err) noexcept override
    {
        confirmed = 0;
        auto until = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            Frame f;
            int got;
            while ((got = TakeFrame(f, err)) > 0)
                if (!Answered(f, err))
                    return false;
            if (got < 0)
                return false;
            while (!m_open.empty() && m_open.front().answered) {
                m_open.pop_front();
                confirmed++;
            }
            if (m_open.empty() || confirmed != 0)
                return true;
            auto overdue = m_open.front().sent + std::chrono::seconds(m_target.answerTimeoutS);
            if (Clock::now() >= overdue) {
                err = "no answer from the receiver for " + std::to_string(m_target.answerTimeoutS) + " s";
                return false;
            }
            if (Clock::now() >= until)
                return true;
            if (!Await(std::min(until, overdue), err))
                return false;
        }
    }

    void Close() noexcept override
    {
        /* A goodbye only when nothing is unanswered: otherwise the session
         * is broken off, and what it held goes again next time. */
        if (m_socket.fd() >= 0 && m_open.empty()) {
            uint32_t txnr = Next();
            m_out.clear();
            AppendFrame(txnr, "close", "");
            std::string err;
            auto deadline = Clock::now() + std::chrono::milliseconds(kCloseWaitMs);
            if (m_socket.WriteAll(m_out, err)) {
                for (;;) {
                    Frame f;
                    int got = TakeFrame(f, err);
                    if (got < 0 || (got > 0 && f.command == "rsp" && f.txnr == txnr))
                        break;
                    if (got == 0 && !Await(deadline, err))
                        break;
                }
            }
        }
        m_socket.Close();
        m_open.clear();
    }

    void Interrupt() noexcept override { m_socket.Interrupt(); }

private:
    struct Frame {
        uint32_t txnr = 0;
        std::string command;
        std::string data;
    };
    struct Open {
        uint32_t txnr;
        Clock::time_point sent;
        bool answered;
    };

    uint32_t Next() noexcept
    {
        uint32_t t = m_txnr;
        m_txnr = m_txnr == kLastTxnr ? 1 : m_txnr + 1;
        return t;
    }

    void AppendFrame(uint32_t txnr, const char* command, std::string_view data)
    {
        m_out += std::to_string(txnr);
        m_out += ' ';
        m_out += command;
        m_out += ' ';
        m_out += std::to_string(data.size());
        if (!data.empty()) {
            m_out += ' ';
            m_out.append(data);
        }
        m_out += '\n';
    }

    /* An answer to one of the open transactions; false when it refuses
     * (the message would be refused again: the session is broken off and
     * the reason shown) or the receiver ends the session. */
    bool Answered(const Frame& f, std::string& err)
    {
        if (f.command == "serverclose") {
            err = "the receiver closed the session";
            return false;
        }
        if (f.command != "rsp")
            return true;
        for (auto& o : m_open) {
            if (o.txnr != f.txnr)
                continue;
            if (f.data.compare(0, 3, "200") != 0) {
                err = "the receiver refused a message: " + Line(f.data);
                return false;
            }
            o.answered = true;
            break;
        }
        return true;
    }

    static std::string Line(const std::string& data) { return data.substr(0, data.find('\n')); }

    /* Waits until deadline for bytes from the receiver, and reads them. */
    bool Await(Clock::time_point deadline, std::string& err)
    {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) {
            err = "no answer";
            return false;
        }
        int r = m_socket.WaitReadable((int)std::min<int64_t>(ms, 1000));
        if (r < 0) {
            err = "stopped";
            return false;
        }
        return r == 0 || m_socket.ReadSome(m_in, err);
    }

    /* The first whole frame of what was read: 1 taken, 0 none yet, -1 the
     * receiver's bytes are no RELP (or the connection ended). */
    int TakeFrame(Frame& f, std::string& err)
    {
        if (m_in.empty() && !m_socket.ReadSome(m_in, err))
            return -1;
        size_t a = m_in.find(' ');
        size_t b = a == std::string::npos ? a : m_in.find(' ', a + 1);
        if (b == std::string::npos)
            return m_in.size() > 64 ? Garbled(err) : 0;
        size_t c = b + 1;
        while (c < m_in.size() && m_in[c] >= '0' && m_in[c] <= '9')
            c++;
        if (c == m_in.size())
            return c - b > 10 ? Garbled(err) : 0;
        if (c == b + 1 || a == 0 || a > 9)
            return Garbled(err);
        size_t len = std::stoul(m_in.substr(b + 1, c - b - 1));
        size_t end = len == 0 ? c : c + 1 + len;
        if (m_in.size() <= end)
            return 0;
        if ((len != 0 && m_in[c] != ' ') || m_in[end] != '\n')
            return Garbled(err);
        f.txnr = (uint32_t)std::stoul(m_in.substr(0, a));
        f.command = m_in.substr(a + 1, b - a - 1);
        f.data = len == 0 ? std::string() : m_in.substr(c + 1, len);
        m_in.erase(0, end + 1);
        return 1;
    }

    int Garbled(std::string& err)
    {
        err = "the receiver does not speak RELP";
        return -1;
    }

    bool Fail() noexcept
    {
        m_socket.Close();
        return false;
    }

    ForwardTarget m_target;
    TcpSocket m_socket;
    std::deque<Open> m_open; // sent, in order; answered ones leave from the front
    std::string m_in;        // the receiver's bytes not yet taken as frames
    std::string m_out;       // frames on their way out, kept for its capacity
    uint32_t m_txnr = 1;
};

} // namespace

std::unique_ptr<Transport> MakeRelpTransport(const ForwardTarget& t)
{
    return std::make_unique<RelpTransport>(t);
}

} // namespace qelm::net
