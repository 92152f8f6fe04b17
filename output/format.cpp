/*
 * The record formatter: one received record becomes an optional identity
 * line and the record's text, trimmed and wrapped into lines of at most 255
 * characters, later lines indented by 10 spaces.  Each line is built in
 * LineBuffer and handed to EmitLine; the formatter owns the record buffer and
 * frees it on every path.  The record's layout is decoded by server/record.cpp.
 *
 * The text is bounded by an end pointer rather than only by its zero byte,
 * so a text that arrived without its zero byte is read up to the end of the
 * bytes received and never beyond.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "output/output.h"
#include "server/server.h"

/* The line being built; the reader thread is its only user. */
static CHAR LineBuffer[LINE_BUFFER_SIZE];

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
        CHAR *q;
        if (first) {
            budget = remaining < FIRST_LINE_WIDTH ? remaining : FIRST_LINE_WIDTH;
            q = LineBuffer;
        } else {
            budget = remaining < CONTINUATION_WIDTH ? remaining : CONTINUATION_WIDTH;
            memset(LineBuffer, ' ', CONTINUATION_INDENT);
            q = LineBuffer + CONTINUATION_INDENT;
        }
        if (CurrentLineSource != NULL)
            CurrentLineSource->part = first ? LINE_PART_FIRST : LINE_PART_MORE;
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
        /* A full line in the middle of a word goes back to its last space. */
        if (budget == 0 && p < end && !broke && spaceLine != NULL) {
            *spaceLine = '\0';
            p = spaceText + 1;
        }
        EmitLine(LineBuffer);
    }
}

std::atomic<ULONG> RecordsFormatted{0};

VOID FormatRecord(PBYTE record, USHORT length)
{
    LogRecordFields fields;
    USHORT rc = DecodeRecord(record, length, &fields);
    if (rc == RECORD_NO_NAME_END || rc == RECORD_NO_IDENTITY) {
        free(record);
        return;
    }
    /* What the view keeps beside the record's lines. */
    LineSource source;
    /* One thread formats: a plain store counts, without a locked add. */
    source.record = RecordsFormatted.load(std::memory_order_relaxed) + 1;
    RecordsFormatted.store(source.record, std::memory_order_relaxed);
    source.arrivalMs = LineMetaArrivalMs();
    source.client = LineMetaClient(fields.userName, fields.processId, source.arrivalMs);
    source.slot = LINE_NO_SLOT;
    source.processId = fields.processId;
    source.threadId = fields.threadId;
    source.part = LINE_PART_IDENTITY;
    CurrentLineSource = &source;

    /* Trim trailing line ends and spaces; the start is never touched. */
    const CHAR *text = fields.text;
    const CHAR *end = fields.textEnd;
    while (end > text && FormatIsBreak(end[-1]))
        end--;

    if (OutputSettings.idLogging.load(std::memory_order_relaxed)) {
        /* snprintf cuts a long name's line at 255 characters. */
        snprintf(LineBuffer, LINE_BUFFER_SIZE, "*** User %s Process %4x Thread %4x",
                 fields.userName, (unsigned)fields.processId, (unsigned)fields.threadId);
        /* A line end in the name would split this line in the log file and
         * let a client write lines of its own making there. */
        for (CHAR *c = LineBuffer; *c != '\0'; c++)
            if (*c == '\r' || *c == '\n')
                *c = ' ';
        EmitLine(LineBuffer);
    }

    if (end == text) {
        LineBuffer[0] = '\0';
        source.part = LINE_PART_FIRST;
        EmitLine(LineBuffer);
    } else {
        FormatWrap(text, end);
    }
    CurrentLineSource = NULL;
    free(record);
}
