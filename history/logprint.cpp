/*
 * qelm-log's output (see logprint.h).
 */
#include "history/logprint.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "history/histtime.h"
#include "history/logmatch.h"
#include "platform/net/syslog_message.h"

// Records become bytes in a LogOutput's buf, which leaves in large writes to standard output or
// down the pager's pipe. LogOutputOpen comes first, since it settles the terminal flag, the pager
// and the host name that LogPrint relies on. LogPrint appends one record in the chosen format and
// hands buf to LogFlush once it reaches 256 KiB; LogOutputClose writes the rest. Text from senders
// passes through LogAppendShown, except in JSON, where LogJsonString escapes it instead; both take
// their view of valid UTF-8 from LogUtf8Length.
#define LOG_FLUSH_AT (256 * 1024) /* bytes gathered before a write */
#define LOG_RETURN "\xe2\x8f\x8e" /* U+23CE, shown for an inner line end */
#define LOG_NOT_TEXT "\xef\xbf\xbd" /* U+FFFD, shown for a byte that is not UTF-8 */

static size_t LogUtf8Length(const unsigned char *s, size_t n);

/* Appends bytes a sender chose; on a terminal every control character
 * (C0, DEL, C1) is shown as a picture of itself and a byte that is not
 * UTF-8 as U+FFFD, so that no record can move the cursor, retitle the
 * window or answer back through the terminal.  Elsewhere (a file, a pipe,
 * the pager, which shows controls itself) the bytes go as they are. */
static VOID LogAppendShown(std::string &out, const char *p, size_t n, BOOL terminal)
{
    if (!terminal) {
        out.append(p, n);
        return;
    }
    const unsigned char *s = (const unsigned char *)p;
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            out += (char)c;
            i++;
        } else if (c < 0x20) {
            out += "\xe2\x90"; /* U+2400 + c: the control pictures */
            // ESC (0x1B) becomes E2 90 9B, which is U+241B.
            out += (char)(0x80 + c);
            i++;
        } else if (c == 0x7F) {
            out += "\xe2\x90\xa1"; /* U+2421 */
            i++;
        } else {
            size_t len = LogUtf8Length(s + i, n - i);
            // C1 controls are valid UTF-8 (C2 80 to C2 9F), so the length check alone would let
            // them through. Such a pair is consumed whole for one U+FFFD; a bad byte is consumed
            // alone, so decoding resumes at the very next byte.
            if (len == 0 || (len == 2 && c == 0xC2 && s[i + 1] < 0xA0)) /* not UTF-8, or a C1 control */
                out += LOG_NOT_TEXT, len = len == 0 ? 1 : len;
            else
                out.append(p + i, len);
            i += len;
        }
    }
}

BOOL LogOutputByName(const char *name, LogFormat *format)
{
    static const struct {
        const char *name;
        LogFormat format;
    } names[] = {{"short", LogFormat::Short}, {"raw", LogFormat::Raw}, {"json", LogFormat::Json},
                 {"syslog", LogFormat::Syslog}};
    for (const auto &n : names)
        if (strcmp(name, n.name) == 0) {
            *format = n.format;
            return TRUE;
        }
    return FALSE;
}

BOOL LogOutputOpen(LogOutput *out, BOOL mayPage)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    out->hostname = host;
    out->terminal = isatty(STDOUT_FILENO);
    if (!mayPage || !out->terminal)
        return TRUE;
    const char *pager = getenv("PAGER");
    if (pager == NULL || pager[0] == '\0')
        pager = "less";
    // No pager is started for cat, so terminal stays TRUE and control characters are still
    // replaced.
    if (strcmp(pager, "cat") == 0)
        return TRUE;
    /* As less is used for logs: quit at the end of a short output, keep
     * the screen, let colours through. */
    setenv("LESS", "FRX", 0);
    // popen runs the command through a shell, so PAGER may hold arguments. A command the shell
    // cannot find still yields a pipe here; that shows up later as a failed write.
    out->pager = popen(pager, "w");
    out->terminal = out->pager == NULL;
    return out->pager != NULL;
}

BOOL LogFlush(LogOutput *out)
{
    const char *p = out->buf.data();
    size_t left = out->buf.size();
    // Writing to the descriptor bypasses the pipe's stdio buffer, so buf is the only place where
    // output waits.
    int fd = out->pager ? fileno(out->pager) : STDOUT_FILENO;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The unwritten rest is dropped, so a later LogFlush finds nothing and returns TRUE. A
            // caller must therefore remember an earlier FALSE, as LogOutputClose reports only its
            // own flush.
            out->buf.clear();
            return FALSE;
        }
        p += n;
        left -= (size_t)n;
    }
    out->buf.clear();
    return TRUE;
}

BOOL LogOutputClose(LogOutput *out)
{
    // The flush must precede pclose, which closes the pipe and then waits for the pager to exit.
    BOOL ok = LogFlush(out);
    if (out->pager != NULL)
        pclose(out->pager);
    out->pager = NULL;
    return ok;
}

/* The text without its trailing line ends; inner ones as the return sign,
 * or, with allLines, as a line feed and indent. */
static VOID LogText(std::string &out, std::string_view text, BOOL allLines, size_t indent, BOOL terminal)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        end--;
    size_t from = 0;
    for (size_t i = 0; i < end; i++) {
        char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        LogAppendShown(out, text.data() + from, i - from, terminal);
        // CR LF counts as one line end: "a\r\nb" gives a single return sign, while a lone CR or LF
        // gives one each.
        if (c == '\r' && i + 1 < end && text[i + 1] == '\n')
            i++;
        if (allLines) {
            out += '\n';
            out.append(indent, ' ');
        } else {
            out += LOG_RETURN;
        }
        from = i + 1;
    }
    LogAppendShown(out, text.data() + from, end - from, terminal);
}

/* The length of the valid UTF-8 sequence at s (n bytes there), 0 if none. */
static size_t LogUtf8Length(const unsigned char *s, size_t n)
{
    // Reads s[0] unchecked, so n must be at least 1; the callers' loop conditions ensure it.
    unsigned char c = s[0];
    size_t len;
    unsigned cp;
    if (c < 0x80)
        return 1;
    // C0 and C1 could only begin overlong forms of ASCII, and leads above F4 would pass U+10FFFF,
    // so neither is accepted.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else
        return 0;
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 8F 8E goes 0x2, 0x8F, 0x23CE.
        cp = cp << 6 | (s[i] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80), surrogates (ED A0 80) and values past U+10FFFF (F4 90 80
    // 80). Because encoded surrogates are refused, LogJsonString escapes their bytes one by one,
    // and they cannot be confused with its own escapes for stray bytes.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

VOID LogJsonString(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // Plain ASCII is copied a run at a time; the caller supplies the enclosing quotes.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            size_t j = i + 1;
            while (j < n && s[j] >= 0x20 && s[j] < 0x80 && s[j] != '"' && s[j] != '\\')
                j++;
            out.append((const char *)s + i, j - i);
            i = j;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
            continue;
        }
        if (c < 0x20) {
            static const char *const named[] = {"\\b", "\\t", "\\n", NULL, "\\f", "\\r"};
            if (c >= 8 && c <= 13 && named[c - 8] != NULL) {
                out += named[c - 8];
            } else {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
            i++;
            continue;
        }
        size_t len = LogUtf8Length(s + i, n - i);
        if (len != 0) {
            out.append((const char *)s + i, len);
            i += len;
        } else {
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 15];
            i++;
        }
    }
}

static VOID LogNumber(std::string &out, unsigned long long n)
{
    // The largest 64-bit value has 20 digits. They are produced last digit first and then appended
    // in reverse; the do loop makes 0 print as "0".
    char digits[24];
    int len = 0;
    do
        digits[len++] = (char)('0' + n % 10);
    while ((n /= 10) != 0);
    while (len > 0)
        out += digits[--len];
}

/* The record's own time as its sender wrote it (its offset). */
static ULONG LogSentTime(const qelm::kernel::HistoryRecord &r, CHAR *when)
{
    return HistoryFormatTimeIn(r.sentNs, r.sentOffset, when);
}

BOOL LogPrint(LogOutput *out, const qelm::kernel::HistoryRecord &r)
{
    std::string &b = out->buf;
    CHAR when[48];
    BOOL ownTime = r.sentNs != qelm::kernel::kNoSentTime;
    switch (out->format) {
    case LogFormat::Short: {
        size_t start = b.size();
        /* --time sent: a record that carried no time shows its arrival, marked. */
        if (out->sentTime && ownTime) {
            // The formatter fills when while the arguments are evaluated, before append reads it.
            b.append(when, LogSentTime(r, when));
            b += ' ';
        } else {
            b.append(when, HistoryFormatTime(r.timeNs, when));
            b += out->sentTime ? "~ " : " ";
        }
        LogAppendShown(b, r.user.data(), r.user.size(), out->terminal);
        if (!r.peer.empty()) {
            b += '@';
            LogAppendShown(b, r.peer.data(), r.peer.size(), out->terminal);
        }
        b += '[';
        LogNumber(b, r.pid);
        b += '/';
        LogNumber(b, r.tid);
        b += "]: ";
        // The indent is the byte length of the prefix just written, so with allLines further lines
        // start below the text.
        LogText(b, r.text, out->allLines, b.size() - start, out->terminal);
        b += '\n';
        break;
    }
    case LogFormat::Raw:
        LogText(b, r.text, out->allLines, 0, out->terminal);
        b += '\n';
        break;
    case LogFormat::Json: {
        b += "{\"time\":\"";
        b.append(when, HistoryFormatTime(r.timeNs, when));
        b += "\",\"sent\":";
        if (ownTime) {
            b += '"';
            b.append(when, LogSentTime(r, when));
            b += '"';
        } else {
            b += "null";
        }
        b += ",\"record\":";
        LogNumber(b, r.number);
        b += ",\"user\":\"";
        LogJsonString(b, r.user);
        b += "\",\"pid\":";
        LogNumber(b, r.pid);
        b += ",\"tid\":";
        LogNumber(b, r.tid);
        b += ",\"slot\":";
        if (r.slot == qelm::kernel::kNoSlot)
            b += "null";
        else
            LogNumber(b, r.slot);
        b += ",\"peer\":";
        if (r.peer.empty()) {
            b += "null";
        } else {
            b += '"';
            LogJsonString(b, r.peer);
            b += '"';
        }
        b += ",\"level\":";
        const char *level = LogLevelName(r.level);
        if (level == NULL) {
            b += "null";
        } else {
            b += '"';
            b += level;
            b += '"';
        }
        b += ",\"text\":\"";
        LogJsonString(b, r.text);
        // Line ends inside strings are escaped, so each record stays on one line.
        b += "\"}\n";
        break;
    }
    case LogFormat::Syslog: {
        qelm::net::SyslogFields f;
        // Stored levels are severity + 1: a stored 4 is severity 3. A record without a level goes
        // out as info.
        f.severity = r.level >= 1 && r.level <= 8 ? r.level - 1 : qelm::net::kSeverityInfo;
        BOOL sent = out->sentTime && ownTime;
        int64_t ns = sent ? r.sentNs : r.timeNs;
        // Rounds down before 1970 too, keeping micros in 0 to 999999: ns = -1 gives sec -1 and
        // micros 999999.
        int64_t sec = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
        f.seconds = sec;
        f.micros = (int32_t)((ns - sec * 1000000000) / 1000);
        if (sent) {
            f.utcOffset = r.sentOffset;
        } else {
            struct tm tm;
            time_t t = (time_t)sec;
            localtime_r(&t, &tm);
            // The local offset in force at the record's time, not today's, so summer time comes
            // out right.
            f.utcOffset = (int32_t)tm.tm_gmtoff;
        }
        f.hostname = out->hostname;
        f.userName = r.user;
        f.processId = r.pid;
        f.threadId = r.tid;
        f.slot = r.slot == qelm::kernel::kNoSlot ? 0 : r.slot;
        f.text = r.text;
        out->scratch.clear();
        qelm::net::AppendSyslogMessage(f, out->scratch);
        if (out->terminal) {
            std::string framed;
            qelm::net::AppendLineFramed(out->scratch, framed);
            // The last byte is left off and a line feed added by hand, since LogAppendShown would
            // turn a line feed into a picture.
            LogAppendShown(b, framed.data(), framed.size() - 1, TRUE);
            b += '\n';
        } else {
            qelm::net::AppendLineFramed(out->scratch, b);
        }
        break;
    }
    }
    // Below the threshold nothing is written and TRUE is returned, so a reader's going away is
    // noticed only at a later flush.
    return b.size() < LOG_FLUSH_AT || LogFlush(out);
}
