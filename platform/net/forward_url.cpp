/*
 * Parsing of the forwarding URLs (see forward_url.h and docs/forwarding.md).
 */
#include "platform/net/forward_url.h"

#include <algorithm>
#include <vector>

#include "platform/kernel/tcp_connect.h"
#include "platform/kernel/tls_client.h"
#include "platform/net/syslog_message.h"

namespace qelm::net {

namespace {

// Takes decimal digits only: no sign, no space, no empty text. value is written only on success,
// so a caller's default survives a refusal.
bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& value) noexcept
{
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so the loop
    // below cannot overflow before v is compared with max.
    if (s.empty() || s.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > max)
        return false;
    value = v;
    return true;
}

// Refines the kernel's split of HOST:PORT into one-line messages for the user. t gets host and
// port only once every check has passed.
bool SplitHostPort(std::string_view hp, ForwardTarget& t, std::string& err)
{
    if (hp.find('@') != std::string_view::npos) {
        err = "a user name or password (USER@) has no place in a forwarding URL: tcp://HOST:PORT";
        return false;
    }
    kernel::HostPort split;
    const char* why = "";
    if (!kernel::SplitHostPort(hp, &split, &why)) {
        err = split.badPort ? "the port must be 1 to 65535" : why;
        return false;
    }
    if (split.port.empty()) {
        // A colon left in the host, with no port found and no opening bracket, is taken as an IPv6
        // address written bare, so the message tells how to write it.
        bool bare = hp[0] != '[' && split.host.find(':') != std::string::npos;
        err = bare ? "an IPv6 address goes in brackets: [ADDRESS]:PORT" : hp[0] == '[' ? "expected [ADDRESS]:PORT" : "no :PORT";
        return false;
    }
    // Catches a port made only of zeros, "0" as well as "000".
    if (split.port.find_first_not_of('0') == std::string::npos) {
        err = "the port must be 1 to 65535";
        return false;
    }
    t.host = std::move(split.host);
    t.port = std::move(split.port);
    return true;
}

/* A file named in an option: opened without blocking (a FIFO must not
 * hold the start), and only a regular file. */
bool Readable(const std::string& file, std::string_view what, std::string& err)
{
    kernel::TlsFile f;
    std::string why;
    if (f.open(file.c_str(), &why))
        return true;
    err.assign(what);
    // The wording hangs on the exact text TlsFile gives: if that text changes, this comparison
    // fails quietly and a directory is reported as a file that cannot be read.
    err += why == "is not a regular file" ? " file is not a regular file: " : " file cannot be read: ";
    err += file;
    return false;
}

// Each branch tests the key together with the schemes it applies to, so an option of another
// scheme falls through to the end: ca=FILE on a tcp URL is an unknown option, and so is an empty
// ca= on a tls one.
bool TakeOption(std::string_view key, std::string_view value, ForwardTarget& t, std::string& err)
{
    bool tls = t.scheme == Scheme::Tls;
    bool udp = t.scheme == Scheme::Udp;
    bool stream = t.scheme == Scheme::Tcp || tls;
    uint64_t n;
    if (key == "framing" && stream) {
        if (value != "lf" && value != "octet") {
            err = "framing must be lf or octet";
            return false;
        }
        t.lineFraming = value == "lf";
    } else if (key == "ca" && tls && !value.empty()) {
        t.caFile.assign(value);
    } else if (key == "cert" && tls && !value.empty()) {
        t.certFile.assign(value);
    } else if (key == "key" && tls && !value.empty()) {
        t.keyFile.assign(value);
    } else if (key == "facility") {
        t.facility = FacilityByName(value);
        if (t.facility < 0) {
            err = "unknown facility: ";
            err += value;
            return false;
        }
    } else if (key == "max" && udp) {
        if (!ParseUnsigned(value, kUdpMaxMost, n) || n < kUdpMaxLeast) {
            err = "max must be " + std::to_string(kUdpMaxLeast) + " to " + std::to_string(kUdpMaxMost) +
                  " bytes";
            return false;
        }
        t.maxDatagram = (unsigned)n;
    } else if (key == "spool" && udp) {
        // This branch must stay ahead of the general spool branch below, which would otherwise
        // accept the option for udp.
        err = "udp keeps no spool: it sends each message once and forgets it";
        return false;
    } else if (key == "memory" || key == "spool") {
        // Zero is refused for memory but allowed for spool, where it means that no spool is kept.
        if (!ParseSize(value, n) || (key == "memory" && n == 0)) {
            err.assign(key);
            err += " must be a size such as 16M or 1G";
            return false;
        }
        (key == "memory" ? t.memoryBound : t.spoolBound) = n;
    } else if (key == "retry") {
        if (!ParseUnsigned(value, 3600000, n) || n < 100) {
            err = "retry must be 100 to 3600000 milliseconds";
            return false;
        }
        t.retryMaxMs = (unsigned)n;
    } else if (key == "timeout" && t.scheme == Scheme::Relp) {
        if (!ParseUnsigned(value, 3600, n) || n == 0) {
            err = "timeout must be 1 to 3600 seconds";
            return false;
        }
        t.answerTimeoutS = (unsigned)n;
    } else {
        err = "unknown option: ";
        err += key;
        return false;
    }
    return true;
}

// Takes the items from left to right and stops at the first bad one. One '&' at the end is
// harmless, since the rest is then empty, but "a=1&&b=2" has an empty item in the middle and is
// refused as an option without a value.
bool TakeOptions(std::string_view query, ForwardTarget& t, std::string& err)
{
    std::vector<std::string_view> seen;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // The first '=' divides key from value, so a value such as a file name may hold more of
        // them. Nothing is percent-decoded.
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            err = "option without a value: ";
            err += item;
            return false;
        }
        std::string_view key = item.substr(0, eq);
        // Keys are compared before TakeOption sees them, so a repeat is refused even when both
        // values are the same.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            err = "option given twice: ";
            err += key;
            return false;
        }
        seen.push_back(key);
        if (!TakeOption(key, item.substr(eq + 1), t, err))
            return false;
    }
    return true;
}

// Runs after all options are taken, because cert and key may come in either order. Only tls sets
// these names; for the other schemes they are all empty and the check passes without opening a
// file.
bool CheckFiles(ForwardTarget& t, std::string& err)
{
    if (t.certFile.empty() != t.keyFile.empty()) {
        err = "cert and key go together";
        return false;
    }
    if (!t.caFile.empty() && !Readable(t.caFile, "ca", err))
        return false;
    if (!t.certFile.empty() &&
        (!Readable(t.certFile, "cert", err) || !Readable(t.keyFile, "key", err)))
        return false;
    if (t.caFile.empty() && t.certFile.empty())
        return true;
    /* What the files hold is checked now too: a CA file without a
     * certificate, or a key that is not the certificate's, is refused at
     * start rather than met at the first connect. */
    kernel::TlsClientFiles files;
    // Null stands for a file that was not named. The pointers borrow the strings in t, which must
    // not change before the check returns.
    files.ca = t.caFile.empty() ? nullptr : t.caFile.c_str();
    files.cert = t.certFile.empty() ? nullptr : t.certFile.c_str();
    files.key = t.keyFile.empty() ? nullptr : t.keyFile.c_str();
    char why[400];
    if (kernel::TlsClientFilesCheck(files, why, sizeof why))
        return true;
    err = why;
    return false;
}

/* The URL as it may be shown in one line: control bytes as \xNN. */
std::string Shown(std::string_view url)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (char c : url) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u == 0x7f) {
            s += "\\x";
            // The high four bits, then the low four: a newline, 0x0a, is shown as \x0a. Bytes from
            // 0x80 up are left as they are.
            s += hex[u >> 4];
            s += hex[u & 15];
        } else {
            s += c;
        }
    }
    return s;
}

} // namespace

// An optional last letter, in either case, gives a binary unit: "16M" is 16 times 1048576, or
// 16777216. A letter alone leaves no digits and is refused; bytes is then unchanged.
bool ParseSize(std::string_view s, uint64_t& bytes) noexcept
{
    uint64_t unit = 1;
    if (!s.empty()) {
        switch (s.back()) {
        case 'k': case 'K': unit = 1ull << 10; break;
        case 'm': case 'M': unit = 1ull << 20; break;
        case 'g': case 'G': unit = 1ull << 30; break;
        default: break;
        }
        if (unit != 1)
            s.remove_suffix(1);
    }
    uint64_t v;
    // The limit is divided by the unit, so every spelling has the same ceiling of 2^44 bytes and
    // the product below cannot overflow: with G the number may be at most 16384.
    if (!ParseUnsigned(s, (1ull << 44) / unit, v))
        return false;
    bytes = v * unit;
    return true;
}

// Every refusal leaves its reason in why and meets at the end, where the URL is put before it. t
// is reset first and filled step by step, so after a failure it may be half filled and must not be
// used.
bool ParseForwardUrl(std::string_view url, ForwardTarget& t, std::string& err)
{
    static constexpr struct {
        std::string_view prefix;
        Scheme scheme;
    } schemes[] = {{"tcp://", Scheme::Tcp}, {"tls://", Scheme::Tls}, {"relp://", Scheme::Relp},
                   {"udp://", Scheme::Udp}};

    t = ForwardTarget();
    t.url.assign(url);
    std::string_view rest;
    bool known = false;
    for (const auto& s : schemes) {
        if (url.substr(0, s.prefix.size()) == s.prefix) {
            t.scheme = s.scheme;
            rest = url.substr(s.prefix.size());
            known = true;
        }
    }
    std::string why;
    bool control = std::any_of(url.begin(), url.end(),
                               [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
    if (control) {
        why = "a control character (shown as \\xNN) has no place in a URL";
    } else if (!known) {
        why = "the URL must start with tcp://, tls://, relp:// or udp://";
    } else {
        size_t q = rest.find('?');
        std::string_view hp = rest.substr(0, q);
        if (!hp.empty() && hp.back() == '/')
            hp.remove_suffix(1);
        // The order matters: TakeOptions needs the scheme set above, and CheckFiles needs the
        // names the options gave. The first step to fail stops the rest, so why holds its reason
        // alone.
        if (SplitHostPort(hp, t, why) &&
            (q == std::string_view::npos || TakeOptions(rest.substr(q + 1), t, why)) &&
            CheckFiles(t, why)) {
            if (t.scheme == Scheme::Udp)
                t.spoolBound = 0; /* a datagram is sent once: nothing waits for a receiver */
            return true;
        }
    }
    err = "cannot forward to ";
    err += Shown(url);
    err += ": ";
    err += why;
    return false;
}

} // namespace qelm::net
