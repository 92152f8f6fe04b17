/*
 * View > Save View As... and the copy key: the lines the view holds, as
 * the screen shows them, to a file the user names or to the terminal's
 * clipboard.
 *
 * Save writes every line of the area the filters leave (not only those on
 * the screen), oldest first, each with its time column when one is shown
 * and a line feed, without borders, from one copy of the area's lines.  It
 * writes a temporary file beside the one named and puts it in that name's
 * place only once every byte is in it (DosOpenReplace), so a failed save
 * leaves the old file as it was; the open log file is never its target,
 * whatever name reaches it.  Copy takes the current search match's record,
 * or else the top line of a paused view, and hands it to WinSetClipbrdText,
 * which sends it only as base64 inside OSC 52.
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
static ViewLines saveLines;                                /* the area's lines as saved or copied */

/* The open of the temporary file and its commit, each under the log file
 * lock so that the log file is what it is now (WithLogFileHandle). */
struct SaveOpen {
    PCSZ name;                      /* as the user gave it */
    HFILE file;                     /* the temporary file, once open */
    CHAR onDisk[LOG_FILE_NAME_SIZE]; /* the name as it is on disk */
};

static USHORT SaveOpenBesideLog(HFILE hfLog, PVOID context) {
    SaveOpen *s = (SaveOpen *)context;
    return DosOpenReplace(s->name, hfLog, &s->file, s->onDisk, sizeof s->onDisk);
}

static USHORT SaveCommitBesideLog(HFILE hfLog, PVOID context) {
    return DosCommitReplace(((SaveOpen *)context)->file, hfLog);
}

static VOID SaveError(HWND hwndOwner, PCSZ text) {
    WinMessageBox(HWND_DESKTOP, hwndOwner, text, "SAVE VIEW ERROR", 0, MB_CANCEL | MB_ICONHAND);
}

/* Writes the view into the file name; the box of a failed open or write is
 * owned by hwndOwner.  FALSE when the file could not be opened or written. */
static BOOL SaveViewTo(HWND hwndOwner, PCSZ name) {
    SaveOpen s = {name, 0, ""};
    USHORT wrote = 0;
    CHAR text[STATUS_SEGMENT_SIZE + 2 * LOG_FILE_NAME_SIZE];

    USHORT rc = WithLogFileHandle(SaveOpenBesideLog, &s);
    if (rc == ERROR_SHARING_VIOLATION) {
        snprintf(text, sizeof text, "%s is the log file in use.  Try a new name.", name);
        SaveError(hwndOwner, text);
        return FALSE;
    }
    if (rc != NO_ERROR) {
        snprintf(text, sizeof text, "Error %u opening %s.  Try a new name.", (unsigned)rc, name);
        SaveError(hwndOwner, text);
        return FALSE;
    }
    ViewTakeLines(&saveLines);
    FilterLookAt(&saveLines, FALSE);
    ULONG lines = 0;
    for (LONG i = 0; i < saveLines.count && rc == NO_ERROR; i++) {
        CHAR line[SAVE_LINE_SIZE + 40];
        ULONG serial = saveLines.serial[i];
        const LineMeta *m = ViewLineMeta(&saveLines, i);
        USHORT len = saveLines.length[i] < SAVE_LINE_SIZE ? saveLines.length[i] : (USHORT)SAVE_LINE_SIZE;
        if (FilterHidesLine(serial, m))
            continue;
        ViewTimeColumn(serial, m, line, 40);
        size_t at = strlen(line);
        memcpy(line + at, ViewLineText(&saveLines, i), len);
        line[at + len] = '\n';
        rc = DosWrite(s.file, line, (USHORT)(at + len + 1), &wrote);
        if (rc == NO_ERROR && wrote != at + len + 1)
            rc = ERROR_DISK_FULL;
        lines += rc == NO_ERROR;
    }
    if (rc != NO_ERROR)
        DosAbandonReplace(s.file);
    else
        rc = WithLogFileHandle(SaveCommitBesideLog, &s);
    if (rc != NO_ERROR) {
        snprintf(text, sizeof text, "Error %u writing %s.  The view is not saved.", (unsigned)rc, name);
        SaveError(hwndOwner, text);
        return FALSE;
    }
    snprintf(text, sizeof text, "saved %lu lines to %s", (unsigned long)lines, s.onDisk);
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
 * feeds, from one copy of the area's lines.  0 when there is no current
 * match in the area. */
static ULONG CopyMatchRecord(CHAR *buf, ULONG size) {
    if (!ViewState.search.on || ViewState.matchSerial == 0)
        return 0;
    ViewTakeLines(&saveLines);
    LONG at = ViewLineIndex(&saveLines, ViewState.matchSerial - 1);
    const LineMeta *m = at >= 0 ? ViewLineMeta(&saveLines, at) : NULL;
    if (m == NULL)
        return 0;
    LONG first = at, last = at;
    const LineMeta *other;
    while (m->record != 0 && first > 0 && (other = ViewLineMeta(&saveLines, first - 1)) != NULL &&
           other->record == m->record)
        first--;
    while (m->record != 0 && last + 1 < saveLines.count && (other = ViewLineMeta(&saveLines, last + 1)) != NULL &&
           other->record == m->record)
        last++;
    ULONG used = 0;
    for (LONG i = first; i <= last && used + 2 < size; i++) {
        if (i > first)
            buf[used++] = '\n';
        ULONG n = saveLines.length[i] < size - 1 - used ? saveLines.length[i] : size - 1 - used;
        memcpy(buf + used, ViewLineText(&saveLines, i), n);
        used += n;
    }
    buf[used] = '\0';
    return used;
}

VOID ViewCopy(VOID) {
    static CHAR text[COPY_TEXT_SIZE];
    CHAR said[STATUS_SEGMENT_SIZE];
    LISTVIEW view = {FALSE, 0, 0};

    ULONG len = HistViewCopyMatch(text, sizeof text);
    if (len == 0)
        len = CopyMatchRecord(text, sizeof text);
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
