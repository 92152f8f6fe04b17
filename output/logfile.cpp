/*
 * The log file: opening, writing, truncating and closing it, and telling
 * the user when that fails.  Both the reader thread (record lines) and the
 * main thread (the report, the log options dialog, shutdown) reach it, so
 * one lock covers the handle, the name and the gathered lines, and the file
 * has one user at a time: the lock's holder, or the thread that owns it for
 * a write (below).  A close, reopen or truncation never falls inside
 * another thread's write, and each thread's lines keep their order.
 * Message boxes are shown after the lock is released, since a box waits for
 * the user and the other thread must be able to go on meanwhile; a box
 * about a failed write or on-demand open is shown on a thread of its own,
 * one at a time, so that the reader that met the failure goes on serving
 * while the box waits.  No call made under the lock waits on anything
 * outside the process either: only a regular file is ever opened (DosOpen
 * does not wait for a FIFO's other end or a device, and refuses them), and
 * the reader takes the lock only when it has lines.
 *
 * Choices that keep the file sound: a file that has to be created is empty;
 * with truncateLog on, the first line written after an open first cuts the
 * file to length 0, so no tail of an earlier run stays behind the new lines;
 * with it off, the lines go after the content, whose last line is finished
 * first if it lacks its line end (the file is then opened for reading too,
 * to see its last bytes); each line goes out
 * whole with its CR LF, and a write the file system takes only in part is
 * cut back to the end of its last whole line, so the file never holds a
 * torn line for the next one to be glued to; a record's lines (between
 * BeginLogRecord and EndLogRecord) go out together or not at all, so the
 * file holds whole records; after the shutdown's close no line reopens the
 * file.
 *
 * Gathering: a thread that called GatherLogLines (the reader) has its lines
 * collected in one buffer, which its FlushLogLines (called before it sleeps
 * again) hands to the writer thread whole: the two buffers swap, and the
 * reader goes on collecting in the other one while the writer writes, with
 * the lock released, in one call.  The reader waits for the writer only
 * when its buffer is full while the other is still being written; a flush
 * that finds the writer busy leaves its lines for the writer to take when
 * it is done.  A small batch with the writer idle is written by the reader
 * itself, which costs less than waking the writer.  Everything else that
 * touches the file (a line of another thread, a close, an open, a
 * truncation) first waits for the write in flight, then writes the
 * collected lines itself, so the file's order is the order the lines were
 * written in, and no line reaches a file opened after it was written.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#define LOG_WRITE_HERE_SIZE (16 * 1024)              /* a flush this small with the writer idle: no hand-over */

/* Log file state beyond the settings, one record for the process. */
static struct {
    std::mutex lock;     /* guards this record, logFileHandle, logFileName and the file */
    BOOL cutPending;     /* the file was opened and nothing written yet: cut before the first line */
    USHORT endPending;   /* bytes of endBytes owed before the first line, to finish an appended file's last line */
    CHAR endBytes[2];    /* "\r\n", or "\n" after a lone CR */
    BOOL closedForGood;  /* CloseLogFileAtExit ran: nothing opens the file again */
    BOOL writeFailing;   /* a write failed and the user was told; cleared by a good write or open */
    std::atomic<USHORT> failingRc; /* while writeFailing: its error, for the status line; else 0 */
    CHAR *gather = buffers[0]; /* the buffer lines are collected in: one of buffers */
    size_t gathered;     /* bytes in gather: lines not yet written to the open file */
    BOOL recordOpen;     /* gather ends with the lines of a record not yet complete */
    size_t recordFrom;   /* where in gather that record's lines begin */
    /* The file in use with the lock released */
    BOOL fileBusy;       /* a thread writes flight: no one else touches the file or its state above */
    const CHAR *flight;  /* the buffer being written (the one gather is not) */
    size_t flightCount;  /* its bytes, whole lines */
    BOOL flightQueued;   /* flight waits for the writer thread */
    BOOL flushWanted;    /* a flush found the file busy: the writer takes the lines once it is free */
    ULONG fileWanted;    /* threads waiting for the file to be free: the writer takes nothing new */
    BOOL writerStarted;  /* the writer thread runs (it never ends) */
    BOOL writesHeld;     /* a test holds writes back, as a slow disk would */
    BOOL writerTelling;  /* the writer hands a failure's box on (for the tests' wait) */
    CHAR buffers[2][LOG_GATHER_SIZE];
    CHAR toldText[LOG_BOX_TEXT_SIZE]; /* a service's last line of a failure, "" after a good write */
    BOOL boxShowing;     /* a write error box is up on its own thread */
    HWND boxOwner;       /* its owner and text, for the thread to take */
    CHAR boxText[LOG_BOX_TEXT_SIZE];
} LogFile;

/* Signals fileBusy, flightQueued and flushWanted changing, under the lock.
 * Never destroyed: the writer thread still waits on it when the process ends. */
static std::condition_variable &LogFileChange = *new std::condition_variable;

/* The calling thread collects its lines until its next FlushLogLines. */
static thread_local BOOL t_gathering = FALSE;
/* It has collected lines since its last flush: only then does the flush
 * take the lock, so a reader with nothing for the file never waits on it. */
static thread_local BOOL t_gathered = FALSE;
/* The calling thread is between BeginLogRecord and EndLogRecord. */
static thread_local BOOL t_inRecord = FALSE;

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
    /* After the shutdown has handed the terminal back there is no window
     * system to join, and no one to answer a box. */
    HAB hab = WinInitialize(0);
    if (hab != NULLHANDLE) {
        HMQ hmq = WinCreateMsgQueue(hab, 0);
        LogFileShowBox(owner, text);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }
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
    if (OutputWindows.sayLine != NULL) {
        /* A service: one line on its stderr, once for each run of the
         * same failure (an open that fails is tried again for every
         * line). */
        {
            std::lock_guard<std::mutex> guard(LogFile.lock);
            if (strcmp(LogFile.toldText, box->text) == 0)
                return;
            memcpy(LogFile.toldText, box->text, sizeof LogFile.toldText);
        }
        OutputWindows.sayLine(SAY_ERROR, box->text);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(LogFile.lock);
        if (LogFile.boxShowing)
            return; /* the user has one before them already */
        LogFile.boxShowing = TRUE;
        LogFile.boxOwner = OutputWindows.hwndFrame;
        memcpy(LogFile.boxText, box->text, sizeof LogFile.boxText);
    }
    TID tid = 0;
    if (DosCreateThread(LogFileBoxThread, &tid, NULL) != NO_ERROR) {
        {
            std::lock_guard<std::mutex> guard(LogFile.lock);
            LogFile.boxShowing = FALSE;
        }
        LogFileShowBox(OutputWindows.hwndFrame, box->text);
    }
}

/* Writes count bytes at once; lock held.  Returns 0, or the error
 * (ERROR_DISK_FULL for a short write); *done is what reached the file. */
static USHORT LogFilePut(const CHAR *bytes, size_t count, size_t *done)
{
    ULONG written = 0;
    USHORT rc = DosWriteLong(OutputSettings.logFileHandle, bytes, (ULONG)count, &written);
    *done = written;
    if (rc == NO_ERROR && written != count)
        return ERROR_DISK_FULL;
    return rc;
}

/* The end of the last whole line (its CR LF included) in bytes[0, count). */
static size_t LogFileWholeLines(const CHAR *bytes, size_t count)
{
    for (size_t end = count; end >= 2; end--)
        if (bytes[end - 2] == '\r' && bytes[end - 1] == '\n')
            return end;
    return 0;
}

/* Writes whole lines (count bytes, each line with its CR LF); lock held.
 * A write that stops inside a line cuts the file back to the end of the
 * last whole line it wrote, so that the file only ever holds whole lines
 * and the next good write does not continue a torn one.  Returns 0 or the
 * error, as LogFilePut. */
static USHORT LogFileWrite(const CHAR *bytes, size_t count)
{
    size_t done = 0;
    USHORT rc = LogFilePut(bytes, count, &done);
    if (rc != NO_ERROR) {
        size_t whole = LogFileWholeLines(bytes, done);
        ULONG at = 0; /* the write moved the position by what it took: only a failure asks */
        if (whole < done && DosChgFilePtr(OutputSettings.logFileHandle, 0, FILE_CURRENT, &at) == NO_ERROR &&
            at >= done)
            DosNewSize(OutputSettings.logFileHandle, at - (ULONG)done + (ULONG)whole);
    }
    return rc;
}

/* A line longer than the gathering buffer, and its CR LF, written whole or
 * not at all: a failure cuts the file back to where the line began. */
static USHORT LogFileWriteLong(const CHAR *line, size_t length)
{
    size_t done = 0, tail = 0;
    USHORT rc = LogFilePut(line, length, &done);
    if (rc == NO_ERROR)
        rc = LogFilePut("\r\n", 2, &tail);
    ULONG at = 0;
    if (rc != NO_ERROR && done + tail > 0 &&
        DosChgFilePtr(OutputSettings.logFileHandle, 0, FILE_CURRENT, &at) == NO_ERROR && at >= done + tail)
        DosNewSize(OutputSettings.logFileHandle, at - (ULONG)(done + tail));
    return rc;
}

/* Records a write's result: a failure is told once for each run of them,
 * since a full disk would otherwise stop the reader with a box for every
 * line.  Lock held. */
static VOID LogFileNoteWrite(USHORT rc, LogBox *box)
{
    LogFile.failingRc.store(rc, std::memory_order_relaxed);
    if (rc == NO_ERROR) {
        LogFile.writeFailing = FALSE;
        LogFile.toldText[0] = '\0';
    } else if (!LogFile.writeFailing) {
        LogFile.writeFailing = TRUE;
        snprintf(box->text, LOG_BOX_TEXT_SIZE, "Error %u writing %s.  Lines are being lost.",
                 (unsigned)rc, OutputSettings.logFileName);
        box->show = TRUE;
    }
}

/* What the first write after an open owes, lock held: the cut of a file
 * started anew, or the line end that completes an appended file's last
 * line, so that the first new line is not glued to an old one.  Returns 0,
 * or the error of that completion; the lines must not follow it then. */
static USHORT LogFileBeginIfPending(VOID)
{
    if (LogFile.cutPending) {
        DosNewSize(OutputSettings.logFileHandle, 0);
        LogFile.cutPending = FALSE;
    }
    if (LogFile.endPending == 0)
        return NO_ERROR;
    USHORT rc = LogFileWrite(LogFile.endBytes, LogFile.endPending);
    if (rc == NO_ERROR)
        LogFile.endPending = 0;
    return rc;
}

typedef std::unique_lock<std::mutex> LogLock;

/* Waits until no write is in flight, so that the caller may use the file
 * under the lock; meanwhile the writer takes no new lines, so the wait
 * ends.  The lock is released while waiting: the caller reads the state
 * afresh afterwards. */
static VOID LogFileAcquire(LogLock &lk)
{
    if (!LogFile.fileBusy)
        return;
    LogFile.fileWanted++;
    LogFileChange.wait(lk, [] { return !LogFile.fileBusy; });
    if (--LogFile.fileWanted == 0 && LogFile.flushWanted)
        LogFileChange.notify_all(); /* the writer's turn once the caller is done */
}

/* Writes the collected lines of complete records (and every other line)
 * to the open file, in one write, on the calling thread once no write is
 * in flight; the lines of a record still being made stay, moved to the
 * front.  With all a record's lines thus written together or not at all,
 * no close or flush can leave an identity line without its text.  all: the
 * record's lines too, when they alone fill the buffer.  Lock held. */
static VOID LogFileFlushSome(LogLock &lk, LogBox *box, BOOL all)
{
    LogFileAcquire(lk);
    if (OutputSettings.logFileHandle == 0)
        return; /* kept for the file the next line opens */
    LogFile.flushWanted = FALSE; /* this writes what a flush left */
    size_t count = LogFile.recordOpen && !all ? LogFile.recordFrom : LogFile.gathered;
    if (count == 0)
        return;
    USHORT rc = LogFileBeginIfPending();
    if (rc == NO_ERROR)
        rc = LogFileWrite(LogFile.gather, count);
    LogFileNoteWrite(rc, box);
    memmove(LogFile.gather, LogFile.gather + count, LogFile.gathered - count);
    LogFile.gathered -= count;
    LogFile.recordFrom = 0;
}

static VOID LogFileFlush(LogLock &lk, LogBox *box)
{
    LogFileFlushSome(lk, box, FALSE);
}

/* Makes the collected lines of complete records the flight, to be written
 * with the lock released: the other buffer becomes gather, the lines of a
 * record still being made moved to its front.  Lock held, no write in
 * flight.  FALSE: nothing to write, or no open file to take it. */
static BOOL LogFileHandOver(VOID)
{
    LogFile.flushWanted = FALSE;
    size_t count = LogFile.recordOpen ? LogFile.recordFrom : LogFile.gathered;
    if (OutputSettings.logFileHandle == 0 || count == 0)
        return FALSE;
    CHAR *next = LogFile.gather == LogFile.buffers[0] ? LogFile.buffers[1] : LogFile.buffers[0];
    memcpy(next, LogFile.gather + count, LogFile.gathered - count);
    LogFile.flight = LogFile.gather;
    LogFile.flightCount = count;
    LogFile.gather = next;
    LogFile.gathered -= count;
    LogFile.recordFrom = 0;
    LogFile.fileBusy = TRUE;
    return TRUE;
}

/* Writes the flight as the file's one user, the lock released meanwhile
 * (only this thread touches the file and its pending cut or line end until
 * fileBusy is cleared), then frees the file.  Lock held on entry and
 * return. */
static VOID LogFileWriteFlight(LogLock &lk, LogBox *box)
{
    const CHAR *bytes = LogFile.flight;
    size_t count = LogFile.flightCount;
    LogFileChange.wait(lk, [] { return !LogFile.writesHeld; });
    lk.unlock();
    USHORT rc = LogFileBeginIfPending();
    if (rc == NO_ERROR)
        rc = LogFileWrite(bytes, count);
    lk.lock();
    LogFile.flight = NULL;
    LogFile.flightCount = 0;
    LogFile.fileBusy = FALSE;
    LogFileNoteWrite(rc, box);
    LogFileChange.notify_all();
}

/* The writer may take the lines a flush left: the file is free and no one
 * waits for it. */
static BOOL LogFileWriterMayTake(VOID)
{
    return LogFile.flushWanted && !LogFile.fileBusy && LogFile.fileWanted == 0;
}

/* The writer thread: writes each flight handed to it, then whatever a
 * flush left while it wrote, until the process ends. */
static VOID LogFileWriterThread(VOID)
{
    LogLock lk(LogFile.lock);
    for (;;) {
        LogFileChange.wait(lk, [] { return LogFile.flightQueued || LogFileWriterMayTake(); });
        if (LogFile.flightQueued)
            LogFile.flightQueued = FALSE;
        else if (!LogFileHandOver())
            continue;
        LogBox box;
        LogFileWriteFlight(lk, &box);
        if (box.show) {
            LogFile.writerTelling = TRUE;
            lk.unlock();
            LogFileTell(&box);
            lk.lock();
            LogFile.writerTelling = FALSE;
            LogFileChange.notify_all();
        }
    }
}

/* Starts the writer thread on first use; lock held.  FALSE: it could not
 * be started. */
static BOOL LogFileStartWriter(VOID)
{
    TID tid = 0;
    if (!LogFile.writerStarted && DosCreateThread(LogFileWriterThread, &tid, NULL) == NO_ERROR)
        LogFile.writerStarted = TRUE;
    return LogFile.writerStarted;
}

/* Sends the flight on: a small one is written on the calling thread (a
 * write of a few kilobytes costs less than waking the writer, and keeps the
 * time to the file short when records are few), a larger one is queued for
 * the writer thread.  Lock held.  TRUE: queued; the caller wakes the writer
 * (WakeWriter), best once the lock is released, so that it does not wake
 * only to wait for the lock. */
static BOOL LogFileDispatch(LogLock &lk, LogBox *box)
{
    if (LogFile.flightCount > LOG_WRITE_HERE_SIZE && LogFileStartWriter()) {
        LogFile.flightQueued = TRUE;
        return TRUE;
    }
    LogFileWriteFlight(lk, box);
    return FALSE;
}

static VOID LogFileWakeWriter(BOOL queued)
{
    if (queued)
        LogFileChange.notify_all();
}

/* A gathering thread's flush: its lines leave now, or, with the file busy,
 * when the writer is done with it.  Lock held; returns as LogFileDispatch. */
static BOOL LogFileSend(LogLock &lk, LogBox *box)
{
    if (LogFile.fileBusy || LogFile.fileWanted > 0) {
        LogFile.flushWanted = TRUE;
        LogFileStartWriter();
        return FALSE; /* the writer is awake, or will be woken when the file is free */
    }
    return LogFileHandOver() && LogFileDispatch(lk, box);
}

/* Adds a line and its CR LF to gather, making room first; a line of a
 * thread outside the open record goes before that record's lines, so that
 * they stay together.  A gathering thread waits for room only when the
 * writer is still busy with the other buffer.  Lock held. */
static VOID LogFileGather(LogLock &lk, PCSZ line, size_t length, LogBox *box)
{
    if (LogFile.gathered + length + 2 > LOG_GATHER_SIZE) {
        if (t_gathering) {
            LogFileAcquire(lk); /* only when the writer is still a whole buffer behind */
            if (LogFileHandOver())
                LogFileWakeWriter(LogFileDispatch(lk, box));
        } else {
            LogFileFlush(lk, box);
        }
    }
    if (LogFile.gathered + length + 2 > LOG_GATHER_SIZE)
        LogFileFlushSome(lk, box, TRUE); /* one record larger than the buffer */
    if (LogFile.gathered + length + 2 > LOG_GATHER_SIZE || LogFile.closedForGood)
        return; /* no file to take the lines: this one is lost */
    BOOL inOpenRecord = LogFile.recordOpen && t_inRecord;
    size_t at = LogFile.recordOpen && !inOpenRecord ? LogFile.recordFrom : LogFile.gathered;
    if (!LogFile.recordOpen && t_inRecord) {
        LogFile.recordOpen = TRUE;
        LogFile.recordFrom = at;
    }
    memmove(LogFile.gather + at + length + 2, LogFile.gather + at, LogFile.gathered - at);
    memcpy(LogFile.gather + at, line, length);
    LogFile.gather[at + length] = '\r';
    LogFile.gather[at + length + 1] = '\n';
    LogFile.gathered += length + 2;
    if (LogFile.recordOpen && !t_inRecord)
        LogFile.recordFrom += length + 2;
}

/* Closes the open file, the write in flight and the collected lines
 * written first; lock held. */
static VOID LogFileClose(LogLock &lk, LogBox *box)
{
    LogFileAcquire(lk);
    if (OutputSettings.logFileHandle != 0) {
        LogFileFlush(lk, box);
        DosBufReset(OutputSettings.logFileHandle);
        DosClose(OutputSettings.logFileHandle);
        OutputSettings.logFileHandle = 0;
    }
    LogFile.cutPending = FALSE;
    LogFile.endPending = 0;
}

/* An open made while truncateLog is off keeps the file's content: lines go
 * after it, and a last line left without its CR LF gets it first.  Lock
 * held; the file is open for reading too, to see its last two bytes. */
static VOID LogFileAppendAtEnd(VOID)
{
    HFILE h = OutputSettings.logFileHandle;
    ULONG size = 0;
    if (DosChgFilePtr(h, 0, FILE_END, &size) != NO_ERROR || size == 0)
        return;
    CHAR tail[2] = {0, 0};
    USHORT got = 0;
    LONG back = size >= 2 ? 2 : 1;
    if (DosChgFilePtr(h, -back, FILE_END, &size) == NO_ERROR)
        DosRead(h, tail + 2 - back, (USHORT)back, &got);
    DosChgFilePtr(h, 0, FILE_END, &size);
    if (got != (USHORT)back || tail[1] == '\n')
        return;
    if (tail[1] == '\r') {
        LogFile.endBytes[0] = '\n';
        LogFile.endPending = 1;
    } else {
        LogFile.endBytes[0] = '\r';
        LogFile.endBytes[1] = '\n';
        LogFile.endPending = 2;
    }
}

/* Closes any open file and opens logFileName, keeping its content when
 * append is on; lock held.  Returns the system's result and, on failure,
 * the box text in boxText.  Every write goes to the file's end, so a file
 * that log rotation copies and cuts under the logger gets no hole. */
static USHORT LogFileOpenAs(LogLock &lk, PSZ boxText, LogBox *box, BOOL append)
{
    LogFileClose(lk, box);
    if (LogFile.closedForGood)
        return ERROR_ACCESS_DENIED;

    USHORT action = 0;
    HFILE handle = 0;
    USHORT rc = DosOpen(OutputSettings.logFileName, &handle, &action, 100, FILE_NORMAL,
                        OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS,
                        OPEN_SHARE_DENYNONE | OPEN_FLAGS_APPEND |
                            (append ? OPEN_ACCESS_READWRITE : OPEN_ACCESS_WRITEONLY), 0);
    if (rc != NO_ERROR) {
        snprintf(boxText, LOG_BOX_TEXT_SIZE, "Error %u opening %s.  Try a new name.",
                 (unsigned)rc, OutputSettings.logFileName);
        return rc;
    }
    OutputSettings.logFileHandle = handle;
    LogFile.writeFailing = FALSE;
    LogFile.failingRc.store(NO_ERROR, std::memory_order_relaxed);
    LogFile.toldText[0] = '\0';
    if (append)
        LogFileAppendAtEnd();
    else
        LogFile.cutPending = TRUE;
    return NO_ERROR;
}

/* The open the settings ask for: started anew while truncateLog is on. */
static USHORT LogFileOpen(LogLock &lk, PSZ boxText, LogBox *box)
{
    return LogFileOpenAs(lk, boxText, box, !OutputSettings.truncateLog.load(std::memory_order_relaxed));
}

USHORT OpenLogFile(HWND hwndOwner)
{
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    LogBox writeBox;
    USHORT rc;
    BOOL quiet;
    {
        LogLock lk(LogFile.lock);
        rc = LogFileOpen(lk, boxText, &writeBox);
        quiet = LogFile.closedForGood;
    }
    LogFileTell(&writeBox);
    if (rc == NO_ERROR)
        return 0;
    if (!quiet && OutputWindows.sayLine != NULL) {
        LogBox openBox;
        openBox.show = TRUE;
        memcpy(openBox.text, boxText, sizeof openBox.text);
        LogFileTell(&openBox); /* a service's line, in place of the box */
    } else if (!quiet) {
        LogFileShowBox(hwndOwner, boxText);
    }
    return 1;
}

VOID CloseLogFile(VOID)
{
    LogBox box;
    {
        LogLock lk(LogFile.lock);
        LogFileClose(lk, &box);
    }
    LogFileTell(&box);
}

/* Quiet: the program is on its way out and no one is left to answer a box. */
VOID CloseLogFileAtExit(VOID)
{
    LogBox box;
    LogLock lk(LogFile.lock);
    LogFileClose(lk, &box);
    /* A record still being made goes nowhere rather than in part. */
    LogFile.gathered = 0;
    LogFile.recordOpen = FALSE;
    LogFile.flushWanted = FALSE;
    LogFile.closedForGood = TRUE;
}

/* One line of WriteLogLine's, lock held. */
static VOID LogFileTakeLine(LogLock &lk, PCSZ line, size_t length, LogBox *box)
{
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    BOOL longLine = length + 2 > LOG_GATHER_SIZE;
    if (longLine || !(t_gathering || t_inRecord))
        LogFileAcquire(lk); /* this call writes the file itself */
    if (LogFile.closedForGood)
        return;
    if (OutputSettings.logFileHandle == 0 && LogFileOpen(lk, boxText, box) != NO_ERROR) {
        snprintf(box->text, LOG_BOX_TEXT_SIZE, "%s", boxText);
        box->show = TRUE;
    } else if (!longLine) {
        LogFileGather(lk, line, length, box);
        if (t_gathering || t_inRecord)
            t_gathered = TRUE;
        else
            LogFileFlush(lk, box);
    } else {
        /* Longer than the buffer: straight out, after what was collected,
         * with its CR LF, whole or not at all. */
        LogFileFlushSome(lk, box, TRUE);
        USHORT rc = LogFileBeginIfPending();
        if (rc == NO_ERROR)
            rc = LogFileWriteLong(line, length);
        LogFileNoteWrite(rc, box);
    }
}

VOID WriteLogLine(PCSZ line)
{
    WriteLogLines(&line, NULL, 1);
}

VOID WriteLogLines(PCSZ const *lines, const ULONG *lengths, ULONG count)
{
    LogBox box;
    {
        LogLock lk(LogFile.lock);
        for (ULONG i = 0; i < count; i++)
            LogFileTakeLine(lk, lines[i], lengths ? lengths[i] : strlen(lines[i]), &box);
    }
    LogFileTell(&box);
}

VOID GatherLogLines(VOID)
{
    t_gathering = TRUE;
}

VOID BeginLogRecord(VOID)
{
    t_inRecord = TRUE;
}

VOID EndLogRecord(VOID)
{
    t_inRecord = FALSE;
    if (!t_gathered)
        return; /* no line of it went to the file: no lock needed */
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    LogBox box;
    {
        LogLock lk(LogFile.lock);
        if (!t_gathering)
            LogFileAcquire(lk); /* it writes the record itself */
        if (!LogFile.recordOpen)
            return; /* the exit's close dropped it */
        LogFile.recordOpen = FALSE;
        if (OutputSettings.logFileHandle == 0 && !LogFile.closedForGood &&
            LogFileOpen(lk, boxText, &box) != NO_ERROR) {
            /* Closed under the record (a reopen that failed): its lines
             * wait for the next open. */
            snprintf(box.text, LOG_BOX_TEXT_SIZE, "%s", boxText);
            box.show = TRUE;
        } else if (!t_gathering) {
            t_gathered = FALSE;
            LogFileFlush(lk, &box);
        }
    }
    LogFileTell(&box);
}

VOID FlushLogLines(VOID)
{
    if (!t_gathered)
        return;
    t_gathered = FALSE;
    LogBox box;
    BOOL queued;
    {
        LogLock lk(LogFile.lock);
        queued = LogFileSend(lk, &box);
    }
    LogFileWakeWriter(queued);
    LogFileTell(&box);
}

USHORT ReopenLogFile(VOID)
{
    CHAR boxText[LOG_BOX_TEXT_SIZE];
    LogBox box;
    USHORT rc = NO_ERROR;
    {
        LogLock lk(LogFile.lock);
        LogFileAcquire(lk);
        if (LogFile.closedForGood || OutputSettings.logFileHandle == 0)
            return 0;
        rc = LogFileOpenAs(lk, boxText, &box, TRUE); /* its close writes what complete records hold */
        if (rc != NO_ERROR) {
            snprintf(box.text, LOG_BOX_TEXT_SIZE, "%s", boxText);
            box.show = TRUE;
        }
    }
    LogFileTell(&box);
    return rc == NO_ERROR ? 0 : 1;
}

/* Collected lines are dropped with the rest: they were written before the
 * cut.  A write in flight ends first. */
VOID TruncateLogFile(VOID)
{
    LogLock lk(LogFile.lock);
    LogFileAcquire(lk);
    /* A record still being made lands after the cut, whole. */
    size_t keep = LogFile.recordOpen ? LogFile.gathered - LogFile.recordFrom : 0;
    memmove(LogFile.gather, LogFile.gather + LogFile.gathered - keep, keep);
    LogFile.gathered = keep;
    LogFile.recordFrom = 0;
    LogFile.flushWanted = FALSE;
    LogFile.endPending = 0; /* no old line left to finish */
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

USHORT WithLogFileHandle(USHORT (*fn)(HFILE hfLog, PVOID context), PVOID context)
{
    std::lock_guard<std::mutex> guard(LogFile.lock);
    return fn(OutputSettings.logFileHandle, context);
}

/* Test hooks (output/testing.h). */
BOOL OutputTestWaitWrites(ULONG ms)
{
    LogLock lk(LogFile.lock);
    return LogFileChange.wait_for(lk, std::chrono::milliseconds(ms), [] {
        return !LogFile.fileBusy && !LogFile.flightQueued && !LogFile.flushWanted && !LogFile.writerTelling;
    });
}

VOID OutputTestHoldWrites(BOOL hold)
{
    LogLock lk(LogFile.lock);
    LogFile.writesHeld = hold;
    LogFileChange.notify_all();
}

BOOL OutputTestWaitBoxes(ULONG ms)
{
    if (!OutputTestWaitWrites(ms))
        return FALSE; /* the write that may fail is still to come */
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

VOID OutputTestHoldLock(BOOL hold)
{
    if (hold)
        LogFile.lock.lock();
    else
        LogFile.lock.unlock();
}

VOID OutputResetForTest(VOID)
{
    OutputTestHoldWrites(FALSE);
    OutputTestWaitBoxes(10000); /* a box of the last test is gone first */
    LogBox box;
    LogLock lk(LogFile.lock);
    LogFileClose(lk, &box);
    LogFile.gathered = 0;
    LogFile.recordOpen = FALSE;
    LogFile.flushWanted = FALSE;
    LogFile.closedForGood = FALSE;
    LogFile.writeFailing = FALSE;
    LogFile.failingRc.store(NO_ERROR, std::memory_order_relaxed);
    LogFile.toldText[0] = '\0';
    OutputSettings.screenScroll = 1;
    OutputSettings.idLogging = 0;
    OutputSettings.truncateLog = 1;
    OutputSettings.logToFile = 0;
    strcpy(OutputSettings.logFileName, "QELM.LOG");
}

USHORT LogFileWriteFailing(VOID)
{
    return LogFile.failingRc.load(std::memory_order_relaxed);
}
