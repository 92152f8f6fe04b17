/*
 * The TLS units' handles by name only, for headers: a unit that holds a
 * context or a session need not see OpenSSL's headers (tls_lib.h has the
 * calls), and neither does anyone who includes it.
 */
#pragma once

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qelm::kernel {

struct TlsLib;

struct TlsCtxFree {
    void operator()(SSL_CTX* c) const noexcept;
};
struct TlsSslFree {
    void operator()(SSL* s) const noexcept;
};
// Made only once TlsLoad has succeeded.
using TlsCtx = std::unique_ptr<SSL_CTX, TlsCtxFree>;
using TlsSsl = std::unique_ptr<SSL, TlsSslFree>;

// A file the TLS units read (a certificate, a key, CAs), opened without
// blocking, so that a FIFO in its place cannot hold anyone up, and taken
// only when it is a regular file.  path() names that very file for
// OpenSSL's loaders ("/proc/self/fd/N") for as long as this lives.
class TlsFile {
public:
    TlsFile() noexcept = default;
    TlsFile(const TlsFile&) = delete;
    TlsFile& operator=(const TlsFile&) = delete;
    ~TlsFile();
    // False with why ("is not a regular file", "No such file or directory").
    bool open(const char* file, std::string* why) noexcept;
    const char* path() const noexcept { return path_; }

private:
    int fd_ = -1;
    char path_[32] = "";
};

} // namespace qelm::kernel
