/*
 * The listener's TLS context and a peer's first steps.  Errors of a peer's
 * session are its own: they are cleared from this thread's queue so that
 * the next peer starts clean.
 */
#include "platform/kernel/tls_server.h"
#include "platform/kernel/tls_lib.h"

namespace qelm::kernel {

namespace {

const TlsLib& T() noexcept { return *TlsLoad(nullptr); }

TlsStep StepOf(SSL* ssl, int r) noexcept {
    switch (T().SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ: return TlsStep::WantRead;
    case SSL_ERROR_WANT_WRITE: return TlsStep::WantWrite;
    default: T().ERR_clear_error(); return TlsStep::Failed;
    }
}

} // namespace

TlsCtx TlsServerContext(const ListenPlan& plan, std::string* why) {
    // Each file is checked before libssl is asked for: a FIFO or a
    // directory in its place is refused at once, not waited on.
    TlsFile cert, key, ca;
    const struct {
        TlsFile& file;
        const std::string& name;
        const char* setting;
    } files[] = {{cert, plan.cert, "QELM_TLS_CERT"}, {key, plan.key, "QELM_TLS_KEY"}, {ca, plan.clientCa, "QELM_TLS_CLIENT_CA"}};
    for (const auto& f : files) {
        std::string fileWhy;
        if (!f.name.empty() && !f.file.open(f.name.c_str(), &fileWhy)) {
            *why = std::string("TLS: ") + f.setting + "=" + f.name + ": " + fileWhy;
            return nullptr;
        }
    }
    const char* loadWhy = "";
    const TlsLib* t = TlsLoad(&loadWhy);
    if (!t) {
        *why = std::string("TLS: ") + loadWhy;
        return nullptr;
    }
    TlsCtx ctx(t->SSL_CTX_new(t->TLS_server_method()));
    char e[200];
    auto fail = [&](const std::string& what) {
        TlsErrorText(*t, e, sizeof e);
        *why = "TLS: " + what + ": " + e;
        return nullptr;
    };
    if (!ctx) return fail("no context");
    t->SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    if (t->SSL_CTX_use_certificate_chain_file(ctx.get(), cert.path()) != 1)
        return fail("QELM_TLS_CERT=" + plan.cert);
    if (t->SSL_CTX_use_PrivateKey_file(ctx.get(), key.path(), SSL_FILETYPE_PEM) != 1)
        return fail("QELM_TLS_KEY=" + plan.key);
    if (t->SSL_CTX_check_private_key(ctx.get()) != 1) return fail("the key does not match the certificate");
    if (!plan.clientCa.empty()) {
        if (t->SSL_CTX_load_verify_locations(ctx.get(), ca.path(), nullptr) != 1)
            return fail("QELM_TLS_CLIENT_CA=" + plan.clientCa);
        // The CA's name goes to the client, so that it knows which
        // certificate to present; the list belongs to the context after.
        if (STACK_OF(X509_NAME)* names = t->SSL_load_client_CA_file(ca.path()))
            t->SSL_CTX_set_client_CA_list(ctx.get(), names);
        t->SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    t->ERR_clear_error();
    return ctx;
}

TlsSsl TlsServerSession(SSL_CTX* ctx, int fd) noexcept {
    TlsSsl ssl(T().SSL_new(ctx));
    if (ssl && T().SSL_set_fd(ssl.get(), fd) != 1) ssl.reset();
    return ssl;
}

TlsStep TlsAcceptStep(SSL* ssl) noexcept {
    int r = T().SSL_accept(ssl);
    return r == 1 ? TlsStep::Done : StepOf(ssl, r);
}

void TlsGoodbye(SSL* ssl) noexcept {
    T().SSL_shutdown(ssl);
    T().ERR_clear_error();
}

TlsStep TlsReadSome(SSL* ssl, std::vector<uint8_t>& out, size_t max) noexcept {
    uint8_t tmp[16384];
    while (out.size() < max) {
        size_t want = max - out.size() < sizeof tmp ? max - out.size() : sizeof tmp;
        int r = T().SSL_read(ssl, tmp, static_cast<int>(want));
        if (r <= 0) {
            TlsStep s = StepOf(ssl, r);
            return s == TlsStep::WantRead ? TlsStep::Done : s;
        }
        out.insert(out.end(), tmp, tmp + r);
    }
    return TlsStep::Done;
}

} // namespace qelm::kernel
