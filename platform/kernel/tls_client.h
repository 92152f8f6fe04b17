/*
 * The client's side of TLS, for a client stream to a remote logger and for
 * forwarding to a syslog receiver (net/tls_transport.cpp): the handshake
 * over a TCP socket already connected, the check of the peer's certificate
 * (against a CA file, else the system's CAs) and of its name against the
 * host named, and the client's own certificate when one is given.  A
 * client stream takes its files from QELM_TLS_CA, QELM_TLS_CLIENT_CERT and
 * QELM_TLS_CLIENT_KEY; inside TLS its frames are the plain wire's, which
 * streams_connect.cpp sends through here.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kernel/tls_handles.h"

namespace qelm::kernel {

// One TLS session of a client stream.  Writes from several threads on one
// stream are taken one at a time.
class TlsStream {
public:
    TlsStream(const TlsLib& t, int fd, TlsCtx ctx, TlsSsl ssl, const char* peer) noexcept
        : t_(t), fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)), peer_(peer) {}
    // Sends all of p, waiting as the socket needs (back-pressure); false
    // once the session has failed, with why filled when given.
    bool sendAll(const uint8_t* p, size_t n, char* why = nullptr, unsigned size = 0) noexcept;
    // Before the socket closes: says goodbye without waiting for an answer.
    void shutdown() noexcept;
    // Gives a session made without a socket (fd -1) its connected socket.
    bool attach(int fd) noexcept;

    // The handshake and the taking, on a non-blocking socket: false with
    // why filled when the deadline passes or the session fails.
    bool handshake(std::chrono::steady_clock::time_point deadline, char* why, unsigned size) noexcept;
    bool sendBefore(const uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline, char* why,
                    unsigned size) noexcept;
    // *answered is the logger's byte when one came, else 0.
    bool awaitTaken(std::chrono::steady_clock::time_point deadline, char* why, unsigned size,
                    uint8_t* answered) noexcept;
    // For a peer that never sends data of its own (a syslog receiver), on
    // the non-blocking socket after the handshake: under TLS 1.3 a peer
    // that refuses the client's certificate, or its lack of one, says so
    // only now, with an alert; one that takes it sends session tickets.
    // Waits for the first of them until deadline; false with why filled
    // when it was a refusal.  Silence until then counts as taken.
    bool awaitVerdict(std::chrono::steady_clock::time_point deadline, char* why, unsigned size) noexcept;

private:
    bool wait(int err, std::chrono::steady_clock::time_point deadline) noexcept;
    void failure(const char* what, char* why, unsigned size) noexcept;

    const TlsLib& t_;
    int fd_;  // the caller's socket: closed by the caller, after shutdown()
    TlsCtx ctx_;
    TlsSsl ssl_;
    const char* peer_;  // what the peer is, in the reasons: "logger", "receiver"
    std::mutex lock_;
};

// What a client session trusts and shows.
struct TlsClientFiles {
    const char* ca = nullptr;    // CA certificates (PEM); null: the system's
    const char* cert = nullptr;  // the client's own certificate chain and key,
    const char* key = nullptr;   // both or neither
    const char* peer = "logger"; // a string literal: what the reasons call the peer
};

// What a session with these files would load (the CAs, the client's
// certificate and key, and that they match), checked without a connection:
// false with why filled as TlsClientSession would.  Each file must be a
// regular file, opened without blocking.
bool TlsClientFilesCheck(const TlsClientFiles& files, char* why, unsigned size) noexcept;

// A session for fd to host, set up but not yet shaken hands; null with why
// filled when libssl or a certificate or key file cannot be had.  With fd
// -1 the socket comes later (attach): the files are read before the
// connect, so that the ClientHello follows the connect at once.
std::shared_ptr<TlsStream> TlsClientSession(int fd, const char* host, const TlsClientFiles& files,
                                            char* why, unsigned size) noexcept;
// The same with a client stream's files, from the environment.
std::shared_ptr<TlsStream> TlsClientSession(int fd, const char* host, char* why, unsigned size) noexcept;

} // namespace qelm::kernel
