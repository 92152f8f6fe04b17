/*
 * The log options dialog (template 9): the log file's name, and the switches
 * for screen output, file output, identity lines and truncation.
 *
 * The dialog reads and writes the output settings of output/ and reopens
 * the log file through OpenLogFile; the sinks there do the writing.  The
 * state below remembers what file output and the name were when the dialog
 * opened, so that Ok can tell whether the file must be reopened.
 */
#include "dialogs/dialogs.h"

#include <string.h>

#include "output/output.h"
#include "platform/winsys.h"
#include "resources/resources.h"

/* Dialog state, refreshed by every opening of the dialog. */
static struct {
    USHORT savedLogToFile;                    /* logToFile when the dialog opened */
    CHAR savedLogFileName[LOG_FILE_NAME_SIZE]; /* logFileName when the dialog opened */
} logOptions;

static VOID LogOptionsSetCheck(HWND hwnd, USHORT id, USHORT flag) {
    WinSendDlgItemMsg(hwnd, id, BM_SETCHECK, MPFROMSHORT(flag ? 1 : 0), MPVOID);
}

static USHORT LogOptionsQueryCheck(HWND hwnd, USHORT id) {
    return SHORT1FROMMR(WinSendDlgItemMsg(hwnd, id, BM_QUERYCHECK, MPVOID, MPVOID)) ? 1 : 0;
}

static VOID LogOptionsUpperCase(CHAR *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z')
            *s = (CHAR)(*s - 'a' + 'A');
}

/* True when the names differ with ASCII letters compared regardless of case. */
static BOOL LogOptionsNamesDiffer(const CHAR *a, const CHAR *b) {
    for (;; a++, b++) {
        CHAR ca = (*a >= 'a' && *a <= 'z') ? (CHAR)(*a - 'a' + 'A') : *a;
        CHAR cb = (*b >= 'a' && *b <= 'z') ? (CHAR)(*b - 'a' + 'A') : *b;
        if (ca != cb)
            return TRUE;
        if (ca == '\0')
            return FALSE;
    }
}

static VOID LogOptionsInit(HWND hwnd) {
    LogOptionsSetCheck(hwnd, DID_LOGTOFILE, OutputSettings.logToFile);
    LogOptionsSetCheck(hwnd, DID_SCREENSCROLL, OutputSettings.screenScroll);
    LogOptionsSetCheck(hwnd, DID_IDLOGGING, OutputSettings.idLogging);
    LogOptionsSetCheck(hwnd, DID_TRUNCATELOG, OutputSettings.truncateLog);
    WinSendDlgItemMsg(hwnd, DID_LOGFILENAME, EM_SETTEXTLIMIT, MPFROMSHORT(LOG_FILE_NAME_SIZE), MPVOID);
    logOptions.savedLogToFile = OutputSettings.logToFile;
    QueryLogFileName(logOptions.savedLogFileName);
    WinSetDlgItemText(hwnd, DID_LOGFILENAME, logOptions.savedLogFileName);
}

/* Ok: the steps run in this order; the truncation comes before any reopen,
 * so that with a new name the old file is cut before it is closed.  The
 * name goes through SetLogFileName because the reader thread may be opening
 * the file by that name at the same moment.
 *
 * File output that is switched on here starts only once the reopen is
 * done: the reopened file starts afresh at its first line, so a line that
 * the reader thread routed to the file before the reopen would be lost
 * from it.  (The switch from off to on always reopens.) */
static VOID LogOptionsApply(HWND hwnd) {
    CHAR name[LOG_FILE_NAME_SIZE];
    USHORT logToFile;

    OutputSettings.truncateLog = LogOptionsQueryCheck(hwnd, DID_TRUNCATELOG);
    if (OutputSettings.truncateLog)
        TruncateLogFile();

    OutputSettings.screenScroll = LogOptionsQueryCheck(hwnd, DID_SCREENSCROLL);
    logToFile = LogOptionsQueryCheck(hwnd, DID_LOGTOFILE);
    OutputSettings.logToFile = logToFile && logOptions.savedLogToFile;
    OutputSettings.idLogging = LogOptionsQueryCheck(hwnd, DID_IDLOGGING);

    WinQueryDlgItemText(hwnd, DID_LOGFILENAME, LOG_FILE_NAME_SIZE, name);
    LogOptionsUpperCase(name);
    SetLogFileName(name);

    if (LogOptionsNamesDiffer(name, logOptions.savedLogFileName) ||
        (logToFile && !logOptions.savedLogToFile)) {
        if (OpenLogFile(hwnd) != 0)
            logToFile = 0;
    }
    OutputSettings.logToFile = logToFile;
}

MRESULT LogOptionsDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        LogOptionsInit(hwnd);
        return MRFROMSHORT(FALSE);
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OKBUTTON:
            LogOptionsApply(hwnd);
            WinDismissDlg(hwnd, TRUE);
            break;
        case DID_CANCELBUTTON:
            WinDismissDlg(hwnd, TRUE);
            break;
        }
        return 0;
    case WM_HELP:
        if (SHORT1FROMMP(mp1) == DID_HELPBUTTON)
            WinMessageBox(HWND_DESKTOP, hwnd, "Enter log file name\nand options associated with logging",
                          "HELP", 0, MB_OK | MB_INFORMATION);
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
