/*
 * Typed times and printed times (see histtime.h).  Printing runs once per
 * record in qelm-log, so the local offset is asked of the C library once
 * per hour of records, and the date is worked out by arithmetic.
 */
#include "history/histtime.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#define NS_PER_S 1000000000LL

/* Midnight, local time, of the day that holds sec, moved by days. */
static int64_t HistoryMidnight(time_t sec, int days)
{
    struct tm tm;
    localtime_r(&sec, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    return (int64_t)mktime(&tm);
}

// Tries the fixed words first, then an age such as -10m, then a local date, a clock time or both.
// *ns is written only when the result is TRUE.
BOOL HistoryParseTime(PCSZ text, int64_t nowNs, int64_t *ns)
{
    time_t now = (time_t)(nowNs / NS_PER_S);
    if (strcmp(text, "now") == 0) {
        *ns = nowNs;
        return TRUE;
    }
    if (strcmp(text, "today") == 0 || strcmp(text, "yesterday") == 0) {
        *ns = HistoryMidnight(now, text[0] == 'y' ? -1 : 0) * NS_PER_S;
        return TRUE;
    }
    if (text[0] == '-') {
        /* -10m: so long before now. */
        long long n;
        char unit = 0;
        int used = 0;
        // %n is not counted in sscanf's result, so 2 means number and unit were both read; used
        // then shows whether anything follows. "-10m" gives n = 10, unit 'm', used = 3, and
        // text[4] must be the end.
        if (sscanf(text + 1, "%lld%c%n", &n, &unit, &used) != 2 || text[1 + used] != '\0' || n < 0)
            return FALSE;
        long long mult = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        // Keeps the age within 1000000000 seconds, so the product with NS_PER_S fits 64 bits.
        if (mult == 0 || n > 1000000000LL / mult)
            return FALSE;
        *ns = nowNs - n * mult * NS_PER_S;
        return TRUE;
    }
    struct tm tm;
    time_t t = now;
    // Today's date is the default, which a clock time alone keeps.
    localtime_r(&t, &tm);
    int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
    const char *clock = text;
    if (sscanf(text, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && (text[used] == '\0' || text[used] == ' ' ||
                                                                   text[used] == 'T')) {
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        // A date alone leaves no clock to parse, so h, mi and s stay 0: midnight.
        clock = text[used] == '\0' ? NULL : text + used + 1;
        if (mo < 1 || mo > 12 || d < 1 || d > 31)
            return FALSE;
    }
    if (clock != NULL) {
        used = 0;
        // used is set after the minutes and again after the seconds, so "12:30" ends at 5 and
        // "12:30:15" at 8, while "12:30:" is refused for its trailing colon.
        int got = sscanf(clock, "%2d:%2d%n:%2d%n", &h, &mi, &used, &s, &used);
        if (got < 2 || clock[used] != '\0' || h > 23 || mi > 59 || s > 60)
            return FALSE;
        if (got == 2)
            s = 0;
    }
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    time_t at = mktime(&tm);
    if (at == (time_t)-1)
        return FALSE;
    *ns = (int64_t)at * NS_PER_S;
    return TRUE;
}

/* The date of a day count since 1970 (proleptic Gregorian). */
static VOID HistoryCivil(int64_t days, int *y, unsigned *m, unsigned *d)
{
    // Counts from 1 March of year 0, which puts the leap day last in each year. Day 0 becomes
    // 719468: era 4, yoe 369, doy 306, mp 10, hence 1 January 1970.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = (unsigned)(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int)(yoe + era * 400) + (*m <= 2);
}

ULONG HistoryFormatTime(int64_t ns, CHAR *buf)
{
    static thread_local int64_t hourKnown = INT64_MIN;
    static thread_local long offset;
    // Rounds down before 1970 too: ns = -1 gives second -1, leaving 999999 microseconds.
    int64_t sec = ns >= 0 ? ns / NS_PER_S : (ns - NS_PER_S + 1) / NS_PER_S;
    if (sec / 3600 != hourKnown) {
        struct tm tm;
        time_t t = (time_t)sec;
        localtime_r(&t, &tm);
        offset = tm.tm_gmtoff;
        hourKnown = sec / 3600;
    }
    return HistoryFormatTimeIn(ns, offset, buf);
}

// offset is in seconds east of UTC; buf must hold 40 bytes.
ULONG HistoryFormatTimeIn(int64_t ns, LONG offset, CHAR *buf)
{
    int64_t sec = ns >= 0 ? ns / NS_PER_S : (ns - NS_PER_S + 1) / NS_PER_S;
    long micros = (long)((ns - sec * NS_PER_S) / 1000);
    int64_t local = sec + offset;
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long rest = (long)(local - days * 86400);
    int y;
    unsigned m, d;
    HistoryCivil(days, &y, &m, &d);
    // The sign is printed separately, so -12600 becomes "-03:30".
    long off = offset < 0 ? -offset : offset;
    int n = snprintf(buf, 40, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld%c%02ld:%02ld", y, m, d, rest / 3600,
                     rest / 60 % 60, rest % 60, micros, offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return n < 0 ? 0 : (ULONG)n;
}
