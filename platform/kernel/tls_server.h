/*
 * The listener's side of TLS: its context (TLS 1.2 and later, the logger's
 * certificate and key, and with a client CA a certificate required of every
 * client and checked against that CA), and the steps of one peer's
 * handshake and first reads on a non-blocking socket, taken by the
 * listener's thread between its polls.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/tcp_plan.h"
#include "platform/kernel/tls_handles.h"

namespace qelm::kernel {

// Null with why (one line) when libssl, the certificate, the key or the CA
// cannot be had.
TlsCtx TlsServerContext(const ListenPlan& plan, std::string* why);

enum class TlsStep { Done, WantRead, WantWrite, Failed };

// A session for the accepted socket fd, or null.
TlsSsl TlsServerSession(SSL_CTX* ctx, int fd) noexcept;
TlsStep TlsAcceptStep(SSL* ssl) noexcept;
// Sends the session's close_notify, without waiting for the answer: a
// client told "goodbye" reads an end, not a broken session.
void TlsGoodbye(SSL* ssl) noexcept;
// Appends what the session has decrypted, at most max bytes in all; Done
// means nothing more is there now, Failed that the session ended or broke.
TlsStep TlsReadSome(SSL* ssl, std::vector<uint8_t>& out, size_t max) noexcept;

} // namespace qelm::kernel
