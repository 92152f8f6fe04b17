/*
 * Telling the service manager how the service is doing: the readiness
 * protocol's datagrams ("READY=1", "STATUS=...", "STOPPING=1",
 * "WATCHDOG=1"), sent to the AF_UNIX datagram socket that NOTIFY_SOCKET
 * names (a path, or "@name" in the abstract namespace).
 */
#pragma once

namespace qelm::kernel {

// Sends state (assignments separated by line feeds) as one datagram; false
// when NOTIFY_SOCKET is unset or the send fails.
bool ServiceNotify(const char* state) noexcept;

// The watchdog's interval in microseconds from WATCHDOG_USEC, 0 when there
// is none or it is meant for another process (WATCHDOG_PID).
unsigned long long ServiceWatchdogUsec() noexcept;

} // namespace qelm::kernel
