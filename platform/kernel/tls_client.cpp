/*
 * TLS for a client stream.  The handshake runs on the non-blocking socket
 * under the open's deadline; afterwards the socket blocks, so a send waits
 * when the logger is behind, as on plain TCP.  OpenSSL writes with write(),
 * which raises SIGPIPE on a logger gone: every call that may write holds
 * SIGPIPE blocked on the calling thread and takes back a signal it caused,
 * so a user's program never sees one.
 */
#include "platform/kernel/tls_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>

#include "platform/kernel/env_value.h"
#include "platform/kernel/quiet_pipe.h"
#include "platform/kernel/tcp_connect.h"
#include "platform/kernel/tls_lib.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Waits for the socket as the last call asked; false at the deadline.
bool TlsStream::wait(int err, Clock::time_point deadline) noexcept {
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int rc;
    while ((rc = poll(&p, 1, LeftMs(deadline))) < 0 && errno == EINTR) {
    }
    return rc == 1;
}

// Why the session failed: the certificate check's verdict when it refused
// the logger, else OpenSSL's last error (an alert from the logger, say).
void TlsStream::failure(const char* what, char* why, unsigned size) noexcept {
    long v = t_.SSL_get_verify_result(ssl_.get());
    char text[200];
    if (v != X509_V_OK) snprintf(text, sizeof text, "the %s's certificate: %s", peer_, t_.X509_verify_cert_error_string(v));
    else TlsErrorText(t_, text, sizeof text);
    t_.ERR_clear_error();
    snprintf(why, size, "TLS %s: %s", what, text);
}

bool TlsStream::handshake(Clock::time_point deadline, char* why, unsigned size) noexcept {
    SigpipeQuiet quiet;
    for (;;) {
        int r = t_.SSL_connect(ssl_.get());
        if (r == 1) return true;
        int err = t_.SSL_get_error(ssl_.get(), r);
        if (wait(err, deadline)) continue;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) snprintf(why, size, "TLS handshake: no answer in time");
        else failure("handshake", why, size);
        return false;
    }
}

bool TlsStream::sendBefore(const uint8_t* p, size_t n, Clock::time_point deadline, char* why,
                           unsigned size) noexcept {
    SigpipeQuiet quiet;
    while (n > 0) {
        int r = t_.SSL_write(ssl_.get(), p, static_cast<int>(n));
        if (r > 0) {
            p += r, n -= static_cast<size_t>(r);
            continue;
        }
        int err = t_.SSL_get_error(ssl_.get(), r);
        if (wait(err, deadline)) continue;
        // A logger that refused our certificate has sent its alert and
        // closed; the send only met the close.  The alert says why.
        t_.ERR_clear_error();
        uint8_t b;
        t_.SSL_read(ssl_.get(), &b, 1);
        failure("session", why, size);
        return false;
    }
    return true;
}

// The logger's one byte, read through TLS.  A logger that refuses the
// client's certificate says so here with an alert (TLS 1.3 checks it after
// the client's side of the handshake is done).
bool TlsStream::awaitTaken(Clock::time_point deadline, char* why, unsigned size, uint8_t* answered) noexcept {
    SigpipeQuiet quiet;
    *answered = 0;
    for (;;) {
        uint8_t b = 0;
        int r = t_.SSL_read(ssl_.get(), &b, 1);
        if (r == 1) {
            *answered = b;
            if (b == 0x01) return true;
            snprintf(why, size, "the logger answered 0x%02x", b);
            return false;
        }
        int err = t_.SSL_get_error(ssl_.get(), r);
        if (wait(err, deadline)) continue;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) why[0] = 0;  // busy, as on plain TCP
        else if (err == SSL_ERROR_ZERO_RETURN) why[0] = 0;
        else failure("session", why, size);
        return false;
    }
}

bool TlsStream::awaitVerdict(Clock::time_point deadline, char* why, unsigned size) noexcept {
    if (t_.SSL_version(ssl_.get()) < TLS1_3_VERSION) return true;  // any refusal came in the handshake
    SigpipeQuiet quiet;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, LeftMs(deadline))) < 0 && errno == EINTR) {
    }
    if (rc <= 0) return true;
    uint8_t b = 0;
    int r = t_.SSL_read(ssl_.get(), &b, 1);
    if (r > 0) return true;
    int err = t_.SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;  // a ticket, taken in
    failure("session", why, size);
    return false;
}

bool TlsStream::sendAll(const uint8_t* p, size_t n, char* why, unsigned size) noexcept {
    std::lock_guard<std::mutex> g(lock_);
    SigpipeQuiet quiet;
    while (n > 0) {
        int r = t_.SSL_write(ssl_.get(), p, static_cast<int>(n));
        if (r <= 0) {
            int gone = errno;
            if (why && size) {
                if (t_.ERR_peek_last_error() != 0) {
                    char text[200];
                    TlsErrorText(t_, text, sizeof text);
                    snprintf(why, size, "TLS write: %s", text);
                } else {
                    snprintf(why, size, "TLS write: %s", gone != 0 ? strerror(gone) : "the connection ended");
                }
            }
            t_.ERR_clear_error();
            return false;
        }
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

// Never waits: a logger that is behind must not hold up the close (a plain
// close does not wait either).  A goodbye that does not fit now is left out.
void TlsStream::shutdown() noexcept {
    std::lock_guard<std::mutex> g(lock_);
    SigpipeQuiet quiet;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    t_.SSL_shutdown(ssl_.get());
    t_.ERR_clear_error();
}

bool TlsStream::attach(int fd) noexcept {
    fd_ = fd;
    return t_.SSL_set_fd(ssl_.get(), fd) == 1;
}

std::shared_ptr<TlsStream> TlsClientSession(int fd, const char* host, char* why, unsigned size) noexcept {
    TlsClientFiles files;
    files.ca = EnvValue("QELM_TLS_CA");
    files.cert = EnvValue("QELM_TLS_CLIENT_CERT");
    files.key = EnvValue("QELM_TLS_CLIENT_KEY");
    if (!files.cert != !files.key) {
        snprintf(why, size, "TLS: QELM_TLS_CLIENT_CERT and QELM_TLS_CLIENT_KEY go together");
        return nullptr;
    }
    return TlsClientSession(fd, host, files, why, size);
}

namespace {

// The context of a client session with these files, or null with why.
TlsCtx ClientContext(const TlsLib& t, const TlsClientFiles& files, char* why, unsigned size) noexcept {
    TlsFile ca, cert, key;
    std::string fileWhy;
    if (files.ca && !ca.open(files.ca, &fileWhy)) {
        snprintf(why, size, "TLS: cannot read the CAs in %s: %s", files.ca, fileWhy.c_str());
        return nullptr;
    }
    bool own = files.cert && files.key;
    if (own && (!cert.open(files.cert, &fileWhy) || !key.open(files.key, &fileWhy))) {
        snprintf(why, size, "TLS: the client certificate %s or key %s: %s", files.cert, files.key, fileWhy.c_str());
        return nullptr;
    }
    TlsCtx ctx(t.SSL_CTX_new(t.TLS_client_method()));
    if (!ctx) {
        snprintf(why, size, "TLS: no context");
        return nullptr;
    }
    t.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    t.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (files.ca ? t.SSL_CTX_load_verify_locations(ctx.get(), ca.path(), nullptr) != 1
                 : t.SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        char e[160];
        TlsErrorText(t, e, sizeof e);
        snprintf(why, size, "TLS: cannot read the CAs%s%s: %s", files.ca ? " in " : "", files.ca ? files.ca : "", e);
        return nullptr;
    }
    if (own) {
        if (t.SSL_CTX_use_certificate_chain_file(ctx.get(), cert.path()) != 1 ||
            t.SSL_CTX_use_PrivateKey_file(ctx.get(), key.path(), SSL_FILETYPE_PEM) != 1 ||
            t.SSL_CTX_check_private_key(ctx.get()) != 1) {
            char e[160];
            TlsErrorText(t, e, sizeof e);
            snprintf(why, size, "TLS: the client certificate %s or key %s: %s", files.cert, files.key, e);
            return nullptr;
        }
    }
    return ctx;
}

} // namespace

bool TlsClientFilesCheck(const TlsClientFiles& files, char* why, unsigned size) noexcept {
    const char* loadWhy = "";
    const TlsLib* t = TlsLoad(&loadWhy);
    if (!t) {
        snprintf(why, size, "TLS: %s", loadWhy);
        return false;
    }
    return ClientContext(*t, files, why, size) != nullptr;
}

std::shared_ptr<TlsStream> TlsClientSession(int fd, const char* host, const TlsClientFiles& files, char* why,
                                            unsigned size) noexcept {
    const char* loadWhy = "";
    const TlsLib* t = TlsLoad(&loadWhy);
    if (!t) {
        snprintf(why, size, "TLS: %s", loadWhy);
        return nullptr;
    }
    TlsCtx ctx = ClientContext(*t, files, why, size);
    if (!ctx) return nullptr;
    TlsSsl ssl(t->SSL_new(ctx.get()));
    if (!ssl || (fd >= 0 && t->SSL_set_fd(ssl.get(), fd) != 1)) {
        snprintf(why, size, "TLS: no session");
        return nullptr;
    }
    // The logger's certificate must name the host as the client named it:
    // an address by its IP entry, a name by its DNS entry (and SNI).
    in6_addr probe;
    bool isIp = inet_pton(AF_INET, host, &probe) == 1 || inet_pton(AF_INET6, host, &probe) == 1;
    bool named = isIp ? t->X509_VERIFY_PARAM_set1_ip_asc(t->SSL_get0_param(ssl.get()), host) == 1
                      : t->SSL_set1_host(ssl.get(), host) == 1 &&
                            t->SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                        const_cast<char*>(host)) == 1;
    if (!named) {
        snprintf(why, size, "TLS: cannot check the name %s", host);
        return nullptr;
    }
    return std::make_shared<TlsStream>(*t, fd, std::move(ctx), std::move(ssl), files.peer);
}

} // namespace qelm::kernel
