/*
 * A text to look for, as the view's search and filter take it (and any
 * other reader of lines that wants the same rule): plain text without
 * regard to ASCII case, or "re:" and a regular expression.
 *
 * Expressions are compiled by a library made for untrusted patterns: it
 * matches in time linear in the line, and its memory is bounded when the
 * pattern is compiled (PATTERN_MAX_MEM), so a pattern that would need more
 * is refused with a line that says so.  A compiled program is also kept
 * small (PATTERN_MAX_PROGRAM steps), which bounds the time one line can
 * take; callers that match many lines still watch the clock.
 *
 * No window, no thread of its own: any thread may use a pattern it owns.
 */
#ifndef QELM_APP_PATTERN_H
#define QELM_APP_PATTERN_H

#include "platform/os2types.h"

#define PATTERN_TEXT_SIZE 200         /* a pattern as typed, the zero byte included */
#define PATTERN_MAX_MEM (1L << 20)    /* bytes an expression may take, compiled and matching */
#define PATTERN_MAX_PROGRAM 5000      /* steps of a compiled expression */

struct TextPattern {
    BOOL on;                          /* set: there is something to look for */
    BOOL regex;                       /* compiled holds it, else text is plain */
    CHAR text[PATTERN_TEXT_SIZE];     /* as typed */
    PVOID compiled;                   /* the compiled expression when regex (pattern.cpp's) */
};

/* Sets p from text (an empty text clears it), freeing what p held; FALSE
 * with why (size bytes) filled when text is a malformed or refused regular
 * expression, p then cleared.  p must be zero or set before. */
BOOL PatternSet(TextPattern *p, PCSZ text, CHAR *why, ULONG size);
/* Frees what p holds and clears it. */
VOID PatternClear(TextPattern *p);
/* The first match in text[from, length): its start and length. */
BOOL PatternFind(const TextPattern *p, PCSZ text, USHORT length, USHORT from, USHORT *start, USHORT *len);
/* Whether text holds a match at all (cheaper than PatternFind). */
BOOL PatternMatches(const TextPattern *p, PCSZ text, USHORT length);

#endif
