/*
 * Output: the settings every writer shares, the two sinks (the message area
 * and the log file) behind the one routing rule, and the formatter that turns
 * a received record into lines.
 *
 * Threads: the reader thread formats records and emits their lines; the main
 * thread emits the connected-users report, clears the message area, and
 * changes the settings and the log file from the log options dialog.  One
 * lock inside logfile.cpp covers the log file and the settings it reads; it
 * is never held across a send to the message area or a message box, so
 * neither thread can wait on the other while holding it.
 */
#ifndef QELM_OUTPUT_OUTPUT_H
#define QELM_OUTPUT_OUTPUT_H

#include <atomic>
#include <climits>

#include "platform/os2types.h"

/* ---- settings.cpp ------------------------------------------------------- */

#define LOG_FILE_NAME_SIZE 260 /* bytes of logFileName, the zero byte included */

/*
 * The output settings, one record for the process.  The four flags are
 * atomic words: the main thread stores them (the dialog's Ok) while the
 * reader thread reads them for every line, and a 16-bit store or load is all
 * either side needs.  logFileHandle and logFileName belong to the log file
 * lock in logfile.cpp, which the reader and main threads both take: outside
 * logfile.cpp read the name only through QueryLogFileName and change it only
 * through SetLogFileName once the server runs.
 */
struct OutputSettingsRecord {
    HFILE logFileHandle;                 /* open log file; 0: none is open */
    std::atomic<USHORT> screenScroll;    /* lines go to the message area (initially 1) */
    std::atomic<USHORT> idLogging;       /* an identity line before each record (0) */
    std::atomic<USHORT> truncateLog;     /* the dialog cuts the open file on Ok; an open starts anew (1) */
    std::atomic<USHORT> logToFile;       /* lines go to the log file (0) */
    CHAR logFileName[LOG_FILE_NAME_SIZE]; /* "QELM.LOG" until start-up sets it */
};
extern OutputSettingsRecord OutputSettings;

/*
 * The two windows the sinks reach, filled by start-up (app/) from AppState
 * before the pipe server starts and only read afterwards, on any thread.
 */
struct OutputWindowsRecord {
    HWND hwndList;  /* the message area: every screen line goes here */
    HWND hwndFrame; /* the main frame: owner of the log file's error boxes */
    /* Whether a status line shows what forwarding would otherwise say in
     * the message area; NULL: there is none. */
    BOOL (*statusLineShown)(VOID);
    /* A service has no message area: its own lines (the log file's errors,
     * forwarding's outages, the pipe's troubles) go here instead, each
     * with its SAY_* level.  NULL: they go to the message area. */
    VOID (*sayLine)(USHORT level, PCSZ line);
};
extern OutputWindowsRecord OutputWindows;

/* Levels of the logger's own lines, as syslog counts them. */
#define SAY_ERROR 3     /* something does not work: lines are being lost */
#define SAY_WARNING 4   /* something is wrong, serving goes on */
#define SAY_INFO 6      /* started, stopped, back again */
#define SAY_GUESS 0xFF  /* a line of the message area's: sayLine judges by its words */

/* One line of the logger's own: into the message area, or to sayLine. */
VOID SayLine(USHORT level, PCSZ line);

/* The routing rule: to the message area when screenScroll is on, then to the
 * log file when logToFile is on.  The flags are read anew for every line. */
VOID EmitLine(PCSZ line);
/* The same rule for several lines at once (the lines of one record): the
 * message area gets them in one send, then the log file.  parts, when not
 * NULL, gives each line's LINE_PART_* for the view's entry; lengths, when
 * not NULL, each line's length (its strlen, which the caller knows). */
VOID EmitLines(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count);

/* ---- msgarea.cpp -------------------------------------------------------- */

#define MAX_LINES 300 /* the message area's cap: it alternates 299 / 300 once full */

/* Adds the line at the end of the list, scrolls to it and enforces the cap. */
VOID AppendLine(HWND hwndList, PCSZ line);
/* The same for several lines, in one send; parts and lengths as for
 * EmitLines. */
VOID AppendLines(HWND hwndList, const PCSZ *lines, const USHORT *parts, const ULONG *lengths, ULONG count);
/* Empties the list and puts the single line "Begin..." into it. */
VOID ClearMessageArea(HWND hwndList);

/* ---- linemeta.cpp ------------------------------------------------------- */

/*
 * Beside each line of the message area, what the view needs to know of it:
 * the record it came from and that record's sender.  A ring of
 * LINE_META_RING entries, more than the area ever holds, found by the list
 * item's serial (LM_QUERYITEMSERIAL): msgarea.cpp numbers the lines and
 * writes a line's entry before it inserts the item under that number, so no
 * item is ever shown without it.  Senders are
 * kept in a table of VIEW_MAX_CLIENTS by user name and process id, so that
 * a client that connects again is the same client.  Nothing is allocated
 * per line or per record, and the record path takes no lock here (see
 * linemeta.cpp).
 */
#define LINE_META_RING 512       /* > MAX_LINES + 1, a power of two */
#define VIEW_MAX_CLIENTS 256     /* senders remembered; the oldest idle one no line names is reused */
#define VIEW_NAME_SIZE 64        /* a sender's name as the view shows it */
#define LINE_NO_CLIENT 0xFFFF    /* a line that no record made (Begin..., reports) */
#define LINE_HIDDEN_CLIENT 0xFFFE /* a record's with no entry free, of a user hidden whole */
#define LINE_NO_SLOT 0xFFFF      /* the connection's slot is not known */
#define LINE_NO_TIME LLONG_MIN   /* sentMs of a line whose record carried no time of its own */

/* Which line of its record a line is. */
#define LINE_PART_NONE 0         /* not from a record */
#define LINE_PART_IDENTITY 1     /* the identity line before the text */
#define LINE_PART_FIRST 2        /* the text's first line */
#define LINE_PART_MORE 3         /* a wrapped or later line of the text */

struct LineMeta {
    ULONG serial;            /* the list item's serial; the entry is stale when it differs */
    ULONG record;            /* number of the record (from 1), 0: none */
    USHORT part;             /* LINE_PART_* */
    USHORT slot;             /* connection slot, or LINE_NO_SLOT */
    USHORT processId;        /* the sender's, as the record says */
    USHORT threadId;
    USHORT client;           /* index in the sender table, LINE_NO_CLIENT or LINE_HIDDEN_CLIENT */
    USHORT level;            /* the record's LEVEL_* (output/level.h), LEVEL_NONE for none */
    long long arrivalMs;     /* wall clock of the record's arrival, ms since 1970 */
    long long sentMs;        /* the time the record carried itself (a syslog stamp), else LINE_NO_TIME */
};

struct ViewClient {
    CHAR userName[VIEW_NAME_SIZE]; /* cut to VIEW_NAME_SIZE - 1 characters */
    ULONG nameHash;          /* of the whole name, so cut names stay apart */
    USHORT processId;
    BOOL used;               /* the entry names a sender */
    BOOL hidden;             /* the view leaves this sender's lines out */
    ULONG records;           /* records received from it */
    long long lastMs;        /* its last record's arrival */
};

/* What a record that came in as a syslog message (server/syslogin.cpp)
 * says beside its user name, ids and text; the pointers stay the caller's
 * for the formatting of the record.  A pipe record has none. */
struct RecordOrigin {
    USHORT facility;         /* 0..23 */
    USHORT severity;         /* 0..7, the record's level */
    PCSZ peer;               /* HOSTNAME, else the sender's address ("" for a local socket) */
    BOOL hasTime;            /* the message carried its own time */
    long long sentMs;        /* that time, ms since 1970 */
    LONG utcOffset;          /* the offset it was written in, seconds */
    /* The message's own fields as written (not zero-terminated), for a
     * relay that keeps them: APP-NAME (or TAG), PROCID, MSGID, SD. */
    const CHAR *appName, *procId, *msgId, *structuredData;
    USHORT appNameLength, procIdLength, msgIdLength;
    ULONG structuredDataLength;
    BOOL parsed;             /* FALSE: the text is the message's bytes as they came */
    LONG sentMicros;         /* the message's own time: its microseconds (sentMs holds the ms) */
    BOOL bom;                /* its MSG began with the UTF-8 byte-order mark */
    USHORT input;            /* which syslog URL it came in on (its index), for forwarding's loop check */
};

/* The record whose lines FormatRecord emits now, on its thread (the
 * reader); NULL elsewhere.  Lines emitted without one carry no record. */
struct LineSource {
    ULONG record;
    USHORT slot;
    USHORT processId;
    USHORT threadId;
    USHORT client;
    USHORT level;            /* LEVEL_* of the record's text */
    long long arrivalMs;
    const RecordOrigin *origin; /* a syslog record's fields, else NULL */
};
extern thread_local LineSource *CurrentLineSource;

/* Finds or makes the sender's entry for a record arriving at nowMs and
 * counts the record; LINE_NO_CLIENT when the table is full of senders seen
 * in the last minute or named by lines still kept (LINE_HIDDEN_CLIENT when
 * the user is hidden whole: a fast loop of its processes fills the table).  An entry's number
 * names one sender for as long as any line entry names it. */
USHORT LineMetaClient(PCSZ userName, USHORT processId, long long nowMs);
/* Stores the entry of the line that will get serial: CurrentLineSource's
 * record, and part (its LINE_PART_*). */
VOID LineMetaStore(ULONG serial, USHORT part);
/* Copies the entry of the item with that serial; FALSE when there is none. */
BOOL QueryLineMeta(ULONG serial, LineMeta *meta);
/* Copies the sender table's entries into out (max of them); returns how
 * many it holds.  The index of an entry is its client number. */
USHORT QueryViewClients(ViewClient *out, USHORT max);
/* Hides or shows one sender's lines (client number), or all (LINE_NO_CLIENT). */
VOID SetViewClientHidden(USHORT client, BOOL hidden);
/* Hides every sender of a user name at once, those to come too (a shell
 * loop's next processes hide as their entries are made), or drops that
 * rule (hidden FALSE: the entries keep their flags; NULL drops every
 * rule).  Names are cut as the table cuts them; FALSE when
 * VIEW_MAX_HIDDEN_USERS are hidden already. */
#define VIEW_MAX_HIDDEN_USERS 64
BOOL SetViewUserHidden(PCSZ userName, BOOL hidden);
/* Whether the view hides that sender's lines (LINE_HIDDEN_CLIENT's while
 * any user is hidden whole). */
BOOL ViewClientHidden(USHORT client);
/* Copies one sender's entry; FALSE when there is none. */
BOOL QueryViewClient(USHORT client, ViewClient *out);
/* The wall clock in ms since 1970. */
long long LineMetaNowMs(VOID);
/* The same for a record's arrival, on the thread that formats records: the
 * exact clock is read at most once per tick of the coarse one (4 ms here),
 * so a flood pays a few nanoseconds a record and records of one tick share
 * the first one's time. */
long long LineMetaArrivalMs(VOID);

/* ---- logfile.cpp -------------------------------------------------------- */

/*
 * Closes any open log file and opens (or creates, empty) logFileName.
 * Returns 0 when open, 1 after showing "Error %u opening %s.  Try a new
 * name." in a box owned by hwndOwner.  Made while truncateLog is on, the
 * open starts the file anew: the first line written after it cuts the file
 * to length 0.  Made while it is off, the open keeps the content: lines go
 * after it, a missing final CR LF (or LF after a lone CR) written first.
 * An open that is never written to leaves the file as it was.
 */
USHORT OpenLogFile(HWND hwndOwner);
/* Flushes and closes the open log file, if any; the next line routed to the
 * file opens it again. */
VOID CloseLogFile(VOID);
/* The shutdown's close: like CloseLogFile, but for good.  Lines that arrive
 * afterwards are dropped and OpenLogFile fails quietly, so a late record can
 * never reopen (and cut) the log just written. */
VOID CloseLogFileAtExit(VOID);
/* Writes the line and CR LF, opening the file first if none is open: at
 * once, or, on a thread that gathers its lines, at its next FlushLogLines.
 * A write that fails shows "Error %u writing %s.  Lines are being lost."
 * once for each run of failures; the line is lost, serving goes on.  That
 * box (and the box of a failed open on demand) runs on a thread of its own,
 * one at a time, so the caller does not wait for the user. */
VOID WriteLogLine(PCSZ line);
/* The error of the log file's last write while writes fail, else 0; from
 * any thread (the status line's). */
USHORT LogFileWriteFailing(VOID);
/* The same for count lines, in their order, under one taking of the log
 * file's lock; lengths as for EmitLines. */
VOID WriteLogLines(PCSZ const *lines, const ULONG *lengths, ULONG count);
/* From now on the calling thread's lines are collected and written together
 * at its FlushLogLines (sooner when 1 MiB has gathered, or when another
 * thread writes, closes, opens or truncates).  For the reader thread, which
 * flushes before every sleep, so that no line waits beyond its wake-up. */
VOID GatherLogLines(VOID);
/* Writes the lines collected so far, in order, in one write. */
VOID FlushLogLines(VOID);
/* The calling thread's lines between these two are one record's: they
 * reach the file together or not at all, whatever another thread closes,
 * truncates or writes meanwhile (its lines go before the record's), and
 * the shutdown's close drops a record it finds half made.  One thread at a
 * time, as FormatRecord runs; a record of more than 64 KiB of lines may go
 * out in parts. */
VOID BeginLogRecord(VOID);
VOID EndLogRecord(VOID);
/* SIGHUP's reopen, for log rotation: the lines of complete records go to
 * the open file, which is closed and opened again by its name, keeping its
 * content whatever truncateLog says (a file moved away and made anew is
 * written from its start, one copied and cut at its new end); a record
 * half made goes whole to the new one.  Nothing open: nothing to do, the
 * next line opens it by name.  Returns 0, or 1 after telling why the open
 * failed (the next line tries again). */
USHORT ReopenLogFile(VOID);
/* Cuts the open log file, if any, to length 0; the next line lands at byte
 * 0.  For the log options dialog, in place of DosNewSize on the handle. */
VOID TruncateLogFile(VOID);
/* Stores a new log file name (cut to 259 characters), converted to upper
 * case, under the lock; the open file is not touched. */
VOID SetLogFileName(PCSZ name);
/* Copies the current name into buf (LOG_FILE_NAME_SIZE bytes). */
VOID QueryLogFileName(PSZ buf);
/* Calls fn with the open log file's handle (0: none) under the log file
 * lock, so that no file is opened, closed or cut meanwhile; returns its
 * result.  fn must not emit lines or wait for another thread. */
USHORT WithLogFileHandle(USHORT (*fn)(HFILE hfLog, PVOID context), PVOID context);

/* ---- format.cpp --------------------------------------------------------- */

#define LINE_BUFFER_SIZE 256     /* one line: at most 255 characters and a zero */
#define FIRST_LINE_WIDTH 255     /* text characters on a record's first line */
#define CONTINUATION_INDENT 10   /* spaces in front of every later line */
#define CONTINUATION_WIDTH 245   /* text characters on a later line */

/*
 * Turns one received record into lines: an identity line when idLogging is
 * on, then the trimmed text wrapped into lines of at most 255 characters.
 * Takes ownership of the record (a malloc block) and frees it on every path.
 * A record whose name ends or identity bytes lie beyond its length is
 * dropped; one whose text lacks its zero byte shows the text as received.
 * Runs on one thread at a time (the reader, and the syslog input under the
 * formatter's lock): it builds lines in a static buffer and allocates
 * nothing.
 */
VOID FormatRecord(PBYTE record, USHORT length);
/* The same for a record that stays where it lies (the pipes' own storage,
 * read in place by the reader): nothing is written into it or freed. */
VOID FormatRecordInPlace(const BYTE *record, USHORT length);
/* Where FormatTextLines hands a record's lines (count of them at a time,
 * as EmitLines takes them); context is the caller's. */
typedef VOID (*FORMATSINK)(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count,
                           PVOID context);
/* The lines FormatRecord makes of a record with these fields, given to
 * sink instead of emitted: for a reader of kept records (the paused view)
 * that must draw them as they were drawn live.  Any thread. */
VOID FormatTextLines(PCSZ userName, USHORT processId, USHORT threadId, const CHAR *text, const CHAR *end,
                     FORMATSINK sink, PVOID context);
/* The connection slot of the next record FormatRecord takes on this thread,
 * for the view's entries and forwarding (the reader says it; otherwise
 * LINE_NO_SLOT). */
VOID FormatNextRecordSlot(USHORT slot);
/* The same for what the next record says beside its fields (a syslog
 * record's; otherwise NULL). */
VOID FormatNextRecordOrigin(const RecordOrigin *origin);
/* From now on records are formatted on more than one thread (the reader
 * and the syslog input): each takes the formatter's lock for a record.
 * Called once, before either thread starts; without it no lock is taken. */
VOID FormatShareAmongThreads(VOID);
/* The calling thread keeps the formatter's lock from here to FormatEndBatch
 * (when it is shared at all): a thread that formats records in bursts
 * takes it once a burst, not once a record.  Not nested. */
VOID FormatBeginBatch(VOID);
VOID FormatEndBatch(VOID);

/* ---- forward.cpp ------------------------------------------------------- */

#define FORWARD_MAX_URLS 8 /* --forward and QELM_FORWARD together */

/* Takes one forwarding URL (before ForwardStart).  FALSE, with one line in
 * err, for a URL that cannot be parsed, an unknown option or a file that
 * cannot be read. */
BOOL ForwardAddUrl(const CHAR *url, CHAR *err, ULONG errSize);
/* Takes every URL of list (QELM_FORWARD: URLs separated by spaces). */
BOOL ForwardAddUrls(const CHAR *list, CHAR *err, ULONG errSize);
/* Opens each URL's spool file (at start-up, before any window); TRUE and
 * nothing done when no URL was taken.  FALSE with one line in err. */
BOOL ForwardOpen(CHAR *err, ULONG errSize);
/* Starts one sender thread per URL, once OutputWindows is set and before
 * the pipe server starts; from here on records are forwarded. */
VOID ForwardStart(VOID);
/* FormatRecord's hand-off (reader thread), once it has decoded a record:
 * the record's message goes to every URL's queue.  The fields stay the
 * caller's. */
VOID ForwardRecord(USHORT slot, const struct LogRecordFields *record);
/* The same for a record that says its severity itself (a syslog message's,
 * 0..7), which the message then carries. */
VOID ForwardRecordAt(USHORT slot, const struct LogRecordFields *record, USHORT severity);
/* The same for a syslog record: a parsed one goes on as it came (a relay:
 * its own host, APP-NAME, PROCID, MSGID, time, facility, severity and
 * structured data), an unparsed one as ForwardRecordAt sends it; to no URL
 * that leads back to the input it came in on (counted). */
VOID ForwardRelayRecord(USHORT slot, const struct LogRecordFields *record, const RecordOrigin *origin);
/* The loop check for the syslog input's input-th URL: every forwarding URL
 * that leads back into it (platform/net/forward_loop.h) gets none of that
 * input's records.  boundPort: the port its socket has (0 before it is
 * open: the URL's).  FALSE, with one line in err (when given), when some
 * URL does; the start refuses such a configuration. */
BOOL ForwardNoteInput(ULONG input, PCSZ url, int boundPort, CHAR *err, ULONG errSize);
/* From now on the calling thread's records are collected without the
 * queues' locks and handed on together at its ForwardFlush (sooner every
 * 256).  For the reader thread, which flushes before every sleep, beside
 * FlushLogLines; one thread at a time. */
VOID ForwardGather(VOID);
/* Hands the records collected so far to the queues, in order. */
VOID ForwardFlush(VOID);
/* The exit: waits at most 2 s for the queues to drain, then spools the rest. */
VOID ForwardShutdown(VOID);
/* The status line's text ("fwd: down 12 s, 3,512 queued", "fwd: 120
 * dropped"); FALSE when there is nothing to say. */
BOOL ForwardStatusText(CHAR *buf, ULONG size);

/* Messages the receivers have (confirmed; over udp, sent) in this run,
 * of every URL. */
unsigned long long ForwardSentCount(VOID);

/* The URLs taken, separated by spaces, into buf (cut to size); returns
 * how many there are. */
ULONG ForwardUrlList(CHAR *buf, ULONG size);

/* Records taken by FormatRecord since the start: the status line samples it
 * for its rate.  One relaxed store is all it costs a record. */
extern std::atomic<ULONG> RecordsFormatted;

#endif
