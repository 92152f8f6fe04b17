/*
 * Searching the message area: the prompt in the status line, the matching
 * (plain text without regard to ASCII case, or "re:" and an extended
 * regular expression), the moves from match to match, and the ranges the
 * view proc highlights.
 *
 * Matching runs on the main thread over the lines the area holds (300 at
 * most, 255 characters each).  Back-references are refused, which leaves
 * the regular expressions the library matches in time bounded by the line's
 * length times the pattern's; a search still stops after
 * SEARCH_TIME_LIMIT_MS and says so, so no pattern holds the screen.
 */
#include "app/app.h"
#include "app/view.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "platform/winsys.h"

#define SEARCH_PROMPT_ID 5
#define SEARCH_LINE_SIZE 1024 /* a line as matched; the area's are 255 at most */

/* ---- Matching ----------------------------------------------------------- */

/* The first match in text[from, length): its start and length; FALSE if none. */
static BOOL SearchFind(PCSZ text, USHORT length, USHORT from, USHORT *start, USHORT *len) {
    if (ViewState.searchRegex) {
        CHAR line[SEARCH_LINE_SIZE];
        USHORT n = length < sizeof line - 1 ? length : (USHORT)(sizeof line - 1);
        memcpy(line, text, n);
        line[n] = '\0';
        if (from > n)
            return FALSE;
        regmatch_t m;
        if (regexec(&ViewState.searchRe, line + from, 1, &m, from ? REG_NOTBOL : 0) != 0)
            return FALSE;
        *start = (USHORT)(from + m.rm_so);
        *len = (USHORT)(m.rm_eo - m.rm_so);
        return TRUE;
    }
    size_t k = strlen(ViewState.searchText);
    if (k == 0)
        return FALSE;
    for (size_t i = from; i + k <= length; i++) {
        size_t j = 0;
        while (j < k && tolower((UCHAR)text[i + j]) == tolower((UCHAR)ViewState.searchText[j]))
            j++;
        if (j == k) {
            *start = (USHORT)i;
            *len = (USHORT)k;
            return TRUE;
        }
    }
    return FALSE;
}

USHORT SearchMatches(PCSZ text, USHORT length, USHORT *start, USHORT *len, USHORT max) {
    USHORT n = 0, from = 0;

    if (!ViewState.searchOn)
        return 0;
    while (n < max && from <= length && SearchFind(text, length, from, &start[n], &len[n])) {
        /* An empty match moves on by one, so the loop always ends. */
        from = (USHORT)(start[n] + (len[n] ? len[n] : 1));
        if (len[n])
            n++;
    }
    return n;
}

/* Compiles text as the search; FALSE with the reason said when it cannot. */
static BOOL SearchSet(PCSZ text) {
    CHAR why[STATUS_SEGMENT_SIZE];

    if (ViewState.searchOn && ViewState.searchRegex)
        regfree(&ViewState.searchRe);
    ViewState.searchOn = FALSE;
    ViewState.searchRegex = FALSE;
    snprintf(ViewState.searchText, sizeof ViewState.searchText, "%s", text);
    if (strncmp(text, "re:", 3) != 0) {
        ViewState.searchOn = text[0] != '\0';
        return ViewState.searchOn;
    }
    const CHAR *pattern = text + 3;
    for (const CHAR *c = pattern; *c; c++) {
        if (*c == '\\' && c[1] >= '1' && c[1] <= '9') {
            ViewSay("bad regular expression: back-references are not allowed");
            return FALSE;
        }
        if (*c == '\\' && c[1])
            c++;
    }
    int rc = regcomp(&ViewState.searchRe, pattern, REG_EXTENDED);
    if (rc != 0) {
        CHAR reason[64];
        regerror(rc, &ViewState.searchRe, reason, sizeof reason);
        regfree(&ViewState.searchRe);
        snprintf(why, sizeof why, "bad regular expression: %s", reason);
        ViewSay(why);
        return FALSE;
    }
    ViewState.searchRegex = TRUE;
    ViewState.searchOn = TRUE;
    return TRUE;
}

/* ---- Moving from match to match ----------------------------------------- */

static LONG SearchCount(VOID) {
    return SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMCOUNT, MPVOID, MPVOID));
}

static ULONG SearchSerial(LONG index) {
    return LONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMSERIAL, MPFROMSHORT(index), MPVOID));
}

/* The current match's index now, or -1 when its line has left the area. */
static LONG SearchMatchIndex(VOID) {
    for (LONG i = SearchCount() - 1; i >= 0; i--)
        if (SearchSerial(i) == ViewState.matchSerial)
            return i;
    return -1;
}

/* Looks from index from on, by step (-1: older, +1: newer); pauses the view
 * on the first line that matches.  none is said when there is none. */
static VOID SearchFrom(LONG from, LONG step, PCSZ none) {
    CHAR line[SEARCH_LINE_SIZE];
    ULONG began = ViewNowMs();
    LONG n = SearchCount();

    for (LONG i = from; i >= 0 && i < n; i += step) {
        USHORT len = SHORT1FROMMR(
            WinSendMsg(appState.hwndList, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof line), MPFROMP(line)));
        USHORT s, l;
        if (SearchMatches(line, len, &s, &l, 1)) {
            ViewState.matchSerial = SearchSerial(i);
            WinSendMsg(appState.hwndList, LM_SETHOLD, MPFROMSHORT(TRUE), MPFROMLONG(i + 1));
            ViewRedraw();
            ViewSay("");
            return;
        }
        if (ViewNowMs() - began > SEARCH_TIME_LIMIT_MS) {
            ViewSay("search stopped: it took too long");
            return;
        }
    }
    ViewRedraw();
    ViewSay(none);
}

VOID SearchNext(BOOL older) {
    if (!ViewState.searchOn) {
        ViewSay("no search: type / and a text");
        return;
    }
    LONG at = SearchMatchIndex();
    if (at < 0) /* the match left the area: start again from the end it left by */
        SearchFrom(older ? -1 : 0, older ? -1 : 1, "no more matches");
    else
        SearchFrom(at + (older ? -1 : 1), older ? -1 : 1, "no more matches");
}

BOOL SearchClear(VOID) {
    if (!ViewState.searchOn)
        return FALSE;
    SearchSet("");
    ViewRedraw();
    ViewSay("");
    return TRUE;
}

/* ---- The prompt ---------------------------------------------------------- */

VOID SearchOpenPrompt(BOOL fromOldest) {
    RECTL rcl;

    if (ViewState.hwndPrompt != NULLHANDLE)
        return;
    WinQueryWindowRect(appState.hwndClient, &rcl);
    ViewState.promptFromOldest = fromOldest;
    ViewSay(fromOldest ? "?" : "/");
    /* The prompt covers the status line but its first cell, which says / or ?. */
    ViewState.hwndPrompt = WinCreateWindow(appState.hwndClient, WC_ENTRYFIELD, "", WS_VISIBLE | ES_AUTOSCROLL,
                                           appState.cxBorder, 0, (SHORT)(rcl.xRight - rcl.xLeft - appState.cxBorder),
                                           appState.cyBorder, appState.hwndClient, HWND_TOP, SEARCH_PROMPT_ID,
                                           NULL, NULL);
    if (ViewState.hwndPrompt == NULLHANDLE)
        return;
    WinSendMsg(ViewState.hwndPrompt, EM_SETTEXTLIMIT, MPFROMSHORT(SEARCH_TEXT_SIZE - 1), MPVOID);
    WinSetFocus(HWND_DESKTOP, ViewState.hwndPrompt);
}

static VOID SearchClosePrompt(VOID) {
    WinDestroyWindow(ViewState.hwndPrompt);
    ViewState.hwndPrompt = NULLHANDLE;
    WinSetFocus(HWND_DESKTOP, appState.hwndList);
}

BOOL SearchPromptKey(USHORT fs, USHORT vk) {
    CHAR text[SEARCH_TEXT_SIZE];

    if (ViewState.hwndPrompt == NULLHANDLE || (fs & KC_KEYUP) || !(fs & KC_VIRTUALKEY))
        return FALSE;
    if (vk == VK_ESC) {
        SearchClosePrompt();
        ViewSay("");
        return TRUE;
    }
    if (vk != VK_NEWLINE && vk != VK_ENTER)
        return FALSE;
    WinQueryWindowText(ViewState.hwndPrompt, sizeof text, text);
    SearchClosePrompt();
    ViewSay("");
    if (text[0] == '\0' || !SearchSet(text)) {
        ViewRedraw();
        return TRUE;
    }
    if (ViewState.promptFromOldest)
        SearchFrom(0, 1, "not found");
    else
        SearchFrom(SearchCount() - 1, -1, "not found");
    return TRUE;
}
