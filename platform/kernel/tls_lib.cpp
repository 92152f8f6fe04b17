/*
 * Loading libssl by its name from the distribution (libssl.so.3 for the
 * headers built against) and looking each call up once.  A call missing
 * from the library counts as no library: the TLS units then refuse TLS
 * with the reason, never run half of it.
 */
#include "platform/kernel/tls_lib.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

TlsFile::~TlsFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool TlsFile::open(const char* file, std::string* why) noexcept {
    int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "is not a regular file";
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd);
    return true;
}

void TlsErrorText(const TlsLib& t, char* buf, unsigned size) noexcept {
    unsigned long e = t.ERR_peek_last_error();
    if (e == 0) snprintf(buf, size, "the connection ended during the handshake");
    else t.ERR_error_string_n(e, buf, size);
    t.ERR_clear_error();
}

} // namespace qelm::kernel
