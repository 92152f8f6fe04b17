/*
 * What the environment asks of the TCP listener, checked before anything
 * opens: where it listens (QELM_LISTEN), who may connect (QELM_ALLOW) and
 * whether it speaks TLS (QELM_TLS_CERT, QELM_TLS_KEY, QELM_TLS_CLIENT_CA).
 *
 *   PORT            127.0.0.1 and ::1 only
 *   ADDR:PORT       that address ([V6ADDR]:PORT for IPv6; a name is looked up)
 *   *:PORT          every interface
 *
 * A listener that reaches beyond loopback with neither an allow-list nor a
 * client CA would let anyone in: that plan is refused.  A loopback peer of
 * another local user is refused at accept unless QELM_ALLOW names loopback
 * or a client CA is set (tcp_listener.cpp).
 */
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

#include "platform/kernel/tcp_allow.h"

namespace qelm::kernel {

struct ListenAddr {
    sockaddr_storage ss;
    socklen_t len;
    bool optional;  // may be missing on this machine (::1 without IPv6)
};

struct ListenPlan {
    std::string where;              // QELM_LISTEN as given
    std::vector<ListenAddr> addrs;  // to bind
    bool firstOnly = false;         // bind the first that works, not all
    bool beyondLoopback = false;    // some address is not a loopback one
    bool allowAll = false;          // no allow-list: client certificates decide
    std::vector<AllowRange> allow;  // who may connect, unless allowAll
    bool allowGiven = false;        // allow is QELM_ALLOW's, not the loopback default
    std::string cert, key, clientCa;  // TLS when cert is set
};

enum class PlanResult { Off, Ok, Refused };

// Off when QELM_LISTEN is unset or empty; Refused with why (one line) when
// the settings are malformed or would open the listener to anyone.
PlanResult ListenPlanFromEnv(ListenPlan* plan, std::string* why);

// "127.0.0.1:7415", "[::1]:7415".
std::string ListenAddrText(const sockaddr* sa) noexcept;

} // namespace qelm::kernel
