/*
 * The TCP socket under the tcp and tls transports: connecting with a time
 * limit, writing all of a buffer, and noticing that the receiver has gone.
 * The descriptor is guarded so that Interrupt, from another thread, can
 * shut it down without racing its close.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace qelm::net {

class TcpSocket {
public:
    TcpSocket() = default;
    ~TcpSocket() { Close(); }
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Resolves host and connects to the first address that answers within
    // timeoutMs; false with the reason.
    bool Connect(const std::string& host, const std::string& port, int timeoutMs,
                 std::string& err) noexcept;
    // Writes all of data; false when the connection failed.
    bool WriteAll(std::string_view data, std::string& err) noexcept;
    // True when the receiver closed or reset its end (it never sends: a
    // readable socket is one that has ended).
    bool PeerGone() noexcept;
    int fd() const noexcept { return m_fd; }
    void Close() noexcept;
    void Shutdown() noexcept;

private:
    std::mutex m_lock; // guards m_fd against Shutdown from another thread
    int m_fd = -1;
    bool m_interrupted = false;
};

} // namespace qelm::net
