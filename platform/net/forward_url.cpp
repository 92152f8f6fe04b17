/*
 * Parsing of the forwarding URLs (see forward_url.h and docs/forwarding.md).
 */
#include "platform/net/forward_url.h"

#include <unistd.h>

#include "platform/net/syslog_message.h"

namespace qelm::net {

namespace {

bool ParseUnsigned(std::string_view s, uint64_t max, uint64_t& value) noexcept
{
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

bool SplitHostPort(std::string_view hp, ForwardTarget& t, std::string& err)
{
    std::string_view host, port;
    if (!hp.empty() && hp[0] == '[') {
        size_t close = hp.find(']');
        if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
            err = "expected [ADDRESS]:PORT";
            return false;
        }
        host = hp.substr(1, close - 1);
        port = hp.substr(close + 2);
    } else {
        size_t colon = hp.rfind(':');
        if (colon == std::string_view::npos) {
            err = "no :PORT";
            return false;
        }
        host = hp.substr(0, colon);
        port = hp.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            err = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
            return false;
        }
    }
    uint64_t p;
    if (host.empty()) {
        err = "no host";
        return false;
    }
    if (!ParseUnsigned(port, 65535, p) || p == 0) {
        err = "the port must be 1 to 65535";
        return false;
    }
    t.host.assign(host);
    t.port.assign(port);
    return true;
}

bool Readable(const std::string& file, std::string_view what, std::string& err)
{
    if (access(file.c_str(), R_OK) == 0)
        return true;
    err.assign(what);
    err += " file cannot be read: ";
    err += file;
    return false;
}

bool TakeOption(std::string_view key, std::string_view value, ForwardTarget& t, std::string& err)
{
    bool tls = t.scheme == Scheme::Tls;
    bool stream = t.scheme != Scheme::Relp;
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
    } else if (key == "memory" || key == "spool") {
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
    } else if (key == "timeout" && !stream) {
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

bool TakeOptions(std::string_view query, ForwardTarget& t, std::string& err)
{
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            err = "option without a value: ";
            err += item;
            return false;
        }
        if (!TakeOption(item.substr(0, eq), item.substr(eq + 1), t, err))
            return false;
    }
    return true;
}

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
    return true;
}

} // namespace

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
    if (!ParseUnsigned(s, (1ull << 44) / unit, v))
        return false;
    bytes = v * unit;
    return true;
}

bool ParseForwardUrl(std::string_view url, ForwardTarget& t, std::string& err)
{
    static constexpr struct {
        std::string_view prefix;
        Scheme scheme;
    } schemes[] = {{"tcp://", Scheme::Tcp}, {"tls://", Scheme::Tls}, {"relp://", Scheme::Relp}};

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
    if (!known) {
        why = "the URL must start with tcp://, tls:// or relp://";
    } else {
        size_t q = rest.find('?');
        std::string_view hp = rest.substr(0, q);
        if (!hp.empty() && hp.back() == '/')
            hp.remove_suffix(1);
        if (SplitHostPort(hp, t, why) &&
            (q == std::string_view::npos || TakeOptions(rest.substr(q + 1), t, why)) &&
            CheckFiles(t, why))
            return true;
    }
    err = "cannot forward to ";
    err.append(url);
    err += ": ";
    err += why;
    return false;
}

} // namespace qelm::net
