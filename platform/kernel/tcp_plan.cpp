/*
 * Reading the listener's settings into a plan.  Only the text is checked
 * here; the TLS files are read when the listener's context is made
 * (tls_server.cpp), and ListenCheckSettings does both for the program's
 * start-up.
 */
#include "platform/kernel/tcp_plan.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "platform/kernel/env_value.h"
#include "platform/kernel/tcp_connect.h"

namespace qelm::kernel {

namespace {

// The length cap comes before atoi, so at most five digits are converted and the value cannot
// overflow: "99999" is converted and fails the 65535 test, while "100000" is never converted.
// Because strspn must cover the whole string, signs and spaces are refused; "0" passes.
bool IsPort(const char* s) noexcept {
    size_t n = strlen(s);
    return n > 0 && n <= 5 && strspn(s, "0123456789") == n && atoi(s) <= 65535;
}

// addr must be a literal of the given family, since inet_pton's result is not looked at. The
// zeroed start leaves the IPv6 scope and flow fields at 0.
ListenAddr Numeric(int family, const char* addr, int port, bool optional) noexcept {
    ListenAddr a{};
    a.optional = optional;
    if (family == AF_INET) {
        auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &s->sin_addr);
        a.len = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr, &s->sin6_addr);
        a.len = sizeof *s;
    }
    return a;
}

// The addresses to bind; false when QELM_LISTEN is not one of the forms.
bool Addresses(const char* where, ListenPlan* plan) {
    // Tried before the split, so a bare "7415" means loopback. firstOnly stays false here: both
    // families are to be bound, and only ::1 may be missing.
    if (IsPort(where)) {
        int port = atoi(where);
        plan->addrs = {Numeric(AF_INET, "127.0.0.1", port, false), Numeric(AF_INET6, "::1", port, true)};
        return true;
    }
    HostPort hp;
    const char* why = "";
    if (!SplitHostPort(where, &hp, &why) || hp.port.empty()) return false;
    const char* host = hp.host.c_str();
    const char* port = hp.port.c_str();
    plan->firstOnly = true;
    if (strcmp(host, "*") == 0) {
        int p = atoi(port);
        plan->addrs = {Numeric(AF_INET6, "::", p, true), Numeric(AF_INET, "0.0.0.0", p, false)};
        return true;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes a service name such as "http" fail instead of being looked up; the
    // SOCK_STREAM hint keeps an address from coming back once per socket type.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (getaddrinfo(host, port, &hints, &res) != 0) return false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        ListenAddr la{};
        memcpy(&la.ss, a->ai_addr, a->ai_addrlen);
        la.len = a->ai_addrlen;
        plan->addrs.push_back(la);
    }
    freeaddrinfo(res);
    return !plan->addrs.empty();
}

} // namespace

// Any family but AF_INET is read as IPv6, so sa must point to one of the two. The brackets keep
// the port's colon apart from those of the address.
std::string ListenAddrText(const sockaddr* sa) noexcept {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
        port = ntohs(s->sin_port);
        return std::string(text) + ":" + std::to_string(port);
    }
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
    port = ntohs(s->sin6_port);
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

// The addresses come first because the last step, choosing who may connect, depends on
// beyondLoopback. After Refused the plan may be partly filled.
PlanResult ListenPlanFromEnv(ListenPlan* plan, std::string* why) {
    *plan = ListenPlan{};
    const char* where = EnvValue("QELM_LISTEN");
    if (!where) return PlanResult::Off;
    plan->where = where;
    if (!Addresses(where, plan)) {
        *why = "QELM_LISTEN=" + plan->where + " is not PORT, ADDR:PORT, [V6ADDR]:PORT or *:PORT";
        return PlanResult::Refused;
    }
    for (const ListenAddr& a : plan->addrs) {
        PeerAddr p;
        PeerAddrOf(reinterpret_cast<const sockaddr*>(&a.ss), &p);
        if (!PeerIsLoopback(p)) plan->beyondLoopback = true;
    }
    const char* cert = EnvValue("QELM_TLS_CERT");
    const char* key = EnvValue("QELM_TLS_KEY");
    const char* ca = EnvValue("QELM_TLS_CLIENT_CA");
    // Each ! turns a pointer into a bool, so the two differ exactly when one setting is present
    // without the other.
    if (!cert != !key) {
        *why = "QELM_TLS_CERT and QELM_TLS_KEY go together: set both or neither";
        return PlanResult::Refused;
    }
    if (ca && !cert) {
        *why = "QELM_TLS_CLIENT_CA needs QELM_TLS_CERT and QELM_TLS_KEY";
        return PlanResult::Refused;
    }
    plan->cert = cert ? cert : "";
    plan->key = key ? key : "";
    plan->clientCa = ca ? ca : "";
    // An explicit list comes before the client CA: with both set, allowAll stays false and the
    // list still applies.
    if (const char* allow = EnvValue("QELM_ALLOW")) {
        if (!AllowParse(allow, &plan->allow, why)) return PlanResult::Refused;
        plan->allowGiven = true;
    } else if (!plan->beyondLoopback) {
        plan->allow = AllowLoopback();
    } else if (ca) {
        plan->allowAll = true;
    } else {
        *why = "refusing to listen on QELM_LISTEN=" + plan->where +
               " beyond loopback for anyone: set QELM_ALLOW or QELM_TLS_CLIENT_CA";
        return PlanResult::Refused;
    }
    return PlanResult::Ok;
}

} // namespace qelm::kernel
