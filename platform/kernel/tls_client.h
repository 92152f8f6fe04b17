/*
 * The client's side of TLS to a remote logger: the handshake over a TCP
 * socket already connected, the check of the logger's certificate (against
 * QELM_TLS_CA, else the system's CAs) and of its name against the host
 * named, and the client's own certificate (QELM_TLS_CLIENT_CERT and
 * QELM_TLS_CLIENT_KEY) when set.  Inside TLS the frames are the plain
 * wire's; streams_connect.cpp sends them through here.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel/tls_lib.h"

namespace qelm::kernel {

// One TLS session of a client stream.  Writes from several threads on one
// stream are taken one at a time.
class TlsStream {
public:
    TlsStream(const TlsLib& t, int fd, TlsCtx ctx, TlsSsl ssl) noexcept
        : t_(t), fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
    // Sends all of p, waiting as the socket needs (back-pressure); false
    // once the session has failed.
    bool sendAll(const uint8_t* p, size_t n) noexcept;
    // Before the socket closes: says goodbye without waiting for an answer.
    void shutdown() noexcept;

    // The handshake and the taking, on a non-blocking socket: false with
    // why filled when the deadline passes or the session fails.
    bool handshake(std::chrono::steady_clock::time_point deadline, char* why, unsigned size) noexcept;
    bool sendBefore(const uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline, char* why,
                    unsigned size) noexcept;
    bool awaitTaken(std::chrono::steady_clock::time_point deadline, char* why, unsigned size) noexcept;

private:
    bool wait(int err, std::chrono::steady_clock::time_point deadline) noexcept;
    void failure(const char* what, char* why, unsigned size) noexcept;

    const TlsLib& t_;
    int fd_;  // the caller's socket: closed by the caller, after shutdown()
    TlsCtx ctx_;
    TlsSsl ssl_;
    std::mutex lock_;
};

// A session for fd to host, set up but not yet shaken hands; null with why
// filled when libssl or a certificate or key file cannot be had.
std::shared_ptr<TlsStream> TlsClientSession(int fd, const char* host, char* why, unsigned size) noexcept;

} // namespace qelm::kernel
