/*
 * The one TCP connect of the platform: a client stream to a remote logger
 * (streams_connect.cpp) and forwarding to a syslog receiver
 * (net/tcp_socket.cpp) both open their connections here, bounded by a
 * deadline; each sets its own socket options afterwards.
 */
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qelm::kernel {

// The milliseconds left until deadline, for poll: 0 once it has passed.
inline int LeftMs(std::chrono::steady_clock::time_point deadline) noexcept {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What stood in the way of a connect that failed.
enum class TcpFailure { None, Name, Refused, NoAnswer, Other };

// The one reading of HOST[:PORT] for the listener (QELM_LISTEN), remote
// stream names and forwarding URLs: "HOST", "HOST:PORT", "[V6]" or
// "[V6]:PORT".  Without brackets, more than one colon is an IPv6 address
// without a port.  PORT, when there, is decimal, at most 65535 (0 too: a
// listener may ask the system to choose); port is empty when absent.
// False with why (a phrase) when the text is none of these; badPort tells
// a caller with words of its own for the port's range.
struct HostPort {
    std::string host;      // brackets removed
    std::string port;
    bool badPort = false;  // refused for the port alone
};
bool SplitHostPort(std::string_view text, HostPort* out, const char** why) noexcept;

// Resolves host and connects to the first of its addresses that answers
// before deadline.  The socket is close-on-exec and blocking; -1 when none
// answered, with the reason in why and its kind in failure (when given).
// An interruptFd (>= 0) that becomes readable ends the wait at once
// ("stopped"): the exit's way to a sender inside a connect.
int TcpConnect(const char* host, const char* port, std::chrono::steady_clock::time_point deadline,
               char* why, unsigned size, int interruptFd = -1, TcpFailure* failure = nullptr) noexcept;

} // namespace qelm::kernel
