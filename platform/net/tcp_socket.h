/*
 * The TCP socket under the transports: connecting with a time limit,
 * writing all of a buffer, reading a receiver's answers, noticing that the
 * receiver has gone, and how far the receiver's machine has acknowledged
 * what was written.  Interrupt, from another thread (the exit), ends a
 * connect, a wait or a write at once: an eventfd that every wait polls
 * beside the socket, and a shutdown of the socket.  The descriptor is
 * guarded so that Interrupt cannot race its close.
 */
#pragma once

#include <poll.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qelm::net {

class TcpSocket {
public:
    TcpSocket() noexcept;
    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects to the first address that answers within
    // timeoutMs; false with the reason ("stopped" once interrupted).
    bool Connect(const std::string& host, const std::string& port, int timeoutMs,
                 std::string& err) noexcept;
    // Writes all of data; false when the connection failed.
    bool WriteAll(std::string_view data, std::string& err) noexcept;
    // Waits up to ms for the socket to be readable: 1 readable, 0 not yet,
    // -1 interrupted.
    int WaitReadable(int ms) noexcept { return Wait(ms, POLLIN); }
    // The same for the receiver's end only (1: it has closed or reset).
    int WaitGone(int ms) noexcept { return Wait(ms, POLLRDHUP); }
    // Reads what is there without waiting, appending to into: false when the
    // receiver has ended the connection (or it failed).
    bool ReadSome(std::string& into, std::string& err) noexcept;
    // True when the receiver closed or reset its end.  Only the end counts,
    // not data: a TLS receiver sends bytes of its own (session tickets)
    // that nobody reads here.
    bool PeerGone() noexcept;
    // The bytes handed to the kernel on this connection so far, and of
    // those how many the receiver's machine has acknowledged; false when
    // the kernel cannot say.
    bool Progress(uint64_t& handed, uint64_t& acked) noexcept;
    // Small writes go at once (a protocol that waits for each answer would
    // otherwise wait for the receiver's delayed acknowledgement each time).
    void NoDelay() noexcept;
    int fd() const noexcept { return m_fd; }
    void Close() noexcept;
    // From any thread: ends what waits, now and for every later call.
    void Interrupt() noexcept;

private:
    int Wait(int ms, short events) noexcept;

    std::mutex m_lock;   // guards m_fd against Interrupt from another thread
    int m_fd = -1;
    int m_interrupt = -1; // eventfd, readable once interrupted
};

} // namespace qelm::net
