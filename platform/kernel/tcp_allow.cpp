/*
 * The allow-list's parsing and matching.  Ranges are kept in the 128-bit
 * form: an IPv4 /N is the mapped prefix ::ffff:0:0/96 plus N bits.  An
 * IPv4 peer (mapped) matches IPv4 ranges only: "::/0" is every IPv6 peer,
 * not every peer.
 */
#include "platform/kernel/tcp_allow.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

namespace qelm::kernel {

namespace {

void Mapped(const in_addr& v4, PeerAddr* out) noexcept {
    memset(out->b, 0, sizeof out->b);
    out->b[10] = out->b[11] = 0xff;
    memcpy(out->b + 12, &v4, 4);
}

const PeerAddr kMappedNet = [] {
    PeerAddr m;
    m.b[10] = m.b[11] = 0xff;
    return m;
}();

bool InPrefix(const PeerAddr& a, const PeerAddr& net, unsigned bits) noexcept {
    unsigned whole = bits / 8, rest = bits % 8;
    if (memcmp(a.b, net.b, whole) != 0) return false;
    // Returning here also keeps a 128-bit prefix from reading b[16], one past the end.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (a.b[whole] & mask) == (net.b[whole] & mask);
}

// One entry: an address, optionally "/BITS".
bool ParseOne(const std::string& entry, AllowRange* r, bool* hostBits) noexcept {
    size_t slash = entry.find('/');
    std::string addr = entry.substr(0, slash);
    in_addr v4;
    in6_addr v6;
    unsigned max, offset;
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
        Mapped(v4, &r->net);
        // The offset turns an IPv4 prefix length into the 128-bit form: /8 is stored as 104, and
        // no suffix at all as 128.
        max = 32, offset = 96;
    } else if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        memcpy(r->net.b, &v6, 16);
        max = 128, offset = 0;
    } else {
        return false;
    }
    unsigned bits = max;
    if (slash != std::string::npos) {
        std::string n = entry.substr(slash + 1);
        // Digits only, so a sign or a space is refused, and at most three of them, so atoi cannot
        // overflow.
        if (n.empty() || n.size() > 3 || strspn(n.c_str(), "0123456789") != n.size()) return false;
        bits = static_cast<unsigned>(atoi(n.c_str()));
        if (bits > max) return false;
    }
    r->bits = bits + offset;
    // Bits set beyond the prefix are a typing mistake more often than not
    // ("127.0.0.2/0" would be everyone): refused rather than guessed.
    PeerAddr host = r->net;
    for (unsigned i = r->bits; i < 128; ++i) host.b[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
    if (!(host == r->net)) {
        *hostBits = true;
        return false;
    }
    return true;
}

// A blank entry comes back empty, which AllowParse refuses; "a,,b" and a trailing comma therefore
// fail the whole list.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

bool PeerAddr::operator==(const PeerAddr& o) const noexcept { return memcmp(b, o.b, sizeof b) == 0; }

bool PeerAddrOf(const sockaddr* sa, PeerAddr* out) noexcept {
    if (sa->sa_family == AF_INET) {
        Mapped(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(out->b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

std::string PeerAddrText(const PeerAddr& a) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN];
    if (memcmp(a.b, mapped, sizeof mapped) == 0)
        inet_ntop(AF_INET, a.b + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, a.b, text, sizeof text);
    return text;
}

bool PeerIsLoopback(const PeerAddr& a) noexcept {
    static const std::vector<AllowRange> loopback = AllowLoopback();
    return AllowMatch(loopback, a);
}

// On failure out still holds the ranges parsed before the bad entry, so callers must go by the
// return value. A null text counts as an empty list and fails.
bool AllowParse(const char* text, std::vector<AllowRange>* out, std::string* why) {
    out->clear();
    std::string all = text ? text : "";
    size_t at = 0;
    for (;;) {
        size_t comma = all.find(',', at);
        std::string entry = Trim(all.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        AllowRange r;
        bool hostBits = false;
        if (entry.empty() || !ParseOne(entry, &r, &hostBits)) {
            *why = "QELM_ALLOW: \"" + entry + "\" is not an address or an ADDR/BITS range" +
                   (hostBits ? " (it has bits set beyond the prefix)" : "");
            return false;
        }
        out->push_back(r);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

bool AllowMatch(const std::vector<AllowRange>& ranges, const PeerAddr& a) noexcept {
    bool v4 = InPrefix(a, kMappedNet, 96);
    for (const AllowRange& r : ranges)
        if ((r.bits >= 96 || !v4) && InPrefix(a, r.net, r.bits)) return true;
    return false;
}

bool AllowNamesLoopback(const std::vector<AllowRange>& ranges, const PeerAddr& a) noexcept {
    static const std::vector<AllowRange> loopback = AllowLoopback();
    for (const AllowRange& r : ranges)
        if (InPrefix(a, r.net, r.bits) && AllowMatch(loopback, r.net) &&
            r.bits >= (InPrefix(r.net, kMappedNet, 96) ? 104u : 128u))
            return true;
    return false;
}

std::vector<AllowRange> AllowLoopback() {
    std::vector<AllowRange> r;
    std::string why;
    AllowParse("127.0.0.0/8,::1", &r, &why);
    return r;
}

} // namespace qelm::kernel
