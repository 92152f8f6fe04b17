/*
 * qelm-log's output: the four forms of a record (short, raw, json, syslog),
 * gathered in a buffer and written in large writes, to standard output or
 * through the pager.
 */
#ifndef QELM_HISTORY_LOGPRINT_H
#define QELM_HISTORY_LOGPRINT_H

#include <stdio.h>

#include <string>

#include "platform/kernel/history_segment.h"
#include "platform/os2types.h"

enum class LogFormat { Short, Raw, Json, Syslog };

struct LogOutput {
    LogFormat format = LogFormat::Short;
    BOOL allLines = FALSE;  /* inner line ends start new lines */
    BOOL sentTime = FALSE;  /* --time sent: short's and syslog's time is the record's own */
    FILE *pager = NULL;     /* the pager's pipe, or NULL: standard output */
    BOOL terminal = FALSE;  /* standard output is a terminal, no pager between:
                               the senders' control bytes are shown, not sent */
    std::string buf;        /* what waits to be written */
    std::string hostname;   /* for syslog */
    std::string scratch;    /* for syslog */
};

/* short, raw, json or syslog; FALSE for any other name. */
BOOL LogOutputByName(const char *name, LogFormat *format);
/* Starts the pager when mayPage and standard output is a terminal
 * ($PAGER, else less); FALSE when it cannot be started. */
BOOL LogOutputOpen(LogOutput *out, BOOL mayPage);
/* Adds one record; FALSE once a write has failed (the reader went away). */
BOOL LogPrint(LogOutput *out, const qelm::kernel::HistoryRecord &r);
/* Writes what waits; FALSE when the write failed. */
BOOL LogFlush(LogOutput *out);
/* Writes what waits and waits for the pager; FALSE when a write failed. */
BOOL LogOutputClose(LogOutput *out);
/* Appends text to out as a JSON string's contents: UTF-8 as it is, every
 * byte that is not UTF-8 as the lone surrogate U+DC80 + byte (so that a
 * reader can get the bytes back, as Python's surrogateescape does). */
VOID LogJsonString(std::string &out, std::string_view text);

#endif
