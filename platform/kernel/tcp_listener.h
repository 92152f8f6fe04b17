/*
 * The network side of the pipes: when QELM_LISTEN is set ("PORT" or
 * "ADDR:PORT"), a TCP listener that reads each peer's pipe-name frame and
 * hands the connection to that pipe's acceptor.  Unset, nothing listens on
 * the network.
 */
#pragma once

namespace qelm::kernel {

// Counted: the first pipe name starts the listener, the last one gone stops
// it.  Called without PipeLock().
void TcpListenerStart() noexcept;
void TcpListenerStop() noexcept;
// The port listened on, or 0 when there is no listener (QELM_LISTEN may ask
// for port 0, and then this tells which one the system chose).
int TcpListenerPort() noexcept;

// Splits "HOST", "HOST:PORT" or "[V6]:PORT" into host and port; the port
// stays as given when absent.  False when the text is malformed.
bool TcpSplitHostPort(const char* text, char* host, unsigned hostSize, char* port, unsigned portSize) noexcept;

} // namespace qelm::kernel
