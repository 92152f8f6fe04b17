/*
 * View > Filter...: the senders known to the view, each with a check box
 * that shows or hides its lines, "Only This One", and "Show only lines
 * containing".  Ok applies all of it at once; Cancel changes nothing.
 *
 * The list shows one sender per line, "[x]" while its lines are shown; Space
 * on the list toggles the selected one.  A sender is "connected" exactly
 * while a connection of its process (its user name and process id, as the
 * connection's first record gave them) is open, else "gone"; the ticks
 * keep that word true while the dialog is open.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include "output/output.h"
#include "platform/term/text_reader.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "server/server.h"

/* The dialog's copy of the senders, refreshed by every opening. */
static struct {
    ViewClient clients[VIEW_MAX_CLIENTS]; /* as they were when the dialog opened */
    USHORT count;                         /* entries of clients */
    BOOL hidden[VIEW_MAX_CLIENTS];        /* the check boxes: TRUE = not shown */
    BOOL connected[VIEW_MAX_CLIENTS];     /* as each line says it */
    HWND hwnd;                            /* the dialog while it is open, else 0 */
} filterDlg;

/* A connection of the sender's process: its name, as the view keeps it
 * (the first VIEW_NAME_SIZE - 1 bytes), and its process id. */
struct FilterDlgSenderSearch {
    const ViewClient *client; /* the sender in the view */
    BOOL found;               /* a connection of that process is open */
};

static BOOL FilterDlgMatchSender(PCSZ userName, USHORT processId, PVOID context) {
    FilterDlgSenderSearch *search = (FilterDlgSenderSearch *)context;
    search->found = processId == search->client->processId &&
                    strncmp(userName, search->client->userName, VIEW_NAME_SIZE - 1) == 0;
    return !search->found;
}

static BOOL FilterDlgConnected(const ViewClient *client) {
    FilterDlgSenderSearch search = {client, FALSE};
    WalkConnectedSenders(FilterDlgMatchSender, &search);
    return search.found;
}

static VOID FilterDlgItemText(USHORT k, CHAR *buf, size_t size) {
    const ViewClient *c = &filterDlg.clients[k];
    /* The name's column is 16 cells wide, however many bytes its
     * characters take. */
    int cells = qelm::term::TextCells(c->userName, strlen(c->userName), qelm::term::TextUtf8(), false);
    int pad = cells < 16 ? 16 - cells : 0;
    snprintf(buf, size, "[%c] %s%*s pid %4x %6lu records  %s", filterDlg.hidden[k] ? ' ' : 'x', c->userName, pad,
             "", (unsigned)c->processId, (unsigned long)c->records, filterDlg.connected[k] ? "connected" : "gone");
}

static VOID FilterDlgShowItem(HWND hwnd, USHORT k) {
    CHAR text[128];
    FilterDlgItemText(k, text, sizeof text);
    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SETITEMTEXT, MPFROMSHORT(k), MPFROMP(text));
}

VOID FilterDlgTick(VOID) {
    if (filterDlg.hwnd == NULLHANDLE)
        return;
    for (USHORT k = 0; k < filterDlg.count; k++) {
        BOOL now = FilterDlgConnected(&filterDlg.clients[k]);
        if (now != filterDlg.connected[k]) {
            filterDlg.connected[k] = now;
            FilterDlgShowItem(filterDlg.hwnd, k);
        }
    }
}

/* Each sender's line in its colour: the list's items are numbered from 0
 * in sender order. */
static VOID FilterDlgRowProc(PLISTROW row) {
    if (row->serial < filterDlg.count)
        row->color = (UCHAR)(1 + ViewClientColour(&filterDlg.clients[row->serial]));
}

static VOID FilterDlgInit(HWND hwnd) {
    CHAR text[128];

    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SETVIEWPROC, MPFROMP((PVOID)FilterDlgRowProc), MPVOID);
    filterDlg.count = QueryViewClients(filterDlg.clients, VIEW_MAX_CLIENTS);
    filterDlg.hwnd = hwnd;
    for (USHORT k = 0; k < filterDlg.count; k++) {
        filterDlg.hidden[k] = filterDlg.clients[k].hidden;
        filterDlg.connected[k] = FilterDlgConnected(&filterDlg.clients[k]);
        FilterDlgItemText(k, text, sizeof text);
        WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(text));
    }
    if (filterDlg.count > 0)
        WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SELECTITEM, MPFROMSHORT(0), MPFROMSHORT(TRUE));
    WinSendDlgItemMsg(hwnd, DID_FILTER_TEXT, EM_SETTEXTLIMIT, MPFROMSHORT(SEARCH_TEXT_SIZE - 1), MPVOID);
    WinSetDlgItemText(hwnd, DID_FILTER_TEXT, ViewState.filter.on ? ViewState.filter.text : "");
    WinSendDlgItemMsg(hwnd, DID_FILTER_LEVEL, EM_SETTEXTLIMIT, MPFROMSHORT(12), MPVOID);
    WinSetDlgItemText(hwnd, DID_FILTER_LEVEL, FilterLowestLevelName());
}

static LONG FilterDlgSelection(HWND hwnd) {
    return SLONGFROMMR(WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), MPVOID));
}

static VOID FilterDlgToggle(HWND hwnd) {
    LONG k = FilterDlgSelection(hwnd);
    if (k < 0 || k >= filterDlg.count)
        return;
    filterDlg.hidden[k] = !filterDlg.hidden[k];
    FilterDlgShowItem(hwnd, (USHORT)k);
}

static VOID FilterDlgOnlyThisOne(HWND hwnd) {
    LONG sel = FilterDlgSelection(hwnd);
    if (sel < 0 || sel >= filterDlg.count)
        return;
    for (USHORT k = 0; k < filterDlg.count; k++) {
        filterDlg.hidden[k] = k != sel;
        FilterDlgShowItem(hwnd, k);
    }
}

/* FALSE (the dialog stays) when the text is a malformed expression. */
static BOOL FilterDlgApply(HWND hwnd) {
    CHAR text[SEARCH_TEXT_SIZE], why[STATUS_SEGMENT_SIZE];

    WinQueryDlgItemText(hwnd, DID_FILTER_LEVEL, sizeof text, text);
    USHORT before = ViewState.levelShown;
    if (!FilterSetLowestLevel(text)) {
        WinMessageBox(HWND_DESKTOP, hwnd, "Lowest level: one of EMERG, ALERT, CRIT, ERROR, WARNING, NOTICE, INFO, DEBUG, or none",
                      "FILTER", 0, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    WinQueryDlgItemText(hwnd, DID_FILTER_TEXT, sizeof text, text);
    if (!FilterSetText(text, why, sizeof why)) {
        ViewState.levelShown = before;
        WinMessageBox(HWND_DESKTOP, hwnd, why, "FILTER", 0, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    for (USHORT k = 0; k < filterDlg.count; k++)
        SetViewClientHidden(k, filterDlg.hidden[k]);
    FilterUpdate(TRUE);
    return TRUE;
}

MRESULT FilterDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        FilterDlgInit(hwnd);
        return MRFROMSHORT(FALSE);
    case WM_CHAR: {
        USHORT fs = SHORT1FROMMP(mp1);
        if (!(fs & KC_KEYUP) && SHORT1FROMMP(mp2) == ' ' &&
            WinQueryFocus(HWND_DESKTOP, FALSE) == WinWindowFromID(hwnd, DID_FILTER_LIST)) {
            FilterDlgToggle(hwnd);
            return MRFROMSHORT(TRUE);
        }
        break;
    }
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_FILTER_ONLY:
            FilterDlgOnlyThisOne(hwnd);
            break;
        case DID_OKBUTTON:
            if (FilterDlgApply(hwnd)) {
                filterDlg.hwnd = NULLHANDLE;
                WinDismissDlg(hwnd, TRUE);
            }
            break;
        case DID_CANCEL: /* Esc, from whichever control has the focus */
        case DID_CANCELBUTTON:
            filterDlg.hwnd = NULLHANDLE;
            WinDismissDlg(hwnd, TRUE);
            break;
        }
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
