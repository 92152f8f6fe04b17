/*
 * The history's system side (see history.h): the bound from --history, the
 * writer's start and shutdown, and the appends from the record path.
 * The writer (platform/kernel/history_writer) does the file work; here the
 * record's fields become its entry, under one lock for the threads that
 * append.
 */
#include "history/history.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_writer.h"
#include "server/record.h"

#ifndef QELM_VERSION
#define QELM_VERSION "unknown"
#endif

using qelm::kernel::HistoryEntry;
using qelm::kernel::HistoryWriter;

/* The history's state, one record for the process. */
struct HistoryStateRecord {
    unsigned long long size;       /* the bound; 0: off (set before HistoryStart) */
    BOOL sizeSet;                  /* --history was given */
    VOID (*notify)(PCSZ line);     /* where its lines go; NULL: nowhere */
    VOID (*notice)(PCSZ line);     /* where a refusal at the start goes; NULL: nowhere */
    std::mutex lock;               /* guards the writer */
    HistoryWriter writer;          /* open while the history is on */
    CHAR peers[256][HISTORY_PEER_SIZE]; /* each slot's peer; reader thread only */
};
static HistoryStateRecord HistoryState;

BOOL HistorySetSize(PCSZ value, CHAR *why, ULONG whySize)
{
    char *end = NULL;
    if (value == NULL || value[0] < '0' || value[0] > '9') {
        snprintf(why, whySize, "qelm: --history needs a size such as 512M, 1G or 0, not '%s'", value ? value : "");
        return FALSE;
    }
    errno = 0;
    unsigned long long n = strtoull(value, &end, 10);
    BOOL overflow = errno == ERANGE;
    unsigned shift = 0;
    switch (*end) {
    case 'k': case 'K': shift = 10; end++; break;
    case 'm': case 'M': shift = 20; end++; break;
    case 'g': case 'G': shift = 30; end++; break;
    case 't': case 'T': shift = 40; end++; break;
    default: break;
    }
    if (*end == 'B' || *end == 'b')
        end++;
    if (*end != '\0' || overflow || n > (~0ULL >> shift) || (n != 0 && (n << shift) < 4ULL * 1024 * 1024)) {
        snprintf(why, whySize, "qelm: --history needs 0 or a size of at least 4M such as 512M or 1G, not '%s'",
                 value);
        return FALSE;
    }
    HistoryState.size = n << shift;
    HistoryState.sizeSet = TRUE;
    return TRUE;
}

unsigned long long HistoryQuerySize(VOID)
{
    return HistoryState.sizeSet ? HistoryState.size : HISTORY_DEFAULT_SIZE;
}

VOID HistorySetNotify(VOID (*notify)(PCSZ line), VOID (*notice)(PCSZ line))
{
    HistoryState.notify = notify;
    HistoryState.notice = notice;
}

static VOID HistoryRefused(const std::string &why)
{
    if (HistoryState.notice != NULL)
        HistoryState.notice(("qelm: history off: " + why).c_str());
}

static VOID HistorySay(const std::string &line)
{
    if (!line.empty() && HistoryState.notify != NULL)
        HistoryState.notify(line.c_str());
}

VOID HistoryStart(VOID)
{
    if (HistoryQuerySize() == 0)
        return;
    std::string dir, why, say;
    if (!qelm::kernel::HistoryDirName(dir)) {
        HistoryRefused("neither XDG_STATE_HOME nor HOME names a directory");
        return;
    }
    CHAR text[96];
    snprintf(text, sizeof text, "qelm %s started, pid %ld", QELM_VERSION, (long)getpid());
    HistoryEntry start;
    start.pid = (uint32_t)getpid();
    start.timeNs = qelm::kernel::HistoryNowNs();
    start.user = "qelm";
    start.text = text;
    BOOL opened;
    {
        std::lock_guard<std::mutex> guard(HistoryState.lock);
        opened = HistoryState.writer.Open(dir, HistoryQuerySize(), start, why, say);
    }
    /* Held by another logger: most often a second copy of this one, which
     * ends at once without a word (server/startfail.cpp), so this goes
     * where only a running logger shows it. */
    if (!opened && HistoryState.writer.Busy())
        HistorySay("history off: " + why);
    else if (!opened)
        HistoryRefused(why);
    HistorySay(say);
}

VOID HistoryShutdown(VOID)
{
    std::lock_guard<std::mutex> guard(HistoryState.lock);
    HistoryState.writer.Close();
}

BOOL HistoryActive(VOID)
{
    std::lock_guard<std::mutex> guard(HistoryState.lock);
    return HistoryState.writer.IsOpen() && !HistoryState.writer.Stopped();
}

VOID HistoryNoteSlotPeer(USHORT slot, PCSZ peer)
{
    if (slot < sizeof HistoryState.peers / sizeof HistoryState.peers[0])
        snprintf(HistoryState.peers[slot], HISTORY_PEER_SIZE, "%s", peer);
}

/* Appends e under the lock, then says what the append changed. */
static VOID HistoryAppend(const HistoryEntry &e)
{
    std::string say;
    {
        std::lock_guard<std::mutex> guard(HistoryState.lock);
        if (!HistoryState.writer.IsOpen())
            return;
        HistoryState.writer.Append(e, say);
    }
    HistorySay(say);
}

VOID HistoryAppendRecord(USHORT slot, const struct LogRecordFields *record)
{
    HistoryEntry e;
    e.type = qelm::kernel::kRecordClient;
    e.slot = slot;
    e.pid = record->processId;
    e.tid = record->threadId;
    e.timeNs = qelm::kernel::HistoryNowNs();
    e.user = record->userName;
    if (slot < sizeof HistoryState.peers / sizeof HistoryState.peers[0])
        e.peer = HistoryState.peers[slot];
    e.text = std::string_view(record->text, (size_t)(record->textEnd - record->text));
    HistoryAppend(e);
}

VOID HistoryAppendLine(PCSZ line, ULONG length)
{
    HistoryEntry e;
    e.type = qelm::kernel::kRecordOwnLine;
    e.pid = (uint32_t)getpid();
    e.timeNs = qelm::kernel::HistoryNowNs();
    e.user = "qelm";
    e.text = std::string_view(line, length);
    HistoryAppend(e);
}
