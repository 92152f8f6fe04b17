/*
 * What search and filter look for (pattern.h): plain text without regard
 * to ASCII case, or "re:" and a regular expression in the syntax of RE2
 * (case counts; no back-references, which no linear-time matcher has).
 *
 * Every byte is a character (Latin-1 to the library), as the lines are byte
 * strings: an expression never fails on a byte that is not UTF-8.  Groups
 * capture nothing, since only the whole match is ever asked for, which
 * also keeps the slow path of the matcher short.
 */
#include "app/pattern.h"

#include <re2/re2.h>
#include <stdio.h>
#include <string.h>

static RE2 *PatternRe(const TextPattern *p) {
    return static_cast<RE2 *>(p->compiled);
}

VOID PatternClear(TextPattern *p) {
    delete PatternRe(p);
    p->compiled = NULL;
    p->on = FALSE;
    p->regex = FALSE;
    p->text[0] = '\0';
}

BOOL PatternSet(TextPattern *p, PCSZ text, CHAR *why, ULONG size) {
    PatternClear(p);
    snprintf(p->text, sizeof p->text, "%s", text);
    if (strncmp(text, "re:", 3) != 0) {
        p->on = text[0] != '\0';
        return TRUE;
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(PATTERN_MAX_MEM);
    RE2 *re = new RE2(text + 3, options);
    if (!re->ok() || re->ProgramSize() > PATTERN_MAX_PROGRAM) {
        if (!re->ok() && re->error_code() != RE2::ErrorPatternTooLarge)
            snprintf(why, size, "bad regular expression: %s", re->error().c_str());
        else
            snprintf(why, size, "regular expression too large: make it simpler");
        delete re;
        p->text[0] = '\0';
        return FALSE;
    }
    p->compiled = re;
    p->regex = TRUE;
    p->on = TRUE;
    return TRUE;
}

/* ASCII letters only, whatever the locale says of other bytes. */
static inline UCHAR PatternFold(UCHAR c) {
    return c >= 'A' && c <= 'Z' ? (UCHAR)(c - 'A' + 'a') : c;
}

BOOL PatternFind(const TextPattern *p, PCSZ text, USHORT length, USHORT from, USHORT *start, USHORT *len) {
    if (!p->on || from > length)
        return FALSE;
    if (p->regex) {
        re2::StringPiece line(text, length), m;
        if (!PatternRe(p)->Match(line, from, length, RE2::UNANCHORED, &m, 1))
            return FALSE;
        *start = (USHORT)(m.data() - text);
        *len = (USHORT)m.size();
        return TRUE;
    }
    size_t k = strlen(p->text);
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

BOOL PatternMatches(const TextPattern *p, PCSZ text, USHORT length) {
    USHORT s, l;
    if (p->on && p->regex)
        return PatternRe(p)->Match(re2::StringPiece(text, length), 0, length, RE2::UNANCHORED, NULL, 0);
    return PatternFind(p, text, length, 0, &s, &l);
}
