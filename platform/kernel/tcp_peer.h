/*
 * Who is at the other end of a loopback connection: the kernel's socket
 * diagnostics (NETLINK_SOCK_DIAG) tell the user that owns the peer's
 * socket, which on loopback is a socket of this machine.
 */
#pragma once

#include <sys/types.h>

namespace qelm::kernel {

// The uid owning the socket at the other end of the connected socket fd;
// false when the kernel does not say (no such socket here, no diagnostics).
bool TcpPeerUid(int fd, uid_t* uid) noexcept;

} // namespace qelm::kernel
