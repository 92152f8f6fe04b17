/*
 * qelm-log's selection and pattern (see logmatch.h).  Both kinds of
 * pattern are also searched over whole segments (LogPatternFinder), so a
 * scan of the history reads only the records where a match may lie.
 */
#include "history/logmatch.h"

#include <string.h>
#include <strings.h>

#include <re2/re2.h>

static const char *const LogLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

static inline char LogLower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

BOOL LogPatternSet(LogPattern *p, const char *text, std::string &why)
{
    p->on = TRUE;
    p->re.reset();
    if (strncmp(text, "re:", 3) == 0) {
        RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_shared<re2::RE2>(text + 3, options);
        if (!re->ok()) {
            why = "bad regular expression: " + re->error();
            return FALSE;
        }
        p->re = std::move(re);
        return TRUE;
    }
    p->lower.clear();
    for (const char *c = text; *c; c++)
        p->lower += LogLower(*c);
    return TRUE;
}

BOOL LogPatternMatch(const LogPattern *p, std::string_view text)
{
    if (!p->on)
        return TRUE;
    if (p->re)
        return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p->re);
    const uint8_t *from = (const uint8_t *)text.data(), *end = from + text.size();
    return p->lower.empty() || qelm::kernel::HistoryFindFolded(from, end, p->lower) != end;
}

static size_t LogFindFolded(const uint8_t *from, size_t len, const void *ctx)
{
    const LogPattern *p = (const LogPattern *)ctx;
    return (size_t)(qelm::kernel::HistoryFindFolded(from, from + len, p->lower) - from);
}

/* RE2 finds the leftmost match in the bytes, so no record before the one it
 * lands in holds a match of its own. */
static size_t LogFindRe(const uint8_t *from, size_t len, const void *ctx)
{
    const LogPattern *p = (const LogPattern *)ctx;
    re2::StringPiece text((const char *)from, len), hit;
    if (!p->re->Match(text, 0, len, re2::RE2::UNANCHORED, &hit, 1))
        return len;
    return (size_t)(hit.data() - text.data());
}

BOOL LogPatternFinder(const LogPattern *p, qelm::kernel::HistoryFinder *find)
{
    if (!p->on)
        return FALSE;
    if (!p->re) {
        *find = LogFindFolded;
        return !p->lower.empty();
    }
    /* An expression that looks at what lies around a match (^ $ \A \z \b
     * \B) can match a record's text and not the same bytes amid the
     * segment's, or the reverse: those are tried record by record.  A
     * class such as [^a] is refused with them, which only costs speed. */
    const std::string &src = p->re->pattern();
    for (size_t i = 0; i < src.size(); i++) {
        if (src[i] == '^' || src[i] == '$')
            return FALSE;
        if (src[i] == '\\' && i + 1 < src.size() && strchr("AbBz", src[i + 1]) != NULL)
            return FALSE;
    }
    *find = LogFindRe;
    return TRUE;
}

uint8_t LogLevelByName(const char *name)
{
    static const struct {
        const char *alias;
        uint8_t severity;
    } aliases[] = {{"emergency", 0}, {"critical", 2}, {"error", 3}, {"warn", 4}};
    for (uint8_t i = 0; i < 8; i++)
        if (strcasecmp(name, LogLevels[i]) == 0 || (name[0] == (char)('0' + i) && name[1] == '\0'))
            return (uint8_t)(i + 1);
    for (const auto &a : aliases)
        if (strcasecmp(name, a.alias) == 0)
            return (uint8_t)(a.severity + 1);
    return 0;
}

const char *LogLevelName(uint8_t level)
{
    return level >= 1 && level <= 8 ? LogLevels[level - 1] : NULL;
}

BOOL LogSelected(const LogSelection *s, uint64_t runFirst, const qelm::kernel::HistoryRecord &r)
{
    if (s->runFirst != 0 && runFirst != s->runFirst)
        return FALSE;
    if (s->since != 0 && r.timeNs < s->since)
        return FALSE;
    if (s->until != 0 && r.timeNs >= s->until)
        return FALSE;
    if (s->pid >= 0 && r.pid != (uint32_t)s->pid)
        return FALSE;
    /* "This level and worse": a lower severity; a record without one is not. */
    if (s->level != 0 && (r.level == 0 || r.level > s->level))
        return FALSE;
    if (!s->users.empty()) {
        BOOL any = FALSE;
        for (const std::string &u : s->users)
            any = any || r.user == u;
        if (!any)
            return FALSE;
    }
    return LogPatternMatch(&s->pattern, r.text);
}
