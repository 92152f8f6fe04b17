/*
 * Who may connect to the TCP listener: QELM_ALLOW's comma-separated
 * addresses and CIDR ranges, IPv4 and IPv6.  A peer on a dual-stack socket
 * (::ffff:a.b.c.d) is matched as the IPv4 address it is: by IPv4 entries
 * only, never by an IPv6 range such as ::/0.  A range with bits set beyond
 * its prefix (10.1.2.3/8) is refused.
 */
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace qelm::kernel {

// An address as 16 bytes: IPv4 in its mapped IPv6 form, so that one
// comparison serves both families.
struct PeerAddr {
    uint8_t b[16] = {};
    bool operator==(const PeerAddr& o) const noexcept;
};

struct AllowRange {
    PeerAddr net;
    unsigned bits;  // prefix length in the 128-bit form
};

// The peer of sa; false for a family that is neither.
bool PeerAddrOf(const sockaddr* sa, PeerAddr* out) noexcept;
bool PeerIsLoopback(const PeerAddr& a) noexcept;
// The address as text: dotted for IPv4 (mapped ones too), else IPv6's form.
std::string PeerAddrText(const PeerAddr& a);

// Parses "ADDR[/BITS],..." into ranges; false with why filled on the first
// entry that is not one (an empty list is not one either).
bool AllowParse(const char* text, std::vector<AllowRange>* out, std::string* why);
bool AllowMatch(const std::vector<AllowRange>& ranges, const PeerAddr& a) noexcept;
// True when an entry that lies wholly inside loopback (127.0.0.1,
// 127.0.0.0/8, ::1) matches a: the list names loopback on purpose, so
// another local user's peer is let in (see tcp_listener.cpp).
bool AllowNamesLoopback(const std::vector<AllowRange>& ranges, const PeerAddr& a) noexcept;
// 127.0.0.0/8 and ::1: who may connect when nobody said.
std::vector<AllowRange> AllowLoopback();

} // namespace qelm::kernel
