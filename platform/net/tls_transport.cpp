/*
 * TLS to a syslog receiver (RFC 5425) with the distribution's OpenSSL: all
 * of this logger's OpenSSL client code is here.  The receiver's
 * certificate must chain to the system's CAs (or ca=FILE) and name HOST;
 * a handshake that fails is a failed connect, never a fall-back to plain
 * text.  Frames are those of the tcp transport.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/net/syslog_message.h"
#include "platform/net/tcp_socket.h"
#include "platform/net/transport.h"

namespace qelm::net {

namespace {

constexpr int kConnectTimeoutMs = 2000;

struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};

std::string SslError(std::string_view what)
{
    std::string err(what);
    unsigned long e = ERR_get_error();
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        err += ": ";
        err += buf;
    }
    ERR_clear_error();
    return err;
}

class TlsTransport final : public Transport {
public:
    explicit TlsTransport(const ForwardTarget& t) : m_target(t) {}

    bool Connect(std::string& err) noexcept override
    {
        m_ssl.reset();
        if (!m_ctx && !MakeContext(err))
            return false;
        if (!m_socket.Connect(m_target.host, m_target.port, kConnectTimeoutMs, err))
            return false;
        m_ssl.reset(SSL_new(m_ctx.get()));
        SSL* ssl = m_ssl.get();
        if (ssl == nullptr || SSL_set_fd(ssl, m_socket.fd()) != 1 || !NameTheReceiver(ssl)) {
            err = SslError("TLS set-up failed");
            Close();
            return false;
        }
        // A receiver that takes the connection and never answers must not
        // hold the sender in the handshake: it is bounded like the connect.
        struct timeval bound = {kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000}, none = {0, 0};
        setsockopt(m_socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(m_socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        int connected = SSL_connect(ssl);
        setsockopt(m_socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(m_socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        if (connected != 1) {
            long verify = SSL_get_verify_result(ssl);
            err = verify != X509_V_OK
                      ? std::string("certificate refused: ") + X509_verify_cert_error_string(verify)
                      : SslError("TLS handshake failed");
            Close();
            return false;
        }
        return true;
    }

    bool Send(const std::string* msgs, size_t n, size_t& taken, std::string& err) noexcept override
    {
        taken = 0;
        if (!m_ssl || m_socket.PeerGone()) {
            err = "the receiver closed the connection";
            return false;
        }
        m_frame.clear();
        AppendFrames(msgs, n, m_target.lineFraming, m_frame);
        size_t done = 0;
        while (done < m_frame.size()) {
            size_t wrote = 0;
            if (SSL_write_ex(m_ssl.get(), m_frame.data() + done, m_frame.size() - done, &wrote) != 1) {
                err = SslError("TLS write failed");
                return false;
            }
            done += wrote;
        }
        taken = n;
        return true;
    }

    void Close() noexcept override
    {
        if (m_ssl)
            SSL_shutdown(m_ssl.get()); /* one close_notify; no wait for the answer */
        m_ssl.reset();
        m_socket.Close();
    }

    void Interrupt() noexcept override { m_socket.Shutdown(); }

private:
    /* The name the certificate must carry: HOST, or for an address the
     * address itself (and no SNI, which names hosts only). */
    bool NameTheReceiver(SSL* ssl) noexcept
    {
        const char* host = m_target.host.c_str();
        unsigned char addr[16];
        if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
            return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
        return SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }

    bool MakeContext(std::string& err) noexcept
    {
        std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx) {
            err = SslError("TLS context");
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        int ok = m_target.caFile.empty()
                     ? SSL_CTX_set_default_verify_paths(ctx.get())
                     : SSL_CTX_load_verify_locations(ctx.get(), m_target.caFile.c_str(), nullptr);
        if (ok != 1) {
            err = SslError("cannot load the CA certificates");
            return false;
        }
        if (!m_target.certFile.empty() &&
            (SSL_CTX_use_certificate_chain_file(ctx.get(), m_target.certFile.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx.get(), m_target.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(ctx.get()) != 1)) {
            err = SslError("cannot use the client certificate");
            return false;
        }
        m_ctx = std::move(ctx);
        return true;
    }

    ForwardTarget m_target;
    TcpSocket m_socket;
    std::unique_ptr<SSL_CTX, SslCtxFree> m_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
    std::string m_frame;
};

} // namespace

std::unique_ptr<Transport> MakeTlsTransport(const ForwardTarget& t)
{
    return std::make_unique<TlsTransport>(t);
}

} // namespace qelm::net
