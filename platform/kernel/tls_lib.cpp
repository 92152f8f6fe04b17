/*
 * Loading libssl by its name from the distribution (libssl.so.3 for the
 * headers built against) and looking each call up once.  A call missing
 * from the library counts as no library: the TLS units then refuse TLS
 * with the reason, never run half of it.
 */
#include "platform/kernel/tls_lib.h"

#include <cstdio>
#include <mutex>

#include "platform/kernel/dl_calls.h"

namespace qelm::kernel {

namespace {

#define QELM_STR2(x) #x
#define QELM_STR(x) QELM_STR2(x)
constexpr const char* kLibName = "libssl.so." QELM_STR(OPENSSL_VERSION_MAJOR);

struct Loaded {
    TlsLib lib{};
    const TlsLib* ok = nullptr;
    char why[256] = "";
};

Loaded& Load() noexcept {
    static Loaded* l = [] {
        auto* r = new Loaded;
        DlCalls dl(kLibName, r->why, sizeof r->why);
#define QELM_TLS_FIND(f) dl.find(r->lib.f, #f);
        QELM_TLS_CALLS(QELM_TLS_FIND)
#undef QELM_TLS_FIND
        if (dl) r->ok = &r->lib;
        return r;
    }();
    return *l;
}

} // namespace

const TlsLib* TlsLoad(const char** why) noexcept {
    Loaded& l = Load();
    if (why) *why = l.why;
    return l.ok;
}

void TlsCtxFree::operator()(SSL_CTX* c) const noexcept {
    if (const TlsLib* t = TlsLoad(nullptr)) t->SSL_CTX_free(c);
}

void TlsSslFree::operator()(SSL* s) const noexcept {
    if (const TlsLib* t = TlsLoad(nullptr)) t->SSL_free(s);
}

void TlsErrorText(const TlsLib& t, char* buf, unsigned size) noexcept {
    unsigned long e = t.ERR_peek_last_error();
    if (e == 0) snprintf(buf, size, "the connection ended during the handshake");
    else t.ERR_error_string_n(e, buf, size);
    t.ERR_clear_error();
}

} // namespace qelm::kernel
