/*
 * The log file: opening, writing, truncating and closing it, and telling
 * the user when that fails.  Both the reader thread (record lines) and the
 * main thread (the report, the log options dialog, shutdown) reach it, so
 * one lock covers the handle, the name and every file call: a close, reopen
 * or truncation never falls inside another thread's write, and each
 * thread's lines keep their order.  Message boxes are shown after the lock
 * is released, since a box waits for the user and the other thread must be
 * able to go on meanwhile; a box about a failed write or on-demand open is
 * shown on a thread of its own, one at a time, so that the reader that met
 * the failure goes on serving while the box waits.
 *
 * Choices that keep the file sound: a file that has to be created is empty;
 * the first line written after an open first cuts the file to length 0, so
 * no tail of an earlier run stays behind the new lines; each line goes out
 * whole with its CR LF; after the shutdown's close no line reopens the file.
 *
 * Gathering: a thread that called GatherLogLines (the reader) has its lines
 * collected in one buffer and written in one call at its FlushLogLines,
 * which it calls before it sleeps again, so a busy wake-up costs one write
 * instead of one per line.  Everything else that touches the file (a line
 * of another thread, a close, an open, a truncation) writes the collected
 * lines first, so the file's order is the order the lines were written in.
 */
#include <chrono>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <thread>

#include "output/output.h"
#include "output/testing.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"

#define LOG_BOX_TEXT_SIZE (LOG_FILE_NAME_SIZE + 64) /* longest box text and its zero */
#define LOG_GATHER_SIZE (1024 * 1024)                /* collected bytes: one write of them at once */

/* Log file state beyond the settings, one record for the process. */
static struct {
    std::mutex lock;     /* guards this record, logFileHandle, logFileName and the file */
    BOOL cutPending;     /* the file was opened and nothing written yet: cut before the first line */
    BOOL closedForGood;  /* CloseLogFileAtExit ran: nothing opens the file again */
    BOOL writeFailing;   /* a write failed and the user was told; cleared by a good write or open */
    size_t gathered;     /* bytes in gather: lines not yet written to the open file */
    CHAR gather[LOG_GATHER_SIZE];
    BOOL boxShowing;     /* a write error box is up on its own thread */
    HWND boxOwner;       /* its owner and text, for the thread to take */
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    BYTE boxStack[4096]; /* kept for the call; the platform sizes the stack */
} LogFile;

/* The calling thread collects its lines until its next FlushLogLines. */
static thread_local BOOL t_gathering = FALSE;

/* A box to show once the lock is released. */
struct LogBox {
    BOOL show = FALSE;
    CHAR text[LOG_BOX_TEXT_SIZE];
};

/* Message boxes are shown with the lock released; their text is built under it. */
static VOID LogFileShowBox(HWND hwndOwner, PCSZ text)
{
    WinMessageBox(HWND_DESKTOP, hwndOwner, text, "LOG FILE ERROR", 0, MB_CANCEL | MB_ICONHAND);
}

/* The thread of a write error box: it waits for the user so that the
 * thread that found the error (the reader) does not, and goes on serving. */
static VOID LogFileBoxThread(VOID)
{
    CHAR text[LOG_BOX_TEXT_SIZE];
    HWND owner;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        memcpy(text, LogFile.boxText, sizeof text);
        owner = LogFile.boxOwner;
    }
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    LogFileShowBox(owner, text);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    std::lock_guard<std::mutex> guard(LogFile.lock);
    LogFile.boxShowing = FALSE;
}

/* Tells a failure of the write path, lock released, without waiting for the
 * user: a box waits until it is answered, and meanwhile every client would
 * wait for the reader.  One box at a time; without a thread, the box is
 * shown here after all. */
static VOID LogFileTell(const LogBox *box)
{
    if (!box->show)
        return;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        if (LogFile.boxShowing)
            return; /* the user has one before them already */
        LogFile.boxShowing = TRUE;
        LogFile.boxOwner = OutputWindows.hwndFrame;
        memcpy(LogFile.boxText, box->text, sizeof LogFile.boxText);
    }
    TID tid = 0;
    if (DosCreateThread(LogFileBoxThread, &tid, LogFile.boxStack + sizeof LogFile.boxStack) != NO_ERROR) {
        {
            std::lock_guard<std::mutex> guard(LogFile.lock);
            LogFile.boxShowing = FALSE;
        }
        LogFileShowBox(OutputWindows.hwndFrame, box->text);
    }
}

/* Writes count bytes at once; lock held.  Returns 0, or the error
 * (ERROR_DISK_FULL for a short write). */
static USHORT LogFileWrite(const CHAR *bytes, size_t count)
{
    ULONG written = 0;
    USHORT rc = DosWriteLong(OutputSettings.logFileHandle, bytes, (ULONG)count, &written);
    if (rc == NO_ERROR && written != count)
        return ERROR_DISK_FULL;
    return rc;
}

/* Records a write's result: a failure is told once for each run of them,
 * since a full disk would otherwise stop the reader with a box for every
 * line.  Lock held. */
static VOID LogFileNoteWrite(USHORT rc, LogBox *box)
{
    if (rc == NO_ERROR) {
        LogFile.writeFailing = FALSE;
    } else if (!LogFile.writeFailing) {
        LogFile.writeFailing = TRUE;
        snprintf(box->text, LOG_BOX_TEXT_SIZE, "Error %u writing %s.  Lines are being lost.",
                 (unsigned)rc, OutputSettings.logFileName);
        box->show = TRUE;
    }
}

/* The cut that the first write after an open owes; lock held. */
static VOID LogFileCutIfPending(VOID)
{
    if (LogFile.cutPending) {
        DosNewSize(OutputSettings.logFileHandle, 0);
        LogFile.cutPending = FALSE;
    }
}

/* Writes the collected lines to the open file; lock held. */
static VOID LogFileFlush(LogBox *box)
{
    if (LogFile.gathered == 0)
        return;
    size_t count = LogFile.gathered;
    LogFile.gathered = 0;
    LogFileCutIfPending();
    LogFileNoteWrite(LogFileWrite(LogFile.gather, count), box);
}

/* Closes the open file, its collected lines written first; lock held. */
static VOID LogFileClose(LogBox *box)
{
    if (OutputSettings.logFileHandle != 0) {
        LogFileFlush(box);
        DosBufReset(OutputSettings.logFileHandle);
        DosClose(OutputSettings.logFileHandle);
        OutputSettings.logFileHandle = 0;
    }
    LogFile.cutPending = FALSE;
}

/* Closes any open file and opens logFileName; lock held.  Returns the
 * system's result and, on failure, the box text in boxText. */
static USHORT LogFileOpen(PSZ boxText, LogBox *box)
{
    LogFileClose(box);
    if (LogFile.closedForGood)
        return ERROR_ACCESS_DENIED;

    USHORT action = 0;
    HFILE handle = 0;
    USHORT rc = DosOpen(OutputSettings.logFileName, &handle, &action, 100, FILE_NORMAL,
                        OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY, 0);
    if (rc != NO_ERROR) {
        snprintf(boxText, LOG_BOX_TEXT_SIZE, "Error %u opening %s.  Try a new name.",
                 (unsigned)rc, OutputSettings.logFileName);
        return rc;
    }
    OutputSettings.logFileHandle = handle;
    LogFile.cutPending = TRUE;
    LogFile.writeFailing = FALSE;
    return NO_ERROR;
}

USHORT OpenLogFile(HWND hwndOwner)
{
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    LogBox writeBox;
    USHORT rc;
    BOOL quiet;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        rc = LogFileOpen(boxText, &writeBox);
        quiet = LogFile.closedForGood;
    }
    LogFileTell(&writeBox);
    if (rc == NO_ERROR)
        return 0;
    if (!quiet)
        LogFileShowBox(hwndOwner, boxText);
    return 1;
}

VOID CloseLogFile(VOID)
{
    LogBox box;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        LogFileClose(&box);
    }
    LogFileTell(&box);
}

/* Quiet: the program is on its way out and no one is left to answer a box. */
VOID CloseLogFileAtExit(VOID)
{
    LogBox box;
    std::lock_guard<std::mutex> guard(LogFile.lock);
    LogFileClose(&box);
    LogFile.closedForGood = TRUE;
}

VOID WriteLogLine(PCSZ line)
{
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    LogBox box;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        if (LogFile.closedForGood)
            return;
        if (OutputSettings.logFileHandle == 0 && LogFileOpen(boxText, &box) != NO_ERROR) {
            snprintf(box.text, LOG_BOX_TEXT_SIZE, "%s", boxText);
            box.show = TRUE;
        } else {
            size_t length = strlen(line);
            if (LogFile.gathered + length + 2 > LOG_GATHER_SIZE)
                LogFileFlush(&box);
            if (length + 2 <= LOG_GATHER_SIZE) {
                CHAR *at = LogFile.gather + LogFile.gathered;
                memcpy(at, line, length);
                at[length] = '\r';
                at[length + 1] = '\n';
                LogFile.gathered += length + 2;
                if (!t_gathering)
                    LogFileFlush(&box);
            } else {
                /* Longer than the buffer: straight out, after what was collected. */
                LogFileCutIfPending();
                USHORT rc = LogFileWrite(line, length);
                if (rc == NO_ERROR)
                    rc = LogFileWrite("\r\n", 2);
                LogFileNoteWrite(rc, &box);
            }
        }
    }
    LogFileTell(&box);
}

VOID GatherLogLines(VOID)
{
    t_gathering = TRUE;
}

VOID FlushLogLines(VOID)
{
    LogBox box;
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        LogFileFlush(&box);
    }
    LogFileTell(&box);
}

/* Collected lines are dropped with the rest: they were written before the cut. */
VOID TruncateLogFile(VOID)
{
    std::lock_guard<std::mutex> guard(LogFile.lock);
    LogFile.gathered = 0;
    if (OutputSettings.logFileHandle != 0)
        DosNewSize(OutputSettings.logFileHandle, 0);
}

VOID SetLogFileName(PCSZ name)
{
    std::lock_guard<std::mutex> guard(LogFile.lock);
    size_t i = 0;
    for (; name[i] != '\0' && i < LOG_FILE_NAME_SIZE - 1; i++) {
        CHAR c = name[i];
        OutputSettings.logFileName[i] = (c >= 'a' && c <= 'z') ? (CHAR)(c - 'a' + 'A') : c;
    }
    OutputSettings.logFileName[i] = '\0';
}

VOID QueryLogFileName(PSZ buf)
{
    std::lock_guard<std::mutex> guard(LogFile.lock);
    memcpy(buf, OutputSettings.logFileName, LOG_FILE_NAME_SIZE);
}

/* Test hook (output/testing.h). */
BOOL OutputTestWaitBoxes(ULONG ms)
{
    for (ULONG waited = 0;; waited++) {
        {
            std::lock_guard<std::mutex> guard(LogFile.lock);
            if (!LogFile.boxShowing)
                return TRUE;
        }
        if (waited >= ms)
            return FALSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

VOID OutputResetForTest(VOID)
{
    OutputTestWaitBoxes(10000); /* a box of the last test is gone first */
    LogBox box;
    std::lock_guard<std::mutex> guard(LogFile.lock);
    LogFileClose(&box);
    LogFile.closedForGood = FALSE;
    LogFile.writeFailing = FALSE;
    OutputSettings.screenScroll = 1;
    OutputSettings.idLogging = 0;
    OutputSettings.truncateLog = 1;
    OutputSettings.logToFile = 0;
    strcpy(OutputSettings.logFileName, "QELM.LOG");
}
