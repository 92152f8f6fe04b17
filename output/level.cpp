/*
 * A record's level from its text: see level.h.  SGR colour sequences in the
 * first bytes are passed over as if they were not there.  Each step takes what it
 * knows or leaves the position as it was, so a text that only looks like a
 * timestamp at first still has its level word found after it or not at all.
 */
#include "output/level.h"

#include <string.h>

static inline BOOL LevelIsDigit(CHAR c)
{
    return c >= '0' && c <= '9';
}

static inline BOOL LevelIsAlpha(CHAR c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static const CHAR *LevelSkipSpaces(const CHAR *p, const CHAR *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    return p;
}

/* n digits at p: the position after them, or NULL. */
static const CHAR *LevelDigits(const CHAR *p, const CHAR *end, int n)
{
    for (int i = 0; i < n; i++, p++)
        if (p >= end || !LevelIsDigit(*p))
            return NULL;
    return p;
}

/* HH:MM[:SS[.fff or ,fff]] at p: the position after it, or NULL. */
static const CHAR *LevelClock(const CHAR *p, const CHAR *end)
{
    p = LevelDigits(p, end, 2);
    if (p == NULL || p >= end || *p != ':' || (p = LevelDigits(p + 1, end, 2)) == NULL)
        return NULL;
    if (p < end && *p == ':') {
        const CHAR *s = LevelDigits(p + 1, end, 2);
        if (s == NULL)
            return NULL;
        p = s;
        if (p + 1 < end && (*p == '.' || *p == ',') && LevelIsDigit(p[1])) {
            p++;
            while (p < end && LevelIsDigit(*p))
                p++;
        }
    }
    return p;
}

/* A timestamp at p: YYYY-MM-DD[(T or space)clock[zone]], a clock alone, or
 * "Mon dd clock".  The position after it, or p when there is none. */
static const CHAR *LevelTimestamp(const CHAR *p, const CHAR *end)
{
    const CHAR *q = LevelDigits(p, end, 4);
    if (q != NULL && q < end && *q == '-' && (q = LevelDigits(q + 1, end, 2)) != NULL && q < end &&
        *q == '-' && (q = LevelDigits(q + 1, end, 2)) != NULL) {
        if (q + 1 < end && (*q == 'T' || *q == ' ')) {
            const CHAR *t = LevelClock(q + 1, end);
            if (t != NULL) {
                q = t;
                if (q < end && *q == 'Z') {
                    q++;
                } else if (q < end && (*q == '+' || *q == '-')) {
                    const CHAR *z = LevelDigits(q + 1, end, 2);
                    if (z != NULL && z < end && *z == ':')
                        z++;
                    if (z != NULL && (z = LevelDigits(z, end, 2)) != NULL)
                        q = z;
                }
            }
        }
        return q;
    }
    q = LevelClock(p, end);
    if (q != NULL)
        return q;
    if (end - p >= 4 && LevelIsAlpha(p[0]) && LevelIsAlpha(p[1]) && LevelIsAlpha(p[2]) && p[3] == ' ') {
        q = p + 4;
        if (q < end && *q == ' ')
            q++;
        const CHAR *d = q;
        while (d < end && d - q < 2 && LevelIsDigit(*d))
            d++;
        if (d > q && d < end && *d == ' ') {
            const CHAR *t = LevelClock(d + 1, end);
            if (t != NULL)
                return t;
        }
    }
    return p;
}

static const struct {
    const CHAR *word;
    USHORT level;
} levelWords[] = {
    {"EMERG", LEVEL_EMERG},     {"ALERT", LEVEL_ALERT}, {"CRIT", LEVEL_CRIT},   {"CRITICAL", LEVEL_CRIT},
    {"FATAL", LEVEL_CRIT},      {"ERR", LEVEL_ERR},     {"ERROR", LEVEL_ERR},   {"WARN", LEVEL_WARNING},
    {"WARNING", LEVEL_WARNING}, {"NOTICE", LEVEL_NOTICE}, {"INFO", LEVEL_INFO}, {"DEBUG", LEVEL_DEBUG},
    {"TRACE", LEVEL_DEBUG},
};

/* The level word at p, closed by ':', ']', a space or '|'. */
static USHORT LevelWord(const CHAR *p, const CHAR *end)
{
    const CHAR *w = p;
    while (w < end && LevelIsAlpha(*w) && w - p < 9)
        w++;
    size_t n = (size_t)(w - p);
    if (n < 3 || n > 8 || w >= end || !(*w == ':' || *w == ']' || *w == ' ' || *w == '|'))
        return LEVEL_NONE;
    for (const auto &lw : levelWords)
        if (strlen(lw.word) == n && strncasecmp(p, lw.word, n) == 0)
            return lw.level;
    return LEVEL_NONE;
}

/* The bytes [text, end) without their SGR sequences (ESC [ digits ; : m),
 * into out (LEVEL_SCAN_BYTES); returns the end in out.  A program that
 * colours its level word still has it found. */
static const CHAR *LevelWithoutSgr(const CHAR *text, const CHAR *end, CHAR *out)
{
    CHAR *o = out;
    for (const CHAR *p = text; p < end;) {
        if (*p == '\x1b' && p + 1 < end && p[1] == '[') {
            const CHAR *q = p + 2;
            while (q < end && (LevelIsDigit(*q) || *q == ';' || *q == ':'))
                q++;
            if (q < end && *q == 'm') {
                p = q + 1;
                continue;
            }
        }
        *o++ = *p++;
    }
    return o;
}

USHORT TextLevel(const CHAR *text, const CHAR *end)
{
    CHAR plain[LEVEL_SCAN_BYTES];
    if (end - text > LEVEL_SCAN_BYTES)
        end = text + LEVEL_SCAN_BYTES;
    if (memchr(text, '\x1b', (size_t)(end - text)) != NULL) {
        end = LevelWithoutSgr(text, end, plain);
        text = plain;
    }
    const CHAR *p = LevelSkipSpaces(text, end);
    if (p < end && *p == '<') {
        /* A syslog priority: <0> to <191>. */
        const CHAR *d = p + 1;
        unsigned n = 0;
        while (d < end && LevelIsDigit(*d) && d - p <= 3)
            n = n * 10 + (unsigned)(*d++ - '0');
        if (d > p + 1 && d < end && *d == '>' && n <= 191)
            return (USHORT)(n & 7);
        return LEVEL_NONE;
    }
    BOOL bracket = FALSE;
    if (p < end && *p == '[') {
        bracket = TRUE;
        p = LevelSkipSpaces(p + 1, end);
    }
    const CHAR *t = LevelTimestamp(p, end);
    if (t != p) {
        p = t;
        if (bracket && p < end && *p == ']')
            p++;
        p = LevelSkipSpaces(p, end);
        if (p < end && *p == '[')
            p = LevelSkipSpaces(p + 1, end);
    }
    return LevelWord(p, end);
}
