/*
 * The RFC 5424 message builder and the two stream framings.  The text goes
 * out as MSG-ANY (no BOM): records carry code page 437 bytes, not UTF-8, and
 * a receiver must not be told otherwise.
 */
#include "platform/net/syslog_message.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <cstdio>

namespace qelm::net {

namespace {

// Builds RFC 5424 messages and wraps finished ones in stream frames; the Append functions add to
// the caller's string and never clear it. A record can wait in packed form: EncodePending flattens
// its fields, and AppendPendingMessage unpacks them and ends in AppendSyslogMessage, the same
// builder a direct call uses. Records and drop notices share AppendHeader, so both start alike.
// Framing comes last, since octet counting needs the finished length. The only state kept between
// calls is per thread, so no locking is needed.
constexpr size_t kAppNameMax = 48;

/* The date and time to the second, and the offset, are the same for every
 * message of one second: formatted once per second and thread. */
struct TimestampCache {
    int64_t seconds = -1;
    int32_t offset = 0;
    char date[24] = {};   // "2026-12-25T10:30:34."
    size_t dateLength = 0;
    char zone[16] = {};   // "+00:00" (room for what the compiler thinks %02d may print)
};

void AppendTimestamp(int64_t seconds, int32_t micros, int32_t offset, std::string& out)
{
    static thread_local TimestampCache cache;
    if (cache.seconds != seconds || cache.offset != offset) {
        time_t local = (time_t)(seconds + offset);
        struct tm tm;
        gmtime_r(&local, &tm);
        int off = offset < 0 ? -offset : offset;
        cache.dateLength = (size_t)snprintf(cache.date, sizeof cache.date,
                                            "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                            tm.tm_sec);
        /* A zone is less than a day from UTC: the hours take two digits. */
        snprintf(cache.zone, sizeof cache.zone, "%c%02d:%02d", offset < 0 ? '-' : '+',
                 (off / 3600) % 100, (off / 60) % 60);
        cache.seconds = seconds;
        cache.offset = offset;
    }
    char us[8];
    for (int i = 5; i >= 0; i--, micros /= 10)
        us[i] = (char)('0' + micros % 10);
    out.append(cache.date, cache.dateLength);
    out.append(us, 6);
    out.append(cache.zone, 6);
}

// An RFC 5424 header field: printable US-ASCII (33..126), "-" when empty.
void AppendPrintable(std::string_view s, size_t max, std::string& out)
{
    if (s.empty()) {
        out += '-';
        return;
    }
    // Bytes are replaced one for one, so the cut at max also bounds the output. A two-byte UTF-8
    // letter becomes two underscores.
    size_t n = s.size() < max ? s.size() : max;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        out += (c >= 33 && c <= 126) ? (char)c : '_';
    }
}

// PARAM-VALUE: '"', '\' and ']' are escaped with a backslash (RFC 5424 6.3.3).
void AppendParamValue(std::string_view s, std::string& out)
{
    for (char c : s) {
        if (c == '"' || c == '\\' || c == ']')
            out += '\\';
        out += c;
    }
}

void AppendNumber(uint64_t v, std::string& out)
{
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room. It writes no
    // terminator, hence the length taken from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, (size_t)(r.ptr - buf));
}

void AppendPri(int facility, int severity, std::string& out)
{
    out += '<';
    AppendNumber((uint64_t)(facility * 8 + severity), out);
    out += ">1 ";
}

void AppendHeader(int facility, int severity, int64_t seconds, int32_t micros, int32_t offset,
                  std::string_view hostname, std::string_view appName, unsigned processId,
                  std::string& out)
{
    AppendPri(facility, severity, out);
    AppendTimestamp(seconds, micros, offset, out);
    out += ' ';
    AppendPrintable(hostname, 255, out);
    out += ' ';
    AppendPrintable(appName, kAppNameMax, out);
    out += ' ';
    AppendNumber(processId, out);
    out += " - ";
}

} // namespace

SyslogClock SyslogNow() noexcept
{
    /* The offset is looked up once per second and thread. */
    static thread_local int64_t lastSecond = -1;
    static thread_local int32_t lastOffset = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != lastSecond) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        lastSecond = ts.tv_sec;
        lastOffset = (int32_t)tm.tm_gmtoff;
    }
    SyslogClock c;
    c.seconds = ts.tv_sec;
    // Integer division cuts off the rest, keeping the value within 0..999999, the six digits
    // AppendTimestamp prints.
    c.micros = (int32_t)(ts.tv_nsec / 1000);
    c.utcOffset = lastOffset;
    return c;
}

namespace {

// An SD-NAME (an SD-ID or a PARAM-NAME): 1 to 32 printable US-ASCII
// characters but '=', ']', '"' and space.  Its length, 0 when there is none.
size_t SdNameAt(std::string_view s, size_t i)
{
    size_t n = 0;
    for (; i + n < s.size() && n <= 32; n++) {
        unsigned char c = (unsigned char)s[i + n];
        if (c < 33 || c > 126 || c == '=' || c == ']' || c == '"')
            break;
    }
    return n <= 32 ? n : 0;
}

// Structured data as a receiver may read it: what came in, each element
// [SD-ID *(SP PARAM-NAME="VALUE")], with a ']' a value held unescaped
// escaped now.  The input takes looser elements than a strict receiver
// does ("[]", "[id a]", "[id a=b]"): false, nothing appended, for those.
bool AppendValidSd(std::string_view sd, std::string& out)
{
    std::string valid;
    size_t i = 0;
    while (i < sd.size()) {
        if (sd[i++] != '[')
            return false;
        size_t n = SdNameAt(sd, i);
        if (n == 0)
            return false;
        valid += '[';
        valid.append(sd, i, n);
        i += n;
        while (i < sd.size() && sd[i] == ' ') {
            n = SdNameAt(sd, ++i);
            if (n == 0 || i + n + 1 >= sd.size() || sd[i + n] != '=' || sd[i + n + 1] != '"')
                return false;
            valid += ' ';
            valid.append(sd, i, n + 2);
            for (i += n + 2; i < sd.size() && sd[i] != '"'; i++) {
                if (sd[i] == '\\' && i + 1 < sd.size()) {
                    valid.append(sd, i++, 2);
                    continue;
                }
                if (sd[i] == ']')
                    valid += '\\';
                valid += sd[i];
            }
            if (i++ >= sd.size())
                return false;
            valid += '"';
        }
        if (i >= sd.size() || sd[i++] != ']')
            return false;
        valid += ']';
    }
    out += valid;
    return !valid.empty();
}

// A message passed on keeps the header it came with; only what a header
// field may not hold is made so (RFC 5424 6: printable US-ASCII, bounded).
// Structured data a strict receiver would refuse goes as "-", its bytes
// at the front of MSG, so that nothing of it is lost.
void AppendRelayed(const SyslogFields& f, std::string& out)
{
    const SyslogRelay& r = *f.relay;
    AppendPri(r.facility, f.severity, out);
    if (r.hasTime)
        AppendTimestamp(f.seconds, f.micros, f.utcOffset, out);
    else
        out += '-';
    out += ' ';
    AppendPrintable(r.hostname.empty() ? f.hostname : r.hostname, 255, out);
    out += ' ';
    AppendPrintable(r.appName, kAppNameMax, out);
    out += ' ';
    AppendPrintable(r.procId, 128, out);
    out += ' ';
    AppendPrintable(r.msgId, 32, out);
    out += ' ';
    bool sdInText = !r.structuredData.empty() && !AppendValidSd(r.structuredData, out);
    if (r.structuredData.empty() || sdInText)
        out += '-';
    if (!f.text.empty() || r.bom || sdInText) {
        out += ' ';
        if (r.bom)
            out += "\xEF\xBB\xBF";
        if (sdInText) {
            out += r.structuredData;
            if (!f.text.empty())
                out += ' ';
        }
        out += f.text;
    }
}

} // namespace

void AppendSyslogMessage(const SyslogFields& f, std::string& out)
{
    if (f.relay != nullptr) {
        AppendRelayed(f, out);
        return;
    }
    AppendHeader(f.facility, f.severity, f.seconds, f.micros, f.utcOffset, f.hostname, f.userName,
                 f.processId, out);
    out += '[';
    out += kSdId;
    out += " user=\"";
    AppendParamValue(f.userName, out);
    out += "\" tid=\"";
    AppendNumber(f.threadId, out);
    out += "\" slot=\"";
    AppendNumber(f.slot, out);
    out += "\"]";
    if (!f.text.empty()) {
        out += ' ';
        out += f.text;
    }
}

namespace {

// Copied as raw memory in native byte order and layout, so it is meant for this program's own
// memory, not for the wire. Severity is not kept either.
struct PendingHeader {
    int64_t seconds;
    int32_t micros;
    int32_t utcOffset;
    uint32_t processId;
    uint32_t threadId;
    uint32_t slot;
    uint32_t nameLength;
};

// A relayed record's header fields follow its PendingHeader, before the
// name: their lengths here, then their bytes in this order.
struct PendingRelay {
    uint8_t facility;
    uint8_t flags;                 // kRelayHasTime, kRelayBom
    uint16_t hostLength;
    uint16_t appLength;
    uint16_t procLength;
    uint16_t msgIdLength;
    uint16_t unused;
    uint32_t sdLength;
};

constexpr uint32_t kPendingRelay = 1u << 20; // in PendingHeader.slot: a PendingRelay follows
constexpr uint8_t kRelayHasTime = 1;
constexpr uint8_t kRelayBom = 2;

// A field's bytes as the pending record keeps them: at most what the
// message may carry of it (RFC 5424's bounds), so the lengths fit.
std::string_view Bounded(std::string_view s, size_t max)
{
    return s.substr(0, s.size() < max ? s.size() : max);
}

} // namespace

// The slot is 16 bits: the severity rides above it, plus one, so that a
// pending record written without one (0 there) reads as info.
void EncodePending(const SyslogFields& f, std::string& out)
{
    PendingHeader h = {f.seconds, f.micros, f.utcOffset, f.processId, f.threadId,
                       (f.slot & 0xFFFFu) | (uint32_t)((f.severity & 7) + 1) << 16, (uint32_t)f.userName.size()};
    if (f.relay == nullptr) {
        out.reserve(out.size() + sizeof h + f.userName.size() + f.text.size());
        out.append((const char*)&h, sizeof h);
        out += f.userName;
        out += f.text;
        return;
    }
    const SyslogRelay& r = *f.relay;
    std::string_view host = Bounded(r.hostname, 255), app = Bounded(r.appName, 48),
                     proc = Bounded(r.procId, 128), msgId = Bounded(r.msgId, 32);
    PendingRelay x = {(uint8_t)(r.facility & 31),
                      (uint8_t)((r.hasTime ? kRelayHasTime : 0) | (r.bom ? kRelayBom : 0)),
                      (uint16_t)host.size(), (uint16_t)app.size(), (uint16_t)proc.size(),
                      (uint16_t)msgId.size(), 0, (uint32_t)r.structuredData.size()};
    h.slot |= kPendingRelay;
    out.reserve(out.size() + sizeof h + sizeof x + host.size() + app.size() + proc.size() +
                msgId.size() + r.structuredData.size() + f.userName.size() + f.text.size());
    out.append((const char*)&h, sizeof h);
    out.append((const char*)&x, sizeof x);
    for (std::string_view part : {host, app, proc, msgId, r.structuredData, f.userName, f.text})
        out += part;
}

bool AppendPendingMessage(std::string_view pending, int facility, std::string_view hostname,
                          std::string& out)
{
    PendingHeader h;
    if (pending.size() < sizeof h)
        return false;
    memcpy(&h, pending.data(), sizeof h);
    pending.remove_prefix(sizeof h);
    SyslogRelay relay;
    PendingRelay x = {};
    if ((h.slot & kPendingRelay) != 0) {
        if (pending.size() < sizeof x)
            return false;
        memcpy(&x, pending.data(), sizeof x);
        pending.remove_prefix(sizeof x);
        uint64_t fields = (uint64_t)x.hostLength + x.appLength + x.procLength + x.msgIdLength + x.sdLength;
        if (fields > pending.size())
            return false;
        std::string_view* parts[] = {&relay.hostname, &relay.appName, &relay.procId, &relay.msgId,
                                     &relay.structuredData};
        const uint32_t lengths[] = {x.hostLength, x.appLength, x.procLength, x.msgIdLength, x.sdLength};
        for (size_t i = 0; i < 5; i++) {
            *parts[i] = pending.substr(0, lengths[i]);
            pending.remove_prefix(lengths[i]);
        }
        relay.facility = x.facility;
        relay.hasTime = (x.flags & kRelayHasTime) != 0;
        relay.bom = (x.flags & kRelayBom) != 0;
    }
    if (h.nameLength > pending.size())
        return false;
    SyslogFields f;
    f.facility = facility;
    f.seconds = h.seconds;
    f.micros = h.micros;
    f.utcOffset = h.utcOffset;
    f.hostname = hostname;
    f.processId = h.processId;
    f.threadId = h.threadId;
    f.slot = h.slot & 0xFFFFu;
    f.severity = ((h.slot >> 16) & 15) != 0 ? (int)(((h.slot >> 16) & 15) - 1) & 7 : kSeverityInfo;
    f.userName = pending.substr(0, h.nameLength);
    f.text = pending.substr(h.nameLength);
    if ((h.slot & kPendingRelay) != 0)
        f.relay = &relay;
    out.reserve(out.size() + 96 + hostname.size() + 2 * f.userName.size() + f.text.size() +
                relay.structuredData.size());
    AppendSyslogMessage(f, out);
    return true;
}

void AppendDropNotice(int facility, int64_t seconds, int32_t micros, int32_t utcOffset,
                      std::string_view hostname, unsigned processId, uint64_t dropped,
                      std::string& out)
{
    // No client stands behind a notice, so APP-NAME is the fixed "qelm", and the warning severity
    // sets it apart from info records.
    AppendHeader(facility, kSeverityWarning, seconds, micros, utcOffset, hostname, "qelm",
                 processId, out);
    char body[128];
    int n = snprintf(body, sizeof body,
                     "[%.*s dropped=\"%llu\"] %llu messages were dropped: the receiver was away "
                     "and both queue bounds were full",
                     (int)kSdId.size(), kSdId.data(), (unsigned long long)dropped,
                     (unsigned long long)dropped);
    out.append(body, (size_t)n);
}

int FacilityByName(std::string_view name) noexcept
{
    // The position is the facility number, so the order must not change: "local0" is at index 16.
    // The match is exact, so "LOCAL0" yields -1.
    static constexpr std::string_view names[] = {
        "kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
        "uucp", "cron", "authpriv", "ftp", "ntp", "audit", "alert", "clock",
        "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
    for (int i = 0; i < (int)(sizeof names / sizeof names[0]); i++)
        if (names[i] == name)
            return i;
    return -1;
}

void AppendOctetCounted(std::string_view msg, std::string& out)
{
    // The length counts the message's bytes only, not the number or the space: "hello" becomes "5
    // hello".
    AppendNumber(msg.size(), out);
    out += ' ';
    out += msg;
}

void AppendLineFramed(std::string_view msg, std::string& out)
{
    // Escaping leaves the final LF as the only one in the frame: "a", LF, "b" goes out as "a#012b"
    // and LF. A literal "#012" in the text passes unchanged, so the receiver cannot tell the two
    // apart.
    for (char c : msg) {
        if (c == '\r')
            out += "#015";
        else if (c == '\n')
            out += "#012";
        else
            out += c;
    }
    out += '\n';
}

void AppendFrames(const std::string* msgs, size_t n, bool lineFraming, std::string& out)
{
    for (size_t i = 0; i < n; i++) {
        if (lineFraming)
            AppendLineFramed(msgs[i], out);
        else
            AppendOctetCounted(msgs[i], out);
    }
}

} // namespace qelm::net
