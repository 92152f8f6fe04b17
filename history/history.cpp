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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "output/level.h"
#include "output/output.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_writer.h"
#include "record/record.h"

#ifndef QELM_VERSION
#define QELM_VERSION "unknown"
#endif

using qelm::kernel::HistoryEntry;
using qelm::kernel::HistoryWriter;

#define HISTORY_WRITER_NAP_MS 20          /* the writer looks at least this often */
#define HISTORY_WAKE_AT (256 * 1024)      /* queued bytes that wake the writer at once */
#define HISTORY_PACE_US 1000              /* below HISTORY_WAKE_AT, one write per this long at most */
#define HISTORY_QUEUE_LIMIT (64u << 20)   /* beyond this the record path drops, never waits */

/* The hand-off between the threads that append and the writer thread. */
struct HistoryQueueRecord {
    std::mutex lock;                /* guards everything below */
    std::condition_variable wake;   /* the writer thread waits here */
    qelm::kernel::HistoryBytes fill; /* records waiting for the writer, built but not numbered */
    std::vector<std::string> says;  /* the writer's lines, for the next HistoryFlush */
    BOOL asked;                     /* a flush was asked for since the writer last took the queue */
    ULONG dropped;                  /* entries not queued: the queue was full */
    BOOL stop;                      /* the shutdown: write what is queued and end */
    std::thread thread;             /* the writer thread (main thread only) */
    std::atomic<BOOL> started;      /* it was started: appends are queued */
};

/* The history's state, one record for the process. */
struct HistoryStateRecord {
    unsigned long long size;       /* the bound; 0: off (set before HistoryStart) */
    BOOL sizeSet;                  /* --history was given */
    VOID (*notify)(PCSZ line);     /* where its lines go; NULL: nowhere */
    VOID (*notice)(PCSZ line);     /* where a refusal at the start goes; NULL: nowhere */
    HistoryWriter writer;          /* opened by HistoryStart, then the writer thread's alone */
    std::atomic<BOOL> active;      /* records are being kept */
    BOOL reader;                   /* a viewer: it reads what another process keeps */
    HistoryQueueRecord queue;
    CHAR peers[256][HISTORY_PEER_SIZE]; /* each slot's peer; reader thread only */
};
/* Made once and never destroyed: the reader thread may still flush while
 * the process's exit runs the destructors of static objects. */
static HistoryStateRecord &HistoryState = *new HistoryStateRecord();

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

static VOID HistoryWriterThread(VOID);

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
    BOOL opened = HistoryState.writer.Open(dir, HistoryQuerySize(), start, why, say);
    if (opened) {
        HistoryState.active.store(!HistoryState.writer.Stopped());
        HistoryState.queue.thread = std::thread(HistoryWriterThread);
        HistoryState.queue.started.store(TRUE, std::memory_order_release);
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

/* The writer thread: takes what the record path queued, appends it and
 * writes it out, batch by batch, until the shutdown. */
static VOID HistoryWriterThread(VOID)
{
    HistoryQueueRecord &q = HistoryState.queue;
    qelm::kernel::HistoryBytes drain;
    std::vector<std::string> says;
    auto wrote = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(q.lock);
            q.wake.wait_for(hold, std::chrono::milliseconds(HISTORY_WRITER_NAP_MS), [&] {
                return q.stop || q.fill.size() >= HISTORY_WAKE_AT || (q.asked && !q.fill.empty());
            });
            /* Under a flood the reader asks after every few records: a
             * write of what came since the last one would be a few KiB,
             * and small writes into the page cache cost several times
             * more a byte.  So what came within the pace after a write
             * waits for the pace (or for a full batch). */
            q.wake.wait_until(hold, wrote + std::chrono::microseconds(HISTORY_PACE_US),
                              [&] { return q.stop || q.fill.size() >= HISTORY_WAKE_AT; });
            if (q.fill.empty() && q.stop)
                break;
            q.asked = FALSE;
            if (q.fill.empty())
                continue;
            drain.swap(q.fill);
            q.fill.clear();
        }
        wrote = std::chrono::steady_clock::now();
        /* Written from the drained buffer itself: it stays as it is until
         * the flush. */
        std::string say;
        for (size_t at = 0; at < drain.size();) {
            uint8_t *rec = drain.data() + at;
            uint32_t length;
            memcpy(&length, rec + 8, sizeof length);
            HistoryState.writer.AppendBuilt(rec, say);
            if (!say.empty())
                says.push_back(std::move(say));
            say.clear();
            at += (size_t)qelm::kernel::HistoryPadded(length);
        }
        HistoryState.writer.Flush();
        HistoryState.active.store(!HistoryState.writer.Stopped(), std::memory_order_relaxed);
        drain.clear();
        if (!says.empty()) {
            std::lock_guard<std::mutex> hold(q.lock);
            for (std::string &line : says)
                q.says.push_back(std::move(line));
            says.clear();
        }
    }
    HistoryState.writer.Close();
    HistoryState.active.store(FALSE);
}

VOID HistoryShutdown(VOID)
{
    HistoryQueueRecord &q = HistoryState.queue;
    /* The start ran on the listener thread: its flag orders the thread's
     * making before this. */
    if (!q.started.load(std::memory_order_acquire) || !q.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.stop = TRUE;
    }
    q.wake.notify_one();
    q.thread.join();
}

BOOL HistoryActive(VOID)
{
    if (HistoryState.reader)
        return HistoryQuerySize() != 0;
    return HistoryState.active.load(std::memory_order_relaxed);
}

VOID HistorySetReader(VOID)
{
    HistoryState.reader = TRUE;
}

VOID HistoryStatusText(CHAR *buf, ULONG size)
{
    const CHAR *state = !HistoryState.queue.started.load(std::memory_order_acquire) ? "off"
                        : HistoryActive()                                          ? "on"
                                                                                   : "stopped";
    snprintf(buf, size, "%s", state);
}

VOID HistoryNoteSlotPeer(USHORT slot, PCSZ peer)
{
    if (slot < sizeof HistoryState.peers / sizeof HistoryState.peers[0])
        snprintf(HistoryState.peers[slot], HISTORY_PEER_SIZE, "%s", peer);
}

VOID HistoryFlush(VOID)
{
    HistoryQueueRecord &q = HistoryState.queue;
    if (!q.started.load(std::memory_order_acquire))
        return;
    std::vector<std::string> says;
    BOOL work;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        work = !q.fill.empty() && !q.asked; /* once until the writer takes the queue */
        if (work)
            q.asked = TRUE;
        says.swap(q.says);
        if (q.dropped != 0) {
            says.push_back("history: " + std::to_string(q.dropped) +
                           " records were not kept: the disk did not keep up");
            q.dropped = 0;
        }
    }
    if (work)
        q.wake.notify_one();
    for (const std::string &line : says)
        HistorySay(line);
}

/* A thread that gathers (HistoryGather) builds its records here and hands
 * them to the queue together at its HistoryHandOver: one lock and at most
 * one wake of the writer for a wake's worth of records, not one lock each. */
struct HistoryGatherRecord {
    BOOL on;                        /* this thread gathers */
    ULONG records;                  /* entries in bytes */
    qelm::kernel::HistoryBytes bytes; /* built, not yet queued */
};
static thread_local HistoryGatherRecord HistoryGathered;

/* Queues one entry for the writer thread; now: wake it at once (a line
 * from a thread that never flushes). */
static VOID HistoryQueue(uint8_t type, uint8_t level, USHORT slot, uint32_t pid, uint32_t tid,
                         std::string_view user, std::string_view peer, std::string_view text, BOOL now,
                         const RecordOrigin *origin)
{
    HistoryQueueRecord &q = HistoryState.queue;
    if (!q.started.load(std::memory_order_acquire))
        return;
    HistoryEntry e;
    e.type = type;
    e.level = level;
    e.slot = slot;
    e.pid = pid;
    e.tid = tid;
    e.timeNs = qelm::kernel::HistoryNowNs();
    if (origin != NULL && origin->hasTime) {
        /* sentMs's second (floored: a stamp may lie before 1970) and the
         * stamp's own microseconds. */
        long long secs = origin->sentMs >= 0 ? origin->sentMs / 1000 : (origin->sentMs - 999) / 1000;
        e.sentNs = secs * 1000000000LL + (long long)origin->sentMicros * 1000;
        e.sentOffset = origin->utcOffset;
    }
    e.user = user;
    e.peer = peer;
    e.text = text;
    size_t size = qelm::kernel::HistoryRecordSize(e);
    HistoryGatherRecord &g = HistoryGathered;
    if (g.on && !now) {
        qelm::kernel::HistoryBuildRecord(g.bytes.Grow(size), e);
        g.records++;
        if (g.bytes.size() >= HISTORY_WAKE_AT)
            HistoryHandOver();
        return;
    }
    if (g.on)
        HistoryHandOver(); /* its own line after the records gathered before it */
    BOOL wake;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        size_t at = q.fill.size();
        if (q.stop)
            return; /* after the shutdown's last write */
        if (at + size > HISTORY_QUEUE_LIMIT) {
            q.dropped++;
            return;
        }
        qelm::kernel::HistoryBuildRecord(q.fill.Grow(size), e);
        /* Once as the queue passes the batch size, not for every record
         * behind it. */
        wake = (now && !q.asked) || (at < HISTORY_WAKE_AT && at + size >= HISTORY_WAKE_AT);
        if (now)
            q.asked = TRUE;
    }
    if (wake)
        q.wake.notify_one();
}

VOID HistoryAppendRecord(USHORT slot, const struct LogRecordFields *record, USHORT level)
{
    std::string_view peer;
    if (slot < sizeof HistoryState.peers / sizeof HistoryState.peers[0])
        peer = HistoryState.peers[slot];
    /* Stored as severity + 1, so that 0 is "none" (docs/history.md). */
    HistoryQueue(qelm::kernel::kRecordClient, level == LEVEL_NONE ? 0 : (uint8_t)(level + 1), slot,
                 record->processId, record->threadId, record->userName, peer,
                 std::string_view(record->text, (size_t)(record->textEnd - record->text)), FALSE, NULL);
}

VOID HistoryAppendRecordAs(const struct LogRecordFields *record, const struct RecordOrigin *origin)
{
    USHORT level = origin->severity;
    HistoryQueue(qelm::kernel::kRecordClient, level > LEVEL_DEBUG ? 0 : (uint8_t)(level + 1),
                 qelm::kernel::kNoSlot, record->processId, record->threadId, record->userName, origin->peer,
                 std::string_view(record->text, (size_t)(record->textEnd - record->text)), FALSE, origin);
}

VOID HistoryAppendLine(PCSZ line, ULONG length)
{
    HistoryQueue(qelm::kernel::kRecordOwnLine, 0, qelm::kernel::kNoSlot, (uint32_t)getpid(), 0, "qelm", "",
                 std::string_view(line, length), TRUE, NULL);
}

VOID HistoryGather(VOID)
{
    HistoryGathered.on = TRUE;
}

VOID HistoryHandOver(VOID)
{
    HistoryGatherRecord &g = HistoryGathered;
    HistoryQueueRecord &q = HistoryState.queue;
    if (g.bytes.empty())
        return;
    BOOL wake;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        size_t at = q.fill.size();
        if (q.stop) {
            wake = FALSE; /* after the shutdown's last write */
        } else if (at + g.bytes.size() > HISTORY_QUEUE_LIMIT) {
            q.dropped += g.records;
            wake = FALSE;
        } else {
            if (at == 0)
                q.fill.swap(g.bytes); /* the writer took everything: no copy */
            else
                memcpy(q.fill.Grow(g.bytes.size()), g.bytes.data(), g.bytes.size());
            /* As the reader's HistoryFlush: a write is asked for once until
             * the writer takes the queue, or the queue passes the batch. */
            wake = !q.asked || (at < HISTORY_WAKE_AT && q.fill.size() >= HISTORY_WAKE_AT);
            q.asked = TRUE;
        }
    }
    g.bytes.clear();
    g.records = 0;
    if (wake)
        q.wake.notify_one();
}
