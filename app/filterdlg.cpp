/*
 * View > Filter...: the senders known to the view, each with a check box
 * that shows or hides its lines, "Only This One", and "Show only lines
 * containing".  Ok applies all of it at once; Cancel changes nothing.
 *
 * The list shows one sender per line, "[x]" while its lines are shown; Space
 * on the list toggles the selected one.  A sender is "connected" while a
 * connection under its user name is open, else "gone".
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
} filterDlg;

/* A connection under the sender's name, as the view keeps it (its first
 * VIEW_NAME_SIZE - 1 bytes). */
struct FilterDlgNameSearch {
    PCSZ userName; /* the sender's name in the view */
    BOOL found;    /* a connected user has it */
};

static BOOL FilterDlgMatchName(PCSZ userName, PVOID context) {
    FilterDlgNameSearch *search = (FilterDlgNameSearch *)context;
    search->found = strncmp(userName, search->userName, VIEW_NAME_SIZE - 1) == 0;
    return !search->found;
}

static BOOL FilterDlgConnected(PCSZ userName) {
    FilterDlgNameSearch search = {userName, FALSE};
    WalkConnectedUsers(FilterDlgMatchName, &search);
    return search.found;
}

static VOID FilterDlgItemText(USHORT k, CHAR *buf, size_t size) {
    const ViewClient *c = &filterDlg.clients[k];
    /* The name's column is 16 cells wide, however many bytes its
     * characters take. */
    int cells = qelm::term::TextCells(c->userName, strlen(c->userName), qelm::term::TextUtf8(), false);
    int pad = cells < 16 ? 16 - cells : 0;
    snprintf(buf, size, "[%c] %s%*s pid %4x %6lu records  %s", filterDlg.hidden[k] ? ' ' : 'x', c->userName, pad,
             "", (unsigned)c->processId, (unsigned long)c->records,
             FilterDlgConnected(c->userName) ? "connected" : "gone");
}

static VOID FilterDlgShowItem(HWND hwnd, USHORT k) {
    CHAR text[128];
    FilterDlgItemText(k, text, sizeof text);
    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SETITEMTEXT, MPFROMSHORT(k), MPFROMP(text));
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
    for (USHORT k = 0; k < filterDlg.count; k++) {
        filterDlg.hidden[k] = filterDlg.clients[k].hidden;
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
            if (FilterDlgApply(hwnd))
                WinDismissDlg(hwnd, TRUE);
            break;
        case DID_CANCEL: /* Esc, from whichever control has the focus */
        case DID_CANCELBUTTON:
            WinDismissDlg(hwnd, TRUE);
            break;
        }
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
