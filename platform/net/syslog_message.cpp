/*
 * The RFC 5424 message builder and the two stream framings.  The text goes
 * out as MSG-ANY (no BOM): records carry code page 437 bytes, not UTF-8, and
 * a receiver must not be told otherwise.
 */
#include "platform/net/syslog_message.h"

#include <ctime>
#include <cstdio>

namespace qelm::net {

namespace {

constexpr size_t kAppNameMax = 48;

void AppendTimestamp(int64_t seconds, int32_t micros, int32_t offset, std::string& out)
{
    time_t local = (time_t)(seconds + offset);
    struct tm tm;
    gmtime_r(&local, &tm);
    int off = offset < 0 ? -offset : offset;
    char buf[48];
    int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d%c%02d:%02d",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, (int)micros, offset < 0 ? '-' : '+', off / 3600,
                     (off / 60) % 60);
    out.append(buf, (size_t)n);
}

// An RFC 5424 header field: printable US-ASCII (33..126), "-" when empty.
void AppendPrintable(std::string_view s, size_t max, std::string& out)
{
    if (s.empty()) {
        out += '-';
        return;
    }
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

void AppendHeader(int facility, int severity, int64_t seconds, int32_t micros, int32_t offset,
                  std::string_view hostname, std::string_view appName, unsigned processId,
                  std::string& out)
{
    char pri[32];
    int n = snprintf(pri, sizeof pri, "<%d>1 ", facility * 8 + severity);
    out.append(pri, (size_t)n);
    AppendTimestamp(seconds, micros, offset, out);
    out += ' ';
    AppendPrintable(hostname, 255, out);
    out += ' ';
    AppendPrintable(appName, kAppNameMax, out);
    n = snprintf(pri, sizeof pri, " %u - ", processId);
    out.append(pri, (size_t)n);
}

} // namespace

SyslogClock SyslogNow() noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    SyslogClock c;
    c.seconds = ts.tv_sec;
    c.micros = (int32_t)(ts.tv_nsec / 1000);
    c.utcOffset = (int32_t)tm.tm_gmtoff;
    return c;
}

void AppendSyslogMessage(const SyslogFields& f, std::string& out)
{
    AppendHeader(f.facility, f.severity, f.seconds, f.micros, f.utcOffset, f.hostname, f.userName,
                 f.processId, out);
    out += '[';
    out += kSdId;
    out += " user=\"";
    AppendParamValue(f.userName, out);
    char ids[48];
    int n = snprintf(ids, sizeof ids, "\" tid=\"%u\" slot=\"%u\"]", f.threadId, f.slot);
    out.append(ids, (size_t)n);
    if (!f.text.empty()) {
        out += ' ';
        out += f.text;
    }
}

void AppendDropNotice(int facility, int64_t seconds, int32_t micros, int32_t utcOffset,
                      std::string_view hostname, unsigned processId, uint64_t dropped,
                      std::string& out)
{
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
    char len[24];
    int n = snprintf(len, sizeof len, "%zu ", msg.size());
    out.append(len, (size_t)n);
    out += msg;
}

void AppendLineFramed(std::string_view msg, std::string& out)
{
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

} // namespace qelm::net
