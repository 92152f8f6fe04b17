/*
 * The client's pipe streams inside the kernel layer: which open handle is
 * which kind of connection, so that StreamWrite frames TCP and leaves the
 * local socket's message boundaries to the kernel.  The handle is the
 * socket's descriptor (never 0).
 */
#pragma once

#include <memory>

#include "platform/kernel/pipes.h"

struct _PIPESTREAM {
    int fd;
    qelm::kernel::Transport kind;
};

namespace qelm::kernel {

// Connect and wait for the 0x01 byte, both within deadlineMs; the socket,
// or -1 when no instance took us, with the STREAM_* cause in *cause.
int StreamConnectLocal(const char* pipeName, int deadlineMs, USHORT* cause) noexcept;
class TlsStream;
// A remote open fills *tls when it speaks TLS, and why when TLS failed.
int StreamConnectRemote(const char* name, int deadlineMs, std::shared_ptr<TlsStream>* tls, char* why,
                        unsigned whySize, USHORT* cause) noexcept;

// The kind of an open handle and its TLS session (null when plain).
bool StreamKindOf(int handle, Transport* kind, std::shared_ptr<TlsStream>* tls) noexcept;

// The default TCP port of a remote logger.
constexpr int kDefaultPort = 7415;

} // namespace qelm::kernel
