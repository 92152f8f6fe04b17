/*
 * Searching the message area: the prompt in the status line, the moves
 * from match to match, and the ranges the view proc highlights.  What
 * matches is pattern.cpp's.
 *
 * Matching runs on the main thread over the lines the area holds (300 at
 * most); a search stops after SEARCH_TIME_LIMIT_MS and says so, so no
 * pattern holds the screen.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include "platform/winsys.h"

#define SEARCH_PROMPT_ID 5
#define SEARCH_LINE_SIZE 1024 /* a line as read for matching */

/* ---- Matching ----------------------------------------------------------- */

USHORT SearchMatches(PCSZ text, USHORT length, USHORT *start, USHORT *len, USHORT max) {
    USHORT n = 0, from = 0;

    if (!ViewState.search.on)
        return 0;
    while (n < max && from <= length && PatternFind(&ViewState.search, text, length, from, &start[n], &len[n])) {
        /* An empty match moves on by one, so the loop always ends. */
        from = (USHORT)(start[n] + (len[n] ? len[n] : 1));
        if (len[n])
            n++;
    }
    return n;
}

/* Sets the search from text; FALSE with the reason said when it cannot. */
static BOOL SearchSet(PCSZ text) {
    CHAR why[STATUS_SEGMENT_SIZE];

    if (PatternSet(&ViewState.search, text, why, sizeof why))
        return ViewState.search.on;
    ViewSay(why);
    return FALSE;
}

/* ---- Moving from match to match ----------------------------------------- */

LONG SearchMatchIndex(VOID) {
    for (LONG i = ViewItemCount() - 1; i >= 0; i--)
        if (ViewItemSerial(i) == ViewState.matchSerial)
            return i;
    return -1;
}

/* Looks from index from on, by step (-1: older, +1: newer); pauses the view
 * on the first line that matches.  none is said when there is none. */
static VOID SearchFrom(LONG from, LONG step, PCSZ none) {
    CHAR line[SEARCH_LINE_SIZE];
    ULONG began = ViewNowMs();
    LONG n = ViewItemCount();

    for (LONG i = from; i >= 0 && i < n; i += step) {
        USHORT len = ViewItemText(i, line, sizeof line);
        USHORT s, l;
        if (FilterHides(ViewItemSerial(i), line, len))
            continue; /* not on the screen: not a match to show */
        if (SearchMatches(line, len, &s, &l, 1)) {
            ViewState.matchSerial = ViewItemSerial(i);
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
    if (!ViewState.search.on) {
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
    if (!ViewState.search.on)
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
        SearchFrom(ViewItemCount() - 1, -1, "not found");
    return TRUE;
}
