/*
 * The client's pipe streams inside the kernel layer: which open handle is
 * which kind of connection, so that StreamWrite frames TCP and leaves the
 * local socket's message boundaries to the kernel.  The handle is the
 * socket's descriptor (never 0).
 */
#pragma once

#include "platform/kernel/pipes.h"

struct _PIPESTREAM {
    int fd;
    qelm::kernel::Transport kind;
};

namespace qelm::kernel {

// Connect and wait for the 0x01 byte, both within deadlineMs; the socket,
// or -1 when no instance took us (no logger, all instances busy, refused).
int StreamConnectLocal(const char* pipeName, int deadlineMs) noexcept;
int StreamConnectRemote(const char* name, int deadlineMs) noexcept;

bool StreamKindOf(int handle, Transport* kind) noexcept;

// The default TCP port of a remote logger.
constexpr int kDefaultPort = 7415;

} // namespace qelm::kernel
