/*
 * Times as people type them, for qelm-log's --since and --until (and the
 * paused view's "g"): "19:02", "19:02:11", "2027-01-03 19:02",
 * "2027-01-03 19:02:11", "2027-01-03", "-10m" (s, m, h, d before now),
 * "today", "yesterday", "now".  A clock time alone is today's, local time.
 * And the local clock time of a record, as qelm-log prints it.
 */
#ifndef QELM_HISTORY_HISTTIME_H
#define QELM_HISTORY_HISTTIME_H

#include <stdint.h>

#include "platform/os2types.h"

/* Fills *ns (ns since 1970) for text, relative to nowNs; FALSE when text is
 * none of the forms above. */
BOOL HistoryParseTime(PCSZ text, int64_t nowNs, int64_t *ns);
/* Writes "2027-01-03T19:02:11.483211+01:00" (local time, its offset) into
 * buf (at least 40 bytes); returns its length. */
ULONG HistoryFormatTime(int64_t ns, CHAR *buf);
/* The same written in the UTC offset given (seconds east), as a sender
 * wrote its own time. */
ULONG HistoryFormatTimeIn(int64_t ns, LONG offset, CHAR *buf);

#endif
