/*
 * The TLS relay: the pipes layer reads a plain stream, so each TLS peer
 * that has named its pipe gets a socket pair; the relay's one thread
 * decrypts what the peer sends into the pair and encrypts what the pipes
 * layer writes back (the one 0x01 byte).  It reads a peer only while the
 * pair has room, so a logger that is behind holds the client back as on
 * plain TCP; and a peer's end reaches the pipes layer only after every byte
 * before it.
 */
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/tls_handles.h"

namespace qelm::kernel {

class TlsRelay {
public:
    TlsRelay() noexcept;
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;
    ~TlsRelay();

    bool start() noexcept;
    // Closes every peer it relays.
    void stop() noexcept;
    // Takes the peer's socket and session; returns the pipes layer's end
    // of the pair (the caller owns it), or -1 (then the peer is closed).
    int add(int peerFd, TlsSsl ssl) noexcept;

    struct Link;

private:
    void run() noexcept;

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex lock_;                            // guards incoming_ and stopping_
    std::vector<std::unique_ptr<Link>> incoming_;  // added, not yet watched
    bool stopping_ = false;
};

} // namespace qelm::kernel
