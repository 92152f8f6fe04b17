/*
 * What search and filter look for: plain text without regard to ASCII
 * case, or "re:" and an extended regular expression (POSIX, case counts).
 *
 * Back-references are refused: without them the library matches in time
 * bounded by the line's length times the pattern's, so no pattern can hold
 * the main thread on the area's lines (255 characters at most each).
 */
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#define PATTERN_LINE_SIZE 1024 /* a line as matched; the area's are 255 at most */

BOOL PatternSet(TextPattern *p, PCSZ text, CHAR *why, ULONG size) {
    if (p->on && p->regex)
        regfree(&p->re);
    p->on = FALSE;
    p->regex = FALSE;
    snprintf(p->text, sizeof p->text, "%s", text);
    if (strncmp(text, "re:", 3) != 0) {
        p->on = text[0] != '\0';
        return TRUE;
    }
    const CHAR *pattern = text + 3;
    for (const CHAR *c = pattern; *c; c++) {
        if (*c == '\\' && c[1] >= '1' && c[1] <= '9') {
            snprintf(why, size, "bad regular expression: back-references are not allowed");
            return FALSE;
        }
        if (*c == '\\' && c[1])
            c++;
    }
    int rc = regcomp(&p->re, pattern, REG_EXTENDED);
    if (rc != 0) {
        CHAR reason[64];
        regerror(rc, &p->re, reason, sizeof reason);
        regfree(&p->re);
        snprintf(why, size, "bad regular expression: %s", reason);
        return FALSE;
    }
    p->regex = TRUE;
    p->on = TRUE;
    return TRUE;
}

/* ASCII letters only, whatever the locale says of other bytes. */
static inline UCHAR PatternFold(UCHAR c) {
    return c >= 'A' && c <= 'Z' ? (UCHAR)(c - 'A' + 'a') : c;
}

BOOL PatternFind(const TextPattern *p, PCSZ text, USHORT length, USHORT from, USHORT *start, USHORT *len) {
    if (!p->on)
        return FALSE;
    if (p->regex) {
        CHAR line[PATTERN_LINE_SIZE];
        USHORT n = length < sizeof line - 1 ? length : (USHORT)(sizeof line - 1);
        memcpy(line, text, n);
        line[n] = '\0';
        if (from > n)
            return FALSE;
        regmatch_t m;
        if (regexec(&p->re, line + from, 1, &m, from ? REG_NOTBOL : 0) != 0)
            return FALSE;
        *start = (USHORT)(from + m.rm_so);
        *len = (USHORT)(m.rm_eo - m.rm_so);
        return TRUE;
    }
    size_t k = strlen(p->text);
    if (k == 0)
        return FALSE;
    UCHAR first = PatternFold((UCHAR)p->text[0]);
    for (size_t i = from; i + k <= length; i++) {
        if (PatternFold((UCHAR)text[i]) != first)
            continue; /* the usual case, kept short: the view asks for every row it draws */
        size_t j = 1;
        while (j < k && PatternFold((UCHAR)text[i + j]) == PatternFold((UCHAR)p->text[j]))
            j++;
        if (j == k) {
            *start = (USHORT)i;
            *len = (USHORT)k;
            return TRUE;
        }
    }
    return FALSE;
}
