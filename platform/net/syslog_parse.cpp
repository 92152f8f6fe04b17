/*
 * The syslog reader.  Each field is taken in order; where the RFC 5424
 * header is not what it should be the message is read again as the BSD
 * form, which takes almost anything: that is what receivers in the field
 * do, and what senders that half-follow either form expect.
 */
#include "platform/net/syslog_parse.h"

#include <cstring>
#include <ctime>

namespace qelm::net {

namespace {

constexpr int64_t kDay = 86400;

struct Cursor {
    std::string_view s;
    size_t i = 0;

    bool end() const { return i >= s.size(); }
    char peek() const { return end() ? '\0' : s[i]; }
    bool take(char c)
    {
        if (peek() != c || end())
            return false;
        i++;
        return true;
    }
    // n decimal digits exactly; false (cursor kept) otherwise.
    bool digits(int n, int& v)
    {
        if (s.size() - i < (size_t)n)
            return false;
        int r = 0;
        for (int k = 0; k < n; k++) {
            char c = s[i + k];
            if (c < '0' || c > '9')
                return false;
            r = r * 10 + (c - '0');
        }
        v = r;
        i += n;
        return true;
    }
    // Up to the next space (or the end); the space is not taken.
    std::string_view word()
    {
        size_t b = i;
        while (i < s.size() && s[i] != ' ')
            i++;
        return s.substr(b, i - b);
    }
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool ParsePri(Cursor& c, SyslogParsed& out)
{
    Cursor t = c;
    if (!t.take('<'))
        return false;
    int v = 0, n = 0;
    while (n < 3 && t.peek() >= '0' && t.peek() <= '9' && !t.end()) {
        v = v * 10 + (t.s[t.i++] - '0');
        n++;
    }
    if (n == 0 || !t.take('>') || v > 191)
        return false;
    out.facility = v / 8;
    out.severity = v % 8;
    out.hasPri = true;
    c = t;
    return true;
}

// RFC 3339 as RFC 5424 has it: YYYY-MM-DDThh:mm:ss[.f{1,6}](Z|+hh:mm|-hh:mm).
bool ParseRfc3339(Cursor& c, SyslogParsed& out)
{
    Cursor t = c;
    int y, mo, d, h, mi, se;
    if (!t.digits(4, y) || !t.take('-') || !t.digits(2, mo) || !t.take('-') || !t.digits(2, d))
        return false;
    if (!t.take('T') && !t.take('t'))
        return false;
    if (!t.digits(2, h) || !t.take(':') || !t.digits(2, mi) || !t.take(':') || !t.digits(2, se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    int32_t micros = 0;
    if (t.take('.')) {
        int n = 0;
        while (t.peek() >= '0' && t.peek() <= '9' && !t.end()) {
            if (n < 6)
                micros = micros * 10 + (t.s[t.i] - '0');
            t.i++;
            n++;
        }
        if (n == 0)
            return false;
        for (; n < 6; n++)
            micros *= 10;
    }
    int32_t offset = 0;
    if (!t.take('Z') && !t.take('z')) {
        char sign = t.peek();
        int oh, om;
        if ((sign != '+' && sign != '-') || t.end())
            return false;
        t.i++;
        if (!t.digits(2, oh) || !t.take(':') || !t.digits(2, om) || oh > 23 || om > 59)
            return false;
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
    out.seconds = DaysFromCivil(y, mo, d) * kDay + h * 3600 + mi * 60 + (se > 59 ? 59 : se) - offset;
    out.micros = micros;
    out.utcOffset = offset;
    out.hasTime = true;
    c = t;
    return true;
}

constexpr int64_t kHour = 3600;

int64_t FloorHour(int64_t t)
{
    return t - ((t % kHour) + kHour) % kHour;
}

// This zone's offset from UTC at a local time (seconds since 1970 read as
// if UTC): asked of the C library once per hour of local time a context
// meets, since mktime reads the zone's rules anew on each call.
int32_t LocalOffset(const SyslogParseContext& ctx, int64_t local)
{
    SyslogParseContext::ZoneCache& z = ctx.zone;
    if (z.offsetValid && local >= z.offsetFrom && local < z.offsetFrom + kHour)
        return z.offset;
    time_t asUtc = (time_t)local;
    struct tm tm;
    gmtime_r(&asUtc, &tm);
    tm.tm_isdst = -1;
    time_t when = mktime(&tm);
    int32_t offset = when == (time_t)-1 ? 0 : (int32_t)(local - (int64_t)when);
    z.offsetFrom = FloorHour(local);
    z.offset = offset;
    z.offsetValid = true;
    return offset;
}

// The local year now, asked of the C library once per hour of the clock.
int NowYear(const SyslogParseContext& ctx)
{
    SyslogParseContext::ZoneCache& z = ctx.zone;
    if (!z.yearValid || ctx.nowSeconds < z.yearFrom || ctx.nowSeconds >= z.yearFrom + kHour) {
        time_t now = (time_t)ctx.nowSeconds;
        struct tm nowTm;
        localtime_r(&now, &nowTm);
        z.year = nowTm.tm_year + 1900;
        z.yearFrom = FloorHour(ctx.nowSeconds);
        z.yearValid = true;
    }
    return z.year;
}

// The UTC seconds of a local civil time, and the offset it was in.
int64_t LocalToUtc(const SyslogParseContext& ctx, int y, int mon, int d, int h, int mi, int se,
                   int32_t& offset)
{
    int64_t local = DaysFromCivil(y, mon + 1, d) * kDay + h * 3600 + mi * 60 + (se > 59 ? 59 : se);
    offset = LocalOffset(ctx, local);
    return local - offset;
}

// "Mmm dd hh:mm:ss", the day space-padded (or, as some senders write it,
// not padded at all).  No year and no zone: local time, in the year that
// puts it nearest to now.
bool ParseBsdStamp(Cursor& c, const SyslogParseContext& ctx, SyslogParsed& out)
{
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    Cursor t = c;
    if (t.s.size() - t.i < 3)
        return false;
    int mon = -1;
    for (int m = 0; m < 12; m++)
        if (memcmp(t.s.data() + t.i, kMonths + 3 * m, 3) == 0)
            mon = m;
    if (mon < 0)
        return false;
    t.i += 3;
    if (!t.take(' '))
        return false;
    t.take(' ');
    int d = 0, h, mi, se;
    if (t.peek() < '0' || t.peek() > '9' || t.end())
        return false;
    d = t.s[t.i++] - '0';
    if (t.peek() >= '0' && t.peek() <= '9' && !t.end())
        d = d * 10 + (t.s[t.i++] - '0');
    if (!t.take(' ') || !t.digits(2, h) || !t.take(':') || !t.digits(2, mi) || !t.take(':') ||
        !t.digits(2, se))
        return false;
    if (d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;

    // The stamp in this year, then, rarely, last year's or next year's:
    // of the three, the nearest that is at most a month ahead of this
    // clock (a stamp written in December read in January is last year's).
    int year = NowYear(ctx);
    int32_t offset = 0;
    int64_t best = LocalToUtc(ctx, year, mon, d, h, mi, se, offset);
    int64_t dist = best - ctx.nowSeconds;
    int dy = dist > 31 * kDay ? -1 : dist < -334 * kDay ? 1 : 0;
    if (dy != 0) {
        int32_t otherOffset = 0;
        int64_t other = LocalToUtc(ctx, year + dy, mon, d, h, mi, se, otherOffset);
        int64_t otherDist = other - ctx.nowSeconds;
        if (otherDist <= 31 * kDay && (dist > 31 * kDay || (otherDist < 0 ? -otherDist : otherDist) <
                                                             (dist < 0 ? -dist : dist))) {
            best = other;
            offset = otherOffset;
        }
    }
    const int64_t bestOffset = offset;
    out.seconds = best;
    out.micros = 0;
    out.utcOffset = bestOffset;
    out.hasTime = true;
    c = t;
    return true;
}

std::string_view Nil(std::string_view field)
{
    return field == "-" ? std::string_view() : field;
}

void TakeMsg(Cursor& c, SyslogParsed& out)
{
    std::string_view rest = c.s.substr(c.i < c.s.size() ? c.i : c.s.size());
    if (rest.size() >= 3 && memcmp(rest.data(), "\xEF\xBB\xBF", 3) == 0) {
        rest.remove_prefix(3);
        out.bom = true;
    }
    out.msg = rest;
}

// SD-ELEMENTs: "[" SD-ID *(SP PARAM-NAME="VALUE") "]", repeated; a value may
// escape '"', '\' and ']' with a backslash.
bool ParseStructuredData(Cursor& c, SyslogParsed& out)
{
    if (c.take('-')) {
        out.structuredData = {};
        return true;
    }
    size_t b = c.i;
    if (c.peek() != '[')
        return false;
    while (c.peek() == '[' && !c.end()) {
        c.i++;
        bool quoted = false;
        for (;;) {
            if (c.end())
                return false;
            char ch = c.s[c.i++];
            if (quoted) {
                if (ch == '\\' && !c.end())
                    c.i++;
                else if (ch == '"')
                    quoted = false;
            } else if (ch == '"') {
                quoted = true;
            } else if (ch == ']') {
                break;
            }
        }
    }
    out.structuredData = c.s.substr(b, c.i - b);
    return true;
}

bool ParseRfc5424(Cursor c, SyslogParsed& out)
{
    SyslogParsed r = out;
    if (!c.take('1') || !c.take(' '))
        return false;
    if (!c.take('-') && !ParseRfc3339(c, r))
        return false;
    // An empty field (two spaces) is read as "-": util-linux logger writes
    // an empty APP-NAME so when its tag is empty.
    std::string_view f[4];
    for (auto& field : f) {
        if (!c.take(' '))
            return false;
        field = c.word();
    }
    if (!c.take(' ') || !ParseStructuredData(c, r))
        return false;
    if (!c.end() && !c.take(' '))
        return false;
    r.hostname = Nil(f[0]);
    r.appName = Nil(f[1]);
    r.procId = Nil(f[2]);
    r.msgId = Nil(f[3]);
    r.form = SyslogForm::Rfc5424;
    TakeMsg(c, r);
    out = r;
    return true;
}

bool IsHostChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '-' || ch == '_' || ch == ':';
}

void ParseRfc3164(Cursor c, const SyslogParseContext& ctx, SyslogParsed& out)
{
    while (c.peek() == ' ' && !c.end())
        c.i++;
    if (ParseRfc3339(c, out) || ParseBsdStamp(c, ctx, out)) {
        // Some devices end the stamp with a colon.
        c.take(':');
        c.take(' ');
    }
    if (out.hasTime && ctx.expectHostname) {
        Cursor t = c;
        std::string_view w = t.word();
        bool host = !w.empty() && w.back() != ':' && t.peek() == ' ';
        for (char ch : w)
            host = host && IsHostChar(ch);
        if (host) {
            out.hostname = w;
            t.take(' ');
            c = t;
        }
    }
    // TAG: up to '[', ':' or a space; "[pid]" and the colon are optional.
    size_t b = c.i;
    while (!c.end() && c.s[c.i] != '[' && c.s[c.i] != ':' && c.s[c.i] != ' ')
        c.i++;
    out.appName = c.s.substr(b, c.i - b);
    if (c.peek() == '[' && !c.end()) {
        size_t close = c.s.find(']', c.i);
        size_t space = c.s.find(' ', c.i);
        if (close != std::string_view::npos && close < space) {
            out.procId = c.s.substr(c.i + 1, close - c.i - 1);
            c.i = close + 1;
        }
    }
    c.take(':');
    c.take(' ');
    out.form = SyslogForm::Rfc3164;
    TakeMsg(c, out);
}

} // namespace

bool ParseSyslog(std::string_view in, const SyslogParseContext& ctx, SyslogParsed& out) noexcept
{
    out = SyslogParsed();
    Cursor c{in, 0};
    ParsePri(c, out);
    if (out.hasPri && ParseRfc5424(c, out))
        return true;
    SyslogParsed bsd = out;
    ParseRfc3164(c, ctx, bsd);
    if (!bsd.hasPri && !bsd.hasTime) {
        out = SyslogParsed();
        out.msg = in;
        return false;
    }
    out = bsd;
    return true;
}

unsigned SyslogProcessId(std::string_view procId) noexcept
{
    if (procId.empty() || procId.size() > 10)
        return 0;
    uint64_t v = 0;
    for (char ch : procId) {
        if (ch < '0' || ch > '9')
            return 0;
        v = v * 10 + (unsigned)(ch - '0');
    }
    return v > 0xFFFFFFFFu ? 0 : (unsigned)v;
}

bool SyslogFramer::Step(std::string_view bytes, size_t& pos, std::string_view& msg)
{
    if (ready_) {
        buf_.clear();
        ready_ = false;
    }
    switch (state_) {
    case State::Start: {
        char ch = bytes[pos];
        if (ch == '\n' || ch == '\0' || ch == '\r') {
            pos++; // an empty frame says nothing
            return false;
        }
        state_ = (ch >= '1' && ch <= '9') ? State::Count : State::Line;
        return false;
    }
    case State::Count:
        while (pos < bytes.size()) {
            char ch = bytes[pos];
            if (ch >= '0' && ch <= '9' && buf_.size() < 10) {
                buf_ += ch;
                pos++;
                continue;
            }
            if (ch == ' ') {
                pos++;
                want_ = 0;
                for (char d : buf_)
                    want_ = want_ * 10 + (uint64_t)(d - '0');
                buf_.clear();
                state_ = State::Octets;
                if (want_ == 0)
                    state_ = State::Start; // "0 " frames nothing
                return false;
            }
            // Digits, then no space: a line that happens to start with one.
            state_ = State::Line;
            return false;
        }
        return false;
    case State::Octets: {
        size_t n = bytes.size() - pos;
        if (n > want_)
            n = (size_t)want_;
        size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
        buf_.append(bytes.data() + pos, n < room ? n : room);
        pos += n;
        want_ -= n;
        if (want_ > 0)
            return false;
        if (buf_.size() == max_ && n > room)
            cut_++;
        state_ = State::Start;
        msg = buf_;
        ready_ = true;
        return true;
    }
    case State::Line:
    case State::SkipLine: {
        const char* p = bytes.data() + pos;
        size_t n = bytes.size() - pos;
        // LF ends a line frame, and so does a NUL: senders that end each
        // message with one (Python's handler) write no LF at all.
        const char* lf = (const char*)memchr(p, '\n', n);
        if (const char* nul = (const char*)memchr(p, '\0', lf ? (size_t)(lf - p) : n))
            lf = nul;
        size_t take = lf ? (size_t)(lf - p) : n;
        if (state_ == State::Line) {
            size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
            if (take > room) {
                buf_.append(p, room);
                state_ = State::SkipLine;
                cut_++;
            } else {
                buf_.append(p, take);
            }
        }
        pos += take;
        if (!lf)
            return false;
        pos++;
        while (!buf_.empty() && (buf_.back() == '\r' || buf_.back() == '\0'))
            buf_.pop_back();
        state_ = State::Start;
        msg = buf_;
        ready_ = true;
        return true;
    }
    }
    return false;
}

} // namespace qelm::net
