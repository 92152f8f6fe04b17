/*
 * The record formatter: one received record becomes an optional identity
 * line and the record's text, trimmed and wrapped into lines of at most 255
 * characters, later lines indented by 10 spaces.  The lines are built in
 * LineStore and handed to EmitLines together (a record's lines cost the
 * message area one window batch); the formatter owns the record buffer and
 * frees it on every path, or, in place, only reads it.  The record's layout is decoded by record/record.cpp
 * (record/record.h), which knows nothing of the server.
 *
 * The text is bounded by an end pointer rather than only by its zero byte,
 * so a text that arrived without its zero byte is read up to the end of the
 * bytes received and never beyond.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "history/history.h"
#include "output/level.h"
#include "output/output.h"
#include "platform/term/utf8.h"
#include "record/record.h"

/* The lines being built, one store per thread that formats (the reader,
 * and the view drawing kept records).  A record of more lines than the
 * store holds goes out in several batches. */
#define LINE_STORE_LINES 32
static thread_local CHAR LineStore[LINE_STORE_LINES][LINE_BUFFER_SIZE];
static thread_local PCSZ LineList[LINE_STORE_LINES];
static thread_local USHORT LinePart[LINE_STORE_LINES]; /* each line's LINE_PART_*, for the view */
static thread_local ULONG LineLength[LINE_STORE_LINES]; /* each line's strlen, known as it is built */
static thread_local ULONG LineCount;
static thread_local FORMATSINK LineSink;     /* where the lines go; NULL: EmitLines */
static thread_local PVOID LineSinkContext;

/* Hands the lines built so far on. */
static VOID FormatFlush(VOID)
{
    if (LineCount != 0 && LineSink != NULL)
        LineSink(LineList, LinePart, LineLength, LineCount, LineSinkContext);
    else if (LineCount != 0)
        EmitLines(LineList, LinePart, LineLength, LineCount);
    LineCount = 0;
}

/* The buffer for the next line. */
static CHAR *FormatNextLine(VOID)
{
    return LineStore[LineCount];
}

/* The next line is complete, its zero byte at end; part is its LINE_PART_*. */
static VOID FormatTakeLine(USHORT part, const CHAR *end)
{
    LineList[LineCount] = LineStore[LineCount];
    LinePart[LineCount] = part;
    LineLength[LineCount] = (ULONG)(end - LineStore[LineCount]);
    if (++LineCount == LINE_STORE_LINES)
        FormatFlush();
}

static inline BOOL FormatIsBreak(CHAR c)
{
    return c == '\n' || c == '\r' || c == ' ';
}

/* Wraps text [p, end) into lines and emits each. */
static VOID FormatWrap(const CHAR *p, const CHAR *end)
{
    BOOL first = TRUE;
    while (p < end) {
        size_t remaining = (size_t)(end - p);
        size_t budget;
        CHAR *line = FormatNextLine();
        CHAR *q;
        if (first) {
            budget = remaining < FIRST_LINE_WIDTH ? remaining : FIRST_LINE_WIDTH;
            q = line;
        } else {
            budget = remaining < CONTINUATION_WIDTH ? remaining : CONTINUATION_WIDTH;
            memset(line, ' ', CONTINUATION_INDENT);
            q = line + CONTINUATION_INDENT;
        }
        USHORT part = first ? LINE_PART_FIRST : LINE_PART_MORE;
        first = FALSE;

        /* The line takes characters up to its budget or the first line end,
         * which ends it and is passed over; the copy and both searches run
         * over whole spans rather than a character at a time. */
        size_t span = budget; /* within the text: the budget is bounded by it */
        const CHAR *stop = (const CHAR *)memchr(p, '\n', span);
        size_t take = stop ? (size_t)(stop - p) : span;
        const CHAR *cr = (const CHAR *)memchr(p, '\r', take);
        if (cr != NULL)
            take = (size_t)(cr - p);
        memcpy(q, p, take);
        /* The last space copied, in the text and in the line. */
        const CHAR *spaceText = (const CHAR *)memrchr(p, ' ', take);
        CHAR *spaceLine = spaceText ? q + (spaceText - p) : NULL;
        q += take;
        budget -= take;
        p += take;
        if (take < span)
            p++; /* the line end that stopped the copy */
        *q = '\0';

        /* The break step takes at most one line end or space. */
        BOOL broke = FALSE;
        if (p < end && FormatIsBreak(*p)) {
            p++;
            broke = TRUE;
        }
        /* A full line in the middle of a word goes back to its last space;
         * without one, a cut inside a UTF-8 character goes back to its
         * start, so neither line holds half of it (bytes that are not
         * UTF-8 there are cut where they always were). */
        if (budget == 0 && p < end && !broke && spaceLine != NULL) {
            *spaceLine = '\0';
            q = spaceLine;
            p = spaceText + 1;
        } else if (budget == 0 && p < end && !broke) {
            const BYTE *cut = qelm::term::Utf8CutBefore((const BYTE *)p - take, (const BYTE *)p,
                                                        (const BYTE *)end);
            size_t back = (size_t)((const BYTE *)p - cut);
            q -= back;
            p -= back;
            *q = '\0';
        }
        FormatTakeLine(part, q);
    }
}

/* The identity line (when idLogging is on) and the trimmed, wrapped text
 * into the store. */
static VOID FormatBody(PCSZ userName, USHORT processId, USHORT threadId, const CHAR *text, const CHAR *end)
{
    /* Trim trailing line ends and spaces; the start is never touched. */
    while (end > text && FormatIsBreak(end[-1]))
        end--;

    if (OutputSettings.idLogging.load(std::memory_order_relaxed)) {
        /* snprintf cuts a long name's line at 255 characters. */
        CHAR *line = FormatNextLine();
        snprintf(line, LINE_BUFFER_SIZE, "*** User %s Process %4x Thread %4x",
                 userName, (unsigned)processId, (unsigned)threadId);
        /* A line end in the name would split this line in the log file and
         * let a client write lines of its own making there. */
        CHAR *c = line;
        for (; *c != '\0'; c++)
            if (*c == '\r' || *c == '\n')
                *c = ' ';
        FormatTakeLine(LINE_PART_IDENTITY, c);
    }

    if (end == text) {
        CHAR *line = FormatNextLine();
        line[0] = '\0';
        FormatTakeLine(LINE_PART_FIRST, line);
    } else {
        FormatWrap(text, end);
    }
}

VOID FormatTextLines(PCSZ userName, USHORT processId, USHORT threadId, const CHAR *text, const CHAR *end,
                     FORMATSINK sink, PVOID context)
{
    LineSink = sink;
    LineSinkContext = context;
    LineCount = 0;
    FormatBody(userName, processId, threadId, text, end);
    FormatFlush();
    LineSink = NULL;
    LineSinkContext = NULL;
}

std::atomic<ULONG> RecordsFormatted{0};

static thread_local USHORT NextRecordSlot = LINE_NO_SLOT;
static thread_local const RecordOrigin *NextRecordOrigin = NULL;

/* Taken for each record once a second thread formats (FormatShared, set
 * before the threads start and only read after). */
static std::mutex FormatLock;
static BOOL FormatShared;
static thread_local BOOL FormatHeld; /* this thread holds FormatLock for a batch */

VOID FormatNextRecordSlot(USHORT slot)
{
    NextRecordSlot = slot;
}

VOID FormatNextRecordOrigin(const RecordOrigin *origin)
{
    NextRecordOrigin = origin;
}

VOID FormatShareAmongThreads(VOID)
{
    FormatShared = TRUE;
}

VOID FormatBeginBatch(VOID)
{
    if (FormatShared && !FormatHeld) {
        FormatLock.lock();
        FormatHeld = TRUE;
    }
}

VOID FormatEndBatch(VOID)
{
    if (FormatHeld) {
        FormatHeld = FALSE;
        FormatLock.unlock();
    }
}

VOID FormatRecord(PBYTE record, USHORT length)
{
    FormatRecordInPlace(record, length);
    free(record);
}

VOID FormatRecordInPlace(const BYTE *record, USHORT length)
{
    LogRecordFields fields;
    const RecordOrigin *origin = NextRecordOrigin;
    NextRecordOrigin = NULL;
    USHORT rc = DecodeRecord(record, length, &fields);
    if (rc == RECORD_NO_NAME_END || rc == RECORD_NO_IDENTITY)
        return;
    USHORT slot = NextRecordSlot;
    NextRecordSlot = LINE_NO_SLOT;
    std::unique_lock<std::mutex> hold(FormatLock, std::defer_lock);
    if (FormatShared && !FormatHeld)
        hold.lock();
    if (origin != NULL) {
        /* A syslog message's own severity and sender. */
        ForwardRelayRecord(slot, &fields, origin);
        HistoryAppendRecordAs(&fields, origin);
    } else {
        ForwardRecord(slot, &fields); /* a copy of the fields goes to each receiver's queue */
    }

    /* What the view keeps beside the record's lines. */
    LineSource source;
    /* One thread at a time formats: a plain store counts, without a locked add. */
    source.record = RecordsFormatted.load(std::memory_order_relaxed) + 1;
    RecordsFormatted.store(source.record, std::memory_order_relaxed);
    source.arrivalMs = LineMetaArrivalMs();
    source.client = LineMetaClient(fields.userName, fields.processId, source.arrivalMs);
    source.slot = slot;
    source.processId = fields.processId;
    source.threadId = fields.threadId;
    source.origin = origin;
    CurrentLineSource = &source;

    /* The level is the trimmed text's (FormatBody trims it the same way). */
    const CHAR *end = fields.textEnd;
    while (end > fields.text && FormatIsBreak(end[-1]))
        end--;
    /* A syslog message says its level itself: its severity. */
    source.level = origin != NULL ? origin->severity : TextLevel(fields.text, end);
    if (origin == NULL)
        HistoryAppendRecord(slot, &fields, source.level); /* into the history, as received */

    BeginLogRecord(); /* the identity line never reaches the file without the text */
    FormatBody(fields.userName, fields.processId, fields.threadId, fields.text, fields.textEnd);
    FormatFlush();
    EndLogRecord();
    CurrentLineSource = NULL;
}
