/*
 * The history: every record the logger takes, and every line it says
 * itself, kept on disk across runs (platform/kernel/history_*), bounded by
 * --history SIZE.  This is the system side: the option, the start and the
 * shutdown, and the hand-off from the record path, which copies a record
 * into the newest mapped segment and waits for nothing else.
 *
 * Threads: the reader thread appends records, any thread the logger's own
 * lines; each append is a copy into a queue under one short lock, and a
 * writer thread of the history's own takes the queue, appends it to the
 * newest segment and writes it out, so the record path never waits for the
 * disk.  What the writer has to tell the user (stopped, resumed) waits for
 * the reader's next HistoryFlush, which says it through the notify
 * procedure, on the reader thread (whose lines may reach the history in
 * turn).
 */
#ifndef QELM_HISTORY_HISTORY_H
#define QELM_HISTORY_HISTORY_H

#include "platform/os2types.h"

#define HISTORY_DEFAULT_SIZE (1ULL << 30) /* --history when not given: 1G */
#define HISTORY_PEER_SIZE 48              /* a peer address with its zero byte */

struct LogRecordFields;
struct RecordOrigin;

/* Takes --history's value: a size in bytes with an optional K, M, G or T
 * (powers of 1024), 0 for none.  FALSE with one line in why when it is not
 * one.  Before HistoryStart. */
BOOL HistorySetSize(PCSZ value, CHAR *why, ULONG whySize);
/* The bound in bytes; 0: the history is off. */
unsigned long long HistoryQuerySize(VOID);
/* Where the history's lines go: notify for what happens while it runs
 * (the message area, for the logger), notice for a refusal at the start
 * (a line that stays visible after the exit, as other start-up refusals). */
VOID HistorySetNotify(VOID (*notify)(PCSZ line), VOID (*notice)(PCSZ line));
/* Opens the history under the state directory, unless its size is 0, and
 * marks this run's start; once, when the logger is sure to be the only one
 * (it serves), on any thread, before the first record.  A refused directory is said in one line (to the
 * notice procedure) and the history stays off; everything else goes on. */
VOID HistoryStart(VOID);
/* Writes what is queued, seals the newest segment and ends the writer
 * thread; nothing is appended afterwards. */
VOID HistoryShutdown(VOID);
/* Whether records are being kept now. */
BOOL HistoryActive(VOID);
/* This process only reads the history another one keeps (a viewer):
 * HistoryStart is never called, and HistoryActive answers whether it may be
 * read (its bound is not 0).  Before any thread starts. */
VOID HistorySetReader(VOID);
/* "on", "stopped" (no room for a segment) or "off", for the status line
 * of `qelm --status`. */
VOID HistoryStatusText(CHAR *buf, ULONG size);

/* The reader thread says which address a slot's connection comes from
 * (HISTORY_PEER_SIZE bytes; "" for a local client), once per connection,
 * before the connection's records are appended. */
VOID HistoryNoteSlotPeer(USHORT slot, PCSZ peer);
/* The record path's one call, on the reader thread once a record is
 * decoded: appends it with the level found in its text (LEVEL_NONE: none)
 * and its arrival time taken now. */
VOID HistoryAppendRecord(USHORT slot, const struct LogRecordFields *record, USHORT level);
/* The same for a record that says its level, peer and time itself (a
 * syslog message: its severity 0..7, HOSTNAME or the sender's address, and
 * its stamp when it has one); on the formatter's thread. */
VOID HistoryAppendRecordAs(const struct LogRecordFields *record, const struct RecordOrigin *origin);
/* A line the logger says itself (not a record's), on any thread. */
VOID HistoryAppendLine(PCSZ line, ULONG length);
/* The calling thread builds its records' entries in a buffer of its own
 * from now on, and hands them to the writer together at HistoryHandOver
 * (sooner when HISTORY_WAKE_AT bytes have gathered): for a thread that
 * takes records in bursts (the syslog input), one lock a burst.  Its own
 * lines (HistoryAppendLine) are queued at once as before. */
VOID HistoryGather(VOID);
/* What the calling thread gathered, to the writer, which is woken for it. */
VOID HistoryHandOver(VOID);
/* The reader thread, before it sleeps: wakes the writer for what it
 * queued, and says what the writer has to tell. */
VOID HistoryFlush(VOID);

#endif
