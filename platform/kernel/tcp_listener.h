/*
 * The network side of the pipes: when QELM_LISTEN is set (see tcp_plan.h
 * for its forms), a TCP listener that lets in the peers the allow-list
 * names, speaks TLS when a certificate is set, reads each peer's
 * pipe-name frame and hands the connection to that pipe's acceptor.
 * Unset, nothing listens on the network.
 */
#pragma once

namespace qelm::kernel {

// Counted: the first pipe name starts the listener, the last one gone stops
// it.  Called without PipeLock().  A refused plan, or addresses that cannot
// be bound, open nothing; ListenStartFailed then says why, for the
// program's start-up to end on.
void TcpListenerStart() noexcept;
void TcpListenerStop() noexcept;
// The port listened on, or 0 when there is no listener (QELM_LISTEN may ask
// for port 0, and then this tells which one the system chose).
int TcpListenerPort() noexcept;

// What the listener turned away since it started.
struct TcpListenerCounts {
    unsigned long notAllowed;  // peer outside the allow-list, closed at accept
    unsigned long otherUser;   // loopback peer of another user, closed at accept
    unsigned long overCap;     // its address had kPerAddress peers naming: its oldest set aside
    unsigned long evicted;     // kMaxNaming peers naming: the oldest set aside
    unsigned long tlsFailed;   // handshake refused or broken
};
TcpListenerCounts TcpListenerCounted() noexcept;

// Peers still naming their pipe (TLS handshake included): at most this many
// from one address, and this many in all.
constexpr unsigned kPerAddress = 16;
constexpr unsigned kMaxNaming = 256;

} // namespace qelm::kernel
