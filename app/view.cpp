/*
 * The live view: the View menu's commands and keys, the client's layout
 * with the status line on its bottom row, and the ticker that refreshes
 * that line.
 *
 * Pausing is the list box's own (LM_SETHOLD): a paused view is drawn from a
 * copy of its rows, so the message area keeps its items and cap exactly as
 * without it.  The ticker is a thread that posts one WM_TIMER to the client
 * every VIEW_TICK_MS, and no second one while the first waits, so a busy
 * main thread never finds a pile of them; the refresh itself runs on the
 * main thread and sets the line's text only when it changed.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include "history/history.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "resources/resources.h"

#define STATUS_LINE_ID 4

ViewStateRecord ViewState;

BOOL StatusLineShown(VOID) {
    return ViewState.hwndStatus != NULLHANDLE && ViewState.statusLineShown.load();
}

/* ---- Layout ------------------------------------------------------------- */

/* The list window overhangs the client area by one border on every side
 * but the bottom when the status line is shown: there its border row lies
 * under the status line, which is above it in z-order. */
VOID ViewFitClient(VOID) {
    RECTL rcl;
    SHORT below;

    if (appState.hwndList == NULLHANDLE)
        return; /* the frame is still being made; the area is created fitted */
    WinQueryWindowRect(appState.hwndClient, &rcl);
    below = StatusLineShown() ? appState.cyBorder : 0;
    WinSetWindowPos(appState.hwndList, HWND_TOP, (SHORT)-appState.cxBorder, (SHORT)(below - appState.cyBorder),
                    (SHORT)((rcl.xRight - rcl.xLeft) + 2 * appState.cxBorder),
                    (SHORT)((rcl.yTop - rcl.yBottom) - below + 2 * appState.cyBorder),
                    SWP_SIZE | SWP_MOVE | SWP_SHOW);
    if (ViewState.hwndStatus == NULLHANDLE)
        return;
    if (below)
        WinSetWindowPos(ViewState.hwndStatus, HWND_TOP, 0, 0, (SHORT)(rcl.xRight - rcl.xLeft), below,
                        SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ZORDER);
    else
        WinShowWindow(ViewState.hwndStatus, FALSE);
}

/* ---- The message area's lines (main thread) ---------------------------- */

#define VIEW_TAKE_TRIES 3 /* takes of the lines before their entries are given up */

/* The items come in one send, under the window lock that every append
 * takes, so they were in the area together.  Their entries are read just
 * after: an entry is written before its line and kept until the ring comes
 * round, so one missing means lines came by the ring's worth meanwhile,
 * and the lines are taken again. */
VOID ViewTakeLines(ViewLines *lines) {
    for (int tries = 0;; tries++) {
        LISTITEMS q = {lines->text, sizeof lines->text, VIEW_LINES_MAX, lines->serial, lines->offset,
                       lines->length, 0, 0};
        WinSendMsg(appState.hwndList, LM_QUERYITEMS, MPVOID, MPFROMP(&q));
        lines->count = (LONG)q.count;
        BOOL all = TRUE;
        for (LONG i = 0; i < lines->count; i++) {
            lines->known[i] = QueryLineMeta(lines->serial[i], &lines->meta[i]);
            all = all && lines->known[i];
        }
        if (all || tries + 1 >= VIEW_TAKE_TRIES)
            return;
    }
}

PCSZ ViewLineText(const ViewLines *lines, LONG i) {
    return lines->text + lines->offset[i];
}

const LineMeta *ViewLineMeta(const ViewLines *lines, LONG i) {
    return lines->known[i] ? &lines->meta[i] : NULL;
}

LONG ViewLineIndex(const ViewLines *lines, ULONG serial) {
    for (LONG i = lines->count - 1; i >= 0; i--)
        if (lines->serial[i] == serial)
            return i;
    return -1;
}

/* ---- The ticker ---------------------------------------------------------- */

ULONG ViewNowMs(VOID) {
    SEL global = 0, local = 0;

    DosGetInfoSeg(&global, &local);
    PGINFOSEG info = MAKEPGINFOSEG(global);
    return info ? info->msecs : 0;
}

/* Ends when the client is gone (the post fails), at shutdown. */
static VOID ViewTickerThread(VOID) {
    for (;;) {
        DosSemRequest(&ViewState.tickSemaphore, VIEW_TICK_MS); /* kept set: a sleep */
        DosSemSet(&ViewState.tickSemaphore);
        if (ViewState.tickPending.exchange(TRUE))
            continue; /* the last one is still queued */
        if (!WinPostMsg(appState.hwndClient, WM_TIMER, MPFROMSHORT(VIEW_TIMER_ID), MPVOID))
            return;
    }
}

/* While the history is kept the paused view's moves reach every record
 * in it: the message area leaves them to the view. */
static VOID ViewOwnMoves(BOOL on) {
    static BOOL set;
    if (on == set)
        return;
    set = on;
    WinSendMsg(appState.hwndList, LM_SETOWNERMOVES, MPFROMSHORT(on), MPVOID);
}

VOID ViewTick(VOID) {
    CHAR text[STATUS_LINE_SIZE];

    ViewState.tickPending = FALSE;
    StatusLineSampleRate(ViewNowMs());
    FilterUpdate(FALSE);
    SearchTick();
    FilterDlgTick();
    HistViewTick();
    if (!StatusLineShown())
        return;
    StatusLineCompose(text, sizeof text);
    if (strcmp(text, ViewState.statusText) == 0)
        return;
    memcpy(ViewState.statusText, text, sizeof text);
    WinSetWindowText(ViewState.hwndStatus, ViewState.statusText);
}

VOID ViewRedraw(VOID) {
    WinSendMsg(appState.hwndList, LM_SETVIEWPROC, MPFROMP((PVOID)ViewRowProc), MPVOID);
    HistViewRefresh();
}

/* The line at once after a command, not at the next tick. */
static VOID ViewRefresh(VOID) {
    CHAR text[STATUS_LINE_SIZE];

    if (!StatusLineShown())
        return;
    StatusLineCompose(text, sizeof text);
    memcpy(ViewState.statusText, text, sizeof text);
    WinSetWindowText(ViewState.hwndStatus, ViewState.statusText);
}

static VOID ViewSetHold(BOOL on) {
    if (!on)
        HistViewEnd();
    WinSendMsg(appState.hwndList, LM_SETHOLD, MPFROMSHORT(on), MPVOID);
}

VOID ViewFollow(VOID) {
    ViewSetHold(FALSE);
    ViewRefresh();
}

VOID ViewSay(PCSZ text) {
    snprintf(ViewState.message, sizeof ViewState.message, "%s", text);
    ViewState.messageMs = ViewNowMs();
    ViewRefresh();
}

VOID ViewStart(VOID) {
    TID tid = 0;

    ViewState.hwndStatus = WinCreateWindow(appState.hwndClient, WC_STATIC, "", SS_TEXT | DT_LEFT, 0, 0, 0, 0,
                                           appState.hwndClient, HWND_TOP, STATUS_LINE_ID, NULL, NULL);
    ViewState.statusLineShown = ViewState.hwndStatus != NULLHANDLE && !ViewState.startHidden;
    ViewFitClient();
    ViewRedraw();
    ViewOwnMoves(HistoryQuerySize() != 0);
    if (ViewState.startPaused)
        ViewSetHold(TRUE);
    ViewRefresh();
    DosSemSet(&ViewState.tickSemaphore);
    DosCreateThread(ViewTickerThread, &tid, NULL);
}

/* ---- Commands and keys --------------------------------------------------- */

static BOOL ViewHeld(VOID) {
    LISTVIEW view = {FALSE, 0, 0};

    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    return view.held;
}

BOOL ViewCommand(USHORT id) {
    switch (id) {
    case IDM_VIEW_PAUSE:
        ViewSetHold(!ViewHeld());
        break;
    case IDM_VIEW_FOLLOW:
        ViewSetHold(FALSE);
        break;
    case IDM_VIEW_SEARCH:
    case IDM_VIEW_SEARCHOLDEST:
        SearchOpenPrompt(id == IDM_VIEW_SEARCHOLDEST);
        return TRUE;
    case IDM_VIEW_GOTIME:
        SearchOpenTimePrompt();
        return TRUE;
    case IDM_VIEW_NEXTOLDER:
    case IDM_VIEW_NEXTNEWER:
        SearchNext(id == IDM_VIEW_NEXTOLDER);
        return TRUE;
    case IDM_VIEW_FILTER:
        WinDlgBox(HWND_DESKTOP, appState.hwndClient, FilterDlgProc, NULLHANDLE, IDD_FILTER, NULL);
        break;
    case IDM_VIEW_SHOWALL:
        FilterShowAll();
        break;
    case IDM_VIEW_TIMESTAMPS:
        ViewState.timestamps = (USHORT)((ViewState.timestamps + 1) % VIEW_TIME_MODES);
        ViewRedraw();
        break;
    case IDM_VIEW_SENTTIME:
        /* Turned on, it shows at once: the clock column comes on with it. */
        ViewState.sentTime = !ViewState.sentTime;
        if (ViewState.sentTime)
            ViewState.timestamps = VIEW_TIME_CLOCK;
        ViewSay(ViewState.sentTime ? "time column: the sender's own time (~ marks arrival)" : "time column: arrival");
        ViewRedraw();
        break;
    case IDM_VIEW_COLOUR:
        ViewState.colourByClient = !ViewState.colourByClient;
        ViewRedraw();
        break;
    case IDM_VIEW_PROGCOLOURS:
        ViewState.programColoursOff = !ViewState.programColoursOff;
        ViewRedraw();
        break;
    case IDM_VIEW_LEVELCOLOURS:
        ViewState.levelColoursOff = !ViewState.levelColoursOff;
        ViewRedraw();
        break;
    case IDM_VIEW_OLDERERROR:
    case IDM_VIEW_OLDERWARNING:
        ViewOlderLevel(id == IDM_VIEW_OLDERERROR);
        break;
    case IDM_VIEW_SAVE:
        WinDlgBox(HWND_DESKTOP, appState.hwndClient, SaveViewDlgProc, NULLHANDLE, IDD_SAVEVIEW, NULL);
        return TRUE;
    case IDM_VIEW_COPY:
        ViewCopy();
        return TRUE;
    case IDM_VIEW_STATUSLINE:
        if (ViewState.hwndStatus == NULLHANDLE)
            return TRUE;
        ViewState.statusLineShown = !ViewState.statusLineShown.load();
        ViewFitClient();
        break;
    default:
        return FALSE;
    }
    ViewRefresh();
    return TRUE;
}

/* A vertical move the message area left to the view: over the history
 * when it has the records, else the list box's own. */
static BOOL ViewMove(MPARAM mp1, MPARAM mp2, USHORT vk) {
    if (vk == VK_END) {
        ViewFollow();
        return TRUE;
    }
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!view.held && (vk == VK_DOWN || vk == VK_PAGEDOWN))
        return TRUE; /* following: nothing newer to go to */
    if (!view.held)
        ViewSetHold(TRUE);
    LONG page = view.height > 1 ? (LONG)view.height - 1 : 1;
    if (!HistViewMove(vk, page)) {
        /* Nothing kept to show: the list box moves over its own lines. */
        ViewOwnMoves(FALSE);
        WinSendMsg(appState.hwndList, WM_CHAR, mp1, mp2);
        ViewOwnMoves(HistoryQuerySize() != 0);
    }
    ViewRefresh();
    return TRUE;
}

VOID ViewScroll(MPARAM mp2) {
    USHORT cmd = SHORT2FROMMP(mp2);
    USHORT vk = cmd == SB_LINEUP ? VK_UP : cmd == SB_LINEDOWN ? VK_DOWN : cmd == SB_PAGEUP ? VK_PAGEUP
                                                                     : cmd == SB_PAGEDOWN ? VK_PAGEDOWN : 0;
    if (vk == 0)
        return;
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!view.held && vk != VK_UP && vk != VK_PAGEUP)
        return;
    if (!view.held)
        ViewSetHold(TRUE);
    if (!HistViewMove(vk, view.height > 1 ? (LONG)view.height - 1 : 1)) {
        ViewOwnMoves(FALSE);
        WinSendMsg(appState.hwndList, WM_VSCROLL, MPVOID, mp2);
        ViewOwnMoves(HistoryQuerySize() != 0);
    }
    ViewRefresh();
}

/* Plain characters only: with Ctrl or Alt they belong to the accelerators
 * and the menu bar. */
BOOL ViewKey(MPARAM mp1, MPARAM mp2) {
    static const struct {
        CHAR key;
        USHORT id;
    } keys[] = {
        {'p', IDM_VIEW_PAUSE},
        {'s', IDM_VIEW_STATUSLINE},
        {'/', IDM_VIEW_SEARCH},
        {'?', IDM_VIEW_SEARCHOLDEST},
        {'n', IDM_VIEW_NEXTOLDER},
        {'N', IDM_VIEW_NEXTNEWER},
        {'f', IDM_VIEW_FILTER},
        {'a', IDM_VIEW_SHOWALL},
        {'t', IDM_VIEW_TIMESTAMPS},
        {'T', IDM_VIEW_SENTTIME},
        {'k', IDM_VIEW_COLOUR},
        {'e', IDM_VIEW_PROGCOLOURS},
        {'E', IDM_VIEW_OLDERERROR},
        {'W', IDM_VIEW_OLDERWARNING},
        {'g', IDM_VIEW_GOTIME},
        {'c', IDM_VIEW_COPY},
        {'w', IDM_VIEW_SAVE},
    };
    USHORT fs = SHORT1FROMMP(mp1);
    USHORT ch = SHORT1FROMMP(mp2);
    USHORT vk = SHORT2FROMMP(mp2);

    if (SearchPromptKey(fs, vk))
        return TRUE;
    if (!(fs & KC_KEYUP) && (fs & KC_VIRTUALKEY) && vk == VK_ESC)
        return SearchClear();
    if (!(fs & KC_KEYUP) && (fs & KC_VIRTUALKEY) && !(fs & KC_ALT) &&
        (vk == VK_UP || vk == VK_DOWN || vk == VK_PAGEUP || vk == VK_PAGEDOWN || vk == VK_HOME || vk == VK_END) &&
        (!(fs & KC_CTRL) || vk == VK_HOME || vk == VK_END))
        return ViewMove(mp1, mp2, vk);
    if (!(fs & KC_KEYUP) && (fs & KC_VIRTUALKEY) && vk == VK_F1 && !(fs & (KC_CTRL | KC_ALT | KC_SHIFT))) {
        WinPostMsg(appState.hwndClient, WM_HELP, MPFROMSHORT(IDM_HELP), MPVOID);
        return TRUE;
    }
    if ((fs & KC_KEYUP) || !(fs & KC_CHAR) || (fs & (KC_CTRL | KC_ALT)))
        return FALSE;
    if (ch == 'q') { /* Exit, as F3 */
        WinPostMsg(appState.hwndClient, WM_COMMAND, MPFROMSHORT(IDM_EXIT), MPVOID);
        return TRUE;
    }
    for (const auto &k : keys)
        if (ch == (USHORT)(UCHAR)k.key)
            return ViewCommand(k.id);
    return FALSE;
}
