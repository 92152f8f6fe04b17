/*
 * Whether a forwarding URL leads back into one of this logger's own syslog
 * inputs: a record that came in there would go round for ever.  Both sides
 * are resolved as the sockets would be: the target as the sender connects
 * (every address its name has), the input as it binds (a bare port is
 * loopback; "*", 0.0.0.0 or :: every address of this machine).
 */
#pragma once

#include "platform/net/forward_url.h"
#include "platform/net/syslog_input.h"

namespace qelm::net {

// True when target reaches input's socket: the same kind of socket (a
// stream for tcp, tls and relp against tcp and tls; a datagram for udp
// against udp), the same port (boundPort when the socket is open, else the
// URL's; 0 matches nothing) and an address of the target's that is one of
// the input's, or any address of this machine when the input listens on
// all of them.  A name that does not resolve now reaches nothing.
bool ForwardReachesInput(const ForwardTarget& target, const SyslogListenUrl& input, int boundPort) noexcept;

} // namespace qelm::net
