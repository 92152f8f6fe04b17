/*
 * Searching the message area: the prompt in the status line, the moves
 * from match to match, and the ranges the view proc highlights.  What
 * matches is pattern.cpp's.
 *
 * A search reads one copy of the area's lines (ViewTakeLines) and stops
 * after SEARCH_TIME_LIMIT_MS, saying so.  The highlights are worked out
 * once per line and search, and for at most VIEW_MATCH_BUDGET_MS between
 * two ticks: a row drawn past that shows none until the tick draws the
 * area again.  So no pattern holds the screen.  A move that finds nothing
 * leaves the view as it was.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "platform/winsys.h"

#define SEARCH_PROMPT_ID 5
#define SEARCH_HILITE_RING LINE_META_RING /* lines whose highlights are kept, by serial */

static ViewLines searchLines; /* the area's lines as the last search read them */

/* The highlights of the lines drawn lately. */
static struct {
    ULONG serial;                        /* 1 + the line's serial; 0 none */
    ULONG generation;                    /* the search they were found for */
    USHORT count;
    USHORT start[LISTROW_MAXHILITE];
    USHORT length[LISTROW_MAXHILITE];
} searchHilites[SEARCH_HILITE_RING];

/* ---- Matching ----------------------------------------------------------- */

/* Microseconds of a monotonic clock: a highlight often takes less than one
 * of the clock's milliseconds, and they are added up. */
static unsigned long long SearchNowUs(VOID) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000000u + (unsigned long long)ts.tv_nsec / 1000u;
}

/* The ranges of text that match, at most max; an empty match is none and
 * moves on by one, so the loop always ends. */
static USHORT SearchRanges(PCSZ text, USHORT length, USHORT *start, USHORT *len, USHORT max) {
    USHORT n = 0, from = 0;

    while (n < max && from <= length && PatternFind(&ViewState.search, text, length, from, &start[n], &len[n])) {
        from = (USHORT)(start[n] + (len[n] ? len[n] : 1));
        if (len[n])
            n++;
    }
    return n;
}

VOID SearchHilites(PLISTROW row) {
    row->hilites = 0;
    row->current = 0;
    if (!ViewState.search.on)
        return;
    auto &e = searchHilites[row->serial % SEARCH_HILITE_RING];
    if (e.serial != row->serial + 1 || e.generation != ViewState.searchGeneration) {
        if (ViewState.hiliteSpentMs >= VIEW_MATCH_BUDGET_MS) {
            ViewState.hilitePending = TRUE;
            return;
        }
        unsigned long long began = SearchNowUs();
        e.count = SearchRanges(row->text, row->length, e.start, e.length, LISTROW_MAXHILITE);
        e.serial = row->serial + 1;
        e.generation = ViewState.searchGeneration;
        static unsigned long long spentUs; /* below a millisecond, carried */
        spentUs += SearchNowUs() - began;
        ViewState.hiliteSpentMs += (ULONG)(spentUs / 1000);
        spentUs %= 1000;
    }
    row->hilites = e.count;
    memcpy(row->hiliteStart, e.start, sizeof e.start);
    memcpy(row->hiliteLength, e.length, sizeof e.length);
    if (ViewState.matchSerial == row->serial + 1)
        for (USHORT k = 0; k < e.count; k++)
            if (e.start[k] == ViewState.matchStart)
                row->current = (USHORT)(k + 1);
}

VOID SearchTick(VOID) {
    ViewState.hiliteSpentMs = 0;
    if (!ViewState.hilitePending)
        return;
    ViewState.hilitePending = FALSE;
    WinInvalidateRect(appState.hwndList, NULL, FALSE);
}

/* Sets the search from text; FALSE with the reason said when it cannot. */
static BOOL SearchSet(PCSZ text) {
    CHAR why[STATUS_SEGMENT_SIZE];

    ViewState.searchGeneration++;
    ViewState.matchSerial = 0;
    if (PatternSet(&ViewState.search, text, why, sizeof why))
        return ViewState.search.on;
    ViewSay(why);
    return FALSE;
}

/* ---- Moving from match to match ----------------------------------------- */

static LISTVIEW SearchView(VOID) {
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    return view;
}

/* Whether line serial is on the rows of a paused view: a match there
 * needs no move, so a move never goes the wrong way. */
static BOOL SearchOnScreen(ULONG serial) {
    LISTVIEW view = SearchView();
    return view.held && view.rows > 0 && serial >= view.firstSerial && serial <= view.lastSerial;
}

/* Looks from line from on, by step (-1: older, +1: newer); pauses the view
 * on the first line shown that matches, on its top row (a move to an older
 * match puts it there even among the last lines, so the view never moves
 * to newer ones).  none is said when there is none, and the view is left
 * as it was. */
static BOOL SearchFrom(const ViewLines *lines, LONG from, LONG step, PCSZ none, BOOL older) {
    ULONG began = ViewNowMs();

    for (LONG i = from; i >= 0 && i < lines->count; i += step) {
        USHORT s, l;
        ULONG serial = lines->serial[i];
        if (FilterHidesLine(serial, ViewLineMeta(lines, i)))
            continue; /* not on the screen: not a match to show */
        if (SearchRanges(ViewLineText(lines, i), lines->length[i], &s, &l, 1) &&
            (SearchOnScreen(serial) ||
             WinSendMsg(appState.hwndList, LM_SETHOLDSERIAL, MPFROMLONG(serial), MPFROMSHORT(older)))) {
            ViewState.matchSerial = serial + 1;
            ViewState.matchStart = s;
            WinInvalidateRect(appState.hwndList, NULL, FALSE); /* the current match's colours */
            ViewSay("");
            return TRUE;
        }
        if (ViewNowMs() - began > SEARCH_TIME_LIMIT_MS) {
            ViewSay("search stopped: it took too long");
            return FALSE;
        }
    }
    ViewSay(none);
    return FALSE;
}

VOID SearchNext(BOOL older) {
    if (!ViewState.search.on) {
        ViewSay("no search: type / and a text");
        return;
    }
    if (HistSearchAvailable()) {
        HistSearchNext(older);
        return;
    }
    ViewTakeLines(&searchLines);
    LONG at = ViewState.matchSerial ? ViewLineIndex(&searchLines, ViewState.matchSerial - 1) : -1;
    LISTVIEW view = SearchView();
    if (older && view.held && view.rows > 0 && ViewState.matchSerial - 1 > view.lastSerial) {
        /* The view was moved above the match: older ones start above it. */
        at = ViewLineIndex(&searchLines, view.firstSerial);
        if (at < 0)
            at = 0;
    }
    if (at < 0) /* the match left the area: start again from the end it left by */
        SearchFrom(&searchLines, older ? -1 : 0, older ? -1 : 1, "no more matches", older);
    else
        SearchFrom(&searchLines, at + (older ? -1 : 1), older ? -1 : 1, "no more matches", older);
}

BOOL SearchClear(VOID) {
    if (HistSearchStop())
        return TRUE; /* the search that runs stops; its highlights stay */
    if (!ViewState.search.on)
        return FALSE;
    SearchSet("");
    ViewRedraw();
    ViewSay("");
    return TRUE;
}

/* ---- The prompt ---------------------------------------------------------- */

static VOID SearchPrompt(BOOL fromOldest, BOOL time) {
    RECTL rcl;

    if (ViewState.hwndPrompt != NULLHANDLE)
        return;
    WinQueryWindowRect(appState.hwndClient, &rcl);
    ViewState.promptFromOldest = fromOldest;
    ViewState.promptTime = time;
    ViewSay(time ? "g" : fromOldest ? "?" : "/");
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

VOID SearchOpenPrompt(BOOL fromOldest) {
    SearchPrompt(fromOldest, FALSE);
}

VOID SearchOpenTimePrompt(VOID) {
    SearchPrompt(FALSE, TRUE);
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
        ViewState.promptTime = FALSE;
        SearchClosePrompt();
        ViewSay("");
        return TRUE;
    }
    if (vk != VK_NEWLINE && vk != VK_ENTER)
        return FALSE;
    WinQueryWindowText(ViewState.hwndPrompt, sizeof text, text);
    SearchClosePrompt();
    ViewSay("");
    if (ViewState.promptTime) {
        ViewState.promptTime = FALSE;
        if (text[0] != '\0')
            HistViewGoTime(text);
        return TRUE;
    }
    BOOL found = FALSE;
    if (text[0] != '\0' && SearchSet(text) && HistSearchAvailable()) {
        HistSearchFirst(ViewState.promptFromOldest);
        ViewRedraw(); /* the new highlights */
        return TRUE;
    }
    if (ViewState.search.on) {
        ViewTakeLines(&searchLines);
        found = ViewState.promptFromOldest ? SearchFrom(&searchLines, 0, 1, "not found", FALSE)
                                           : SearchFrom(&searchLines, searchLines.count - 1, -1, "not found", FALSE);
    }
    if (!found)
        ViewRedraw(); /* the old highlights go; the view stays where it is */
    return TRUE;
}
