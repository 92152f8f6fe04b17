/*
 * The OpenSSL calls the TLS units use, found at run time: libssl is opened
 * with dlopen the first time a TLS listener or a TLS remote is asked for,
 * so a program that never names one does not need libssl to run.  The
 * headers give the types; nothing here links against libssl.
 */
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/kernel/tls_handles.h"

namespace qelm::kernel {

struct TlsLib {
#define QELM_TLS_CALLS(X)                                                                            \
    X(TLS_server_method) X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl)          \
    X(SSL_CTX_use_certificate_chain_file) X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) \
    X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_verify)       \
    X(SSL_load_client_CA_file) X(SSL_CTX_set_client_CA_list) X(SSL_new) X(SSL_free) X(SSL_set_fd)     \
    X(SSL_accept) X(SSL_connect) X(SSL_read) X(SSL_write) X(SSL_pending) X(SSL_get_error)             \
    X(SSL_shutdown) X(SSL_ctrl) X(SSL_version) X(SSL_set1_host) X(SSL_get0_param) X(SSL_get_verify_result)           \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_verify_cert_error_string) X(ERR_get_error)              \
    X(ERR_peek_last_error) X(ERR_error_string_n) X(ERR_clear_error)
#define QELM_TLS_FIELD(f) decltype(&::f) f;
    QELM_TLS_CALLS(QELM_TLS_FIELD)
#undef QELM_TLS_FIELD
};

// The calls, or null when libssl cannot be loaded; then why holds the
// reason.  Loaded once per process and never unloaded.
const TlsLib* TlsLoad(const char** why) noexcept;

// The last OpenSSL error of this thread as text, in buf; the queue is cleared.
void TlsErrorText(const TlsLib& t, char* buf, unsigned size) noexcept;

} // namespace qelm::kernel
