/*
 * View > Save View As... and the copy key: the lines the view holds, as
 * the screen shows them, to a file the user names or to the terminal's
 * clipboard.
 *
 * Save writes every line of the area the filters leave (not only those on
 * the screen), oldest first, each with its time column when one is shown
 * and a line feed, without borders; the log file is not touched.  Copy
 * takes the current search match's record, or else the top line of a
 * paused view, and hands it to WinSetClipbrdText, which sends it only as
 * base64 inside OSC 52.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "resources/resources.h"

#define SAVE_LINE_SIZE 1024  /* a line as read from the area */
#define COPY_TEXT_SIZE 4096  /* a record's lines, joined */

static CHAR saveViewName[LOG_FILE_NAME_SIZE] = "VIEW.TXT"; /* offered the next time */

/* Writes the view into the file name; the box of a failed open or write is
 * owned by hwndOwner.  FALSE when the file could not be opened or written. */
static BOOL SaveViewTo(HWND hwndOwner, PCSZ name) {
    HFILE file = 0;
    USHORT action = 0, wrote = 0;
    CHAR text[STATUS_SEGMENT_SIZE + LOG_FILE_NAME_SIZE];

    USHORT rc = DosOpen(name, &file, &action, 0, FILE_NORMAL, OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS,
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY, 0);
    if (rc != NO_ERROR) {
        snprintf(text, sizeof text, "Error %u opening %s.  Try a new name.", (unsigned)rc, name);
        WinMessageBox(HWND_DESKTOP, hwndOwner, text, "SAVE VIEW ERROR", 0, MB_CANCEL | MB_ICONHAND);
        return FALSE;
    }
    ULONG lines = 0;
    LONG n = ViewItemCount();
    for (LONG i = 0; i < n; i++) {
        CHAR line[SAVE_LINE_SIZE + 40];
        CHAR item[SAVE_LINE_SIZE];
        ULONG serial = ViewItemSerial(i);
        USHORT len = ViewItemText(i, item, sizeof item);
        if (FilterHides(serial, item, len))
            continue;
        ViewTimeColumn(serial, line, 40);
        size_t at = strlen(line);
        memcpy(line + at, item, len);
        line[at + len] = '\n';
        rc = DosWrite(file, line, (USHORT)(at + len + 1), &wrote);
        if (rc == NO_ERROR && wrote != at + len + 1)
            rc = ERROR_DISK_FULL;
        if (rc != NO_ERROR) {
            DosClose(file);
            snprintf(text, sizeof text, "Error %u writing %s.  The view is not saved.", (unsigned)rc, name);
            WinMessageBox(HWND_DESKTOP, hwndOwner, text, "SAVE VIEW ERROR", 0, MB_CANCEL | MB_ICONHAND);
            return FALSE;
        }
        lines++;
    }
    DosClose(file);
    snprintf(text, sizeof text, "saved %lu lines to %s", (unsigned long)lines, name);
    ViewSay(text);
    return TRUE;
}

MRESULT SaveViewDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    CHAR name[LOG_FILE_NAME_SIZE];

    switch (msg) {
    case WM_INITDLG:
        WinSendDlgItemMsg(hwnd, DID_SAVEVIEW_NAME, EM_SETTEXTLIMIT, MPFROMSHORT(LOG_FILE_NAME_SIZE - 1), MPVOID);
        WinSetDlgItemText(hwnd, DID_SAVEVIEW_NAME, saveViewName);
        return MRFROMSHORT(FALSE);
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OKBUTTON:
            WinQueryDlgItemText(hwnd, DID_SAVEVIEW_NAME, sizeof name, name);
            AppUpperCase(name); /* as the log file's name */
            memcpy(saveViewName, name, sizeof name);
            if (SaveViewTo(hwnd, name))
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

/* The current match's record: its lines around the match, joined by line
 * feeds.  0 when there is no current match in the area. */
static ULONG CopyMatchRecord(CHAR *buf, ULONG size) {
    LONG n = ViewItemCount(), at;
    LineMeta m, other;

    if (!ViewState.search.on)
        return 0;
    at = SearchMatchIndex();
    if (at < 0 || !QueryLineMeta(ViewState.matchSerial, &m))
        return 0;
    LONG first = at, last = at;
    while (m.record != 0 && first > 0 && QueryLineMeta(ViewItemSerial(first - 1), &other) && other.record == m.record)
        first--;
    while (m.record != 0 && last + 1 < n && QueryLineMeta(ViewItemSerial(last + 1), &other) && other.record == m.record)
        last++;
    ULONG used = 0;
    for (LONG i = first; i <= last && used + 2 < size; i++) {
        if (i > first)
            buf[used++] = '\n';
        used += ViewItemText(i, buf + used, (USHORT)(size - used < SAVE_LINE_SIZE ? size - used : SAVE_LINE_SIZE));
    }
    return used;
}

VOID ViewCopy(VOID) {
    static CHAR text[COPY_TEXT_SIZE];
    CHAR said[STATUS_SEGMENT_SIZE];
    LISTVIEW view = {FALSE, 0, 0};

    ULONG len = CopyMatchRecord(text, sizeof text);
    if (len == 0) {
        WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
        LONG got = view.held ? SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYVIEWROW,
                                                      MPFROM2SHORT(0, SAVE_LINE_SIZE), MPFROMP(text)))
                             : LIT_NONE;
        if (got == LIT_NONE) {
            ViewSay("nothing to copy: pause the view (p) or search (/)");
            return;
        }
        len = (ULONG)got;
    }
    if (!WinSetClipbrdText(appState.hab, text, len)) {
        ViewSay("copy failed: no terminal");
        return;
    }
    snprintf(said, sizeof said, "copied %lu bytes (OSC 52 sent)", (unsigned long)len);
    ViewSay(said);
}
