/*
 * A connection to one syslog receiver.  Each forwarding URL has one
 * transport, used by its sender thread alone; only Interrupt may be called
 * from another thread (the exit path), to make a blocked call return.
 *
 * Sending is in two steps.  Send hands messages to the connection in
 * order; they are then out but not yet delivered.  Confirm says how many
 * of them, the oldest first, the receiver surely has: for tcp and tls,
 * those whose bytes the receiver's machine acknowledged and after which
 * the connection stayed up for a while (a receiver that takes a
 * connection and closes it at once has them acknowledged by its kernel
 * and drops them); for relp, those the receiver answered.  When the
 * connection is gone, the messages not confirmed go again on the next one
 * (see docs/forwarding.md).
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net/forward_url.h"

namespace qelm::net {

class TcpSocket;

class Transport {
public:
    virtual ~Transport() = default;
    // Connects (or, after a failure, connects again); false with the reason.
    // A new connection starts with nothing out.
    virtual bool Connect(std::string& err) noexcept = 0;
    // Hands msgs to the connection in order and sets taken to how many of
    // them it took (relp: no more than its window of unanswered messages
    // has room for); false when the connection is gone.
    virtual bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept = 0;
    // Sets confirmed to how many more of the messages out (the oldest
    // first) are delivered, waiting up to waitMs for the first of them;
    // false when the connection is gone (or an answer is overdue).
    virtual bool Confirm(int waitMs, size_t& confirmed, std::string& err) noexcept = 0;
    // Closes for good: an orderly goodbye, bounded in time.
    virtual void Close() noexcept = 0;
    // From any thread: a blocked Connect, Send or Confirm returns soon with
    // false, and so does every later one.
    virtual void Interrupt() noexcept = 0;
    // Since the last call: sends the kernel refused, and of the messages
    // taken, those lost so (udp, which goes on past them; the streams'
    // failures end the connection instead).
    virtual void TakeSendErrors(uint64_t& errors, uint64_t& lost) noexcept
    {
        errors = 0;
        lost = 0;
    }
};

// The tcp and tls transports' Confirm: each write's end in the socket's
// byte count, and when it was written.  A write is delivered once the
// receiver's machine has acknowledged its last byte and the connection is
// still up kHold after the write, and kProve after the connect: a receiver
// that closes what it takes may be slow to (busy, or reading a handshake
// first), so a connection's first writes wait longer.
class StreamLedger {
public:
    static constexpr auto kHold = std::chrono::milliseconds(50);
    static constexpr auto kProve = std::chrono::milliseconds(500);

    void Reset() noexcept
    {
        m_writes.clear();
        m_connected = std::chrono::steady_clock::now();
    }
    // After a write of count messages on socket.
    void Wrote(TcpSocket& socket, size_t count) noexcept;
    bool Confirm(TcpSocket& socket, int waitMs, size_t& confirmed, std::string& err) noexcept;

private:
    struct Write {
        uint64_t end;                                // the socket's bytes handed over, after it
        std::chrono::steady_clock::time_point at;    // when it was written
        size_t count;                                // its messages
    };
    std::deque<Write> m_writes;
    std::chrono::steady_clock::time_point m_connected{}; // the connection's start
};

std::unique_ptr<Transport> MakeTcpTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeTlsTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeRelpTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeUdpTransport(const ForwardTarget& t);
std::unique_ptr<Transport> MakeTransport(const ForwardTarget& t);

} // namespace qelm::net
