/*
 * What the view keeps beside each line of the message area (see output.h):
 * a fixed ring of line entries found by the list item's serial, and a fixed
 * table of senders known by user name and process id.
 *
 * Writers: msgarea.cpp, for each line under a number of its own, on the
 * reader thread (a record's lines) or the main thread (lines of its own),
 * one at a time under its lock, from numbering the line to inserting it, so
 * no two write one entry at once and no entry is written over while shown;
 * the senders are made and counted by FormatRecord, on the reader thread
 * alone.  Readers: the main thread, while it paints the message area under
 * the window lock.  So the record path takes no lock here on its usual
 * course:
 *  - a line entry is a sequence lock over atomic words: the writer marks it
 *    changing, stores the words, then stores its serial; a reader that sees
 *    the serial change under it takes the entry as missing;
 *  - a sender's identity is written only by the reader thread, under
 *    metaLock, and read there without it (no other thread writes it); its
 *    counters are atomic; the main thread reads the table under metaLock;
 *  - each sender counts the line entries that name it, and its entry goes
 *    to a newcomer only at none: a line shown always has its entry (the
 *    ring outlasts the area), so it keeps its sender's name, colour and
 *    hidden state while shown.  Only the reader thread stores lines that
 *    name a sender, so a count it finds at zero stays there while it
 *    reuses the entry.
 * metaLock is taken inside the window lock and never the other way round:
 * nothing here sends to a window.
 */
#include "output/level.h"
#include "output/output.h"
#include "output/testing.h"

#include <mutex>
#include <string.h>
#include <time.h>

#define VIEW_CLIENT_KEEP_MS 60000   /* a sender seen this recently keeps its entry */
#define LINE_META_CHANGING 0xFFFFFFFFu /* the serial of an entry being written */

/* One line's entry, in three words behind its serial. */
struct LineMetaSlot {
    std::atomic<ULONG> serial;           /* the item's serial, or LINE_META_CHANGING */
    std::atomic<unsigned long long> a;   /* record | part << 32 | slot << 48 */
    std::atomic<unsigned long long> b;   /* processId | threadId << 16 | client << 32 | level << 48 */
    std::atomic<long long> arrivalMs;
    std::atomic<long long> sentMs;       /* LINE_NO_TIME: the record carried none */
};

struct ViewClientSlot {
    ViewClient identity;                 /* userName, nameHash, processId, used, hidden */
    std::atomic<ULONG> records;
    std::atomic<long long> lastMs;
    std::atomic<USHORT> lines;           /* line entries in the ring that name it */
};

static std::mutex metaLock;                           /* guards the senders' identity and hidden flags */
static LineMetaSlot metaRing[LINE_META_RING];         /* by serial % LINE_META_RING */
static ViewClientSlot viewClients[VIEW_MAX_CLIENTS];  /* the senders */
static USHORT viewClientsUsed;                        /* entries ever used; under metaLock */
static USHORT viewClientLast;                         /* the last one found (reader thread) */
static CHAR hiddenUsers[VIEW_MAX_HIDDEN_USERS][VIEW_NAME_SIZE]; /* users hidden whole; under metaLock */
static USHORT hiddenUsersUsed;                        /* of them, in use; under metaLock */
/* The sender each ring entry names, plus one (0: none); written by the
 * entries' writer, one at a time (see output.h), read by it alone. */
static USHORT ringNames[LINE_META_RING];

thread_local LineSource *CurrentLineSource;

long long LineMetaNowMs(VOID)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long LineMetaArrivalMs(VOID)
{
    static thread_local long long coarseNs = -1, exactMs = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    long long ns = (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
    if (ns != coarseNs) {
        coarseNs = ns;
        exactMs = LineMetaNowMs();
    }
    return exactMs;
}

static ULONG LineMetaHash(PCSZ s)
{
    ULONG h = 2166136261u; /* FNV-1a */
    for (; *s; s++)
        h = (h ^ (UCHAR)*s) * 16777619u;
    return h;
}

static BOOL LineMetaSameClient(const ViewClient *c, ULONG hash, PCSZ userName, USHORT processId)
{
    return c->used && c->nameHash == hash && c->processId == processId &&
           strncmp(c->userName, userName, VIEW_NAME_SIZE - 1) == 0;
}

/* An entry for a new sender: a free one, else, of those no line names, the
 * one seen longest ago if that is over a minute; LINE_NO_CLIENT when there
 * is none such. */
static USHORT LineMetaNewClient(long long nowMs)
{
    if (viewClientsUsed < VIEW_MAX_CLIENTS)
        return viewClientsUsed;
    USHORT oldest = LINE_NO_CLIENT;
    for (USHORT i = 0; i < VIEW_MAX_CLIENTS; i++)
        if (viewClients[i].lines.load(std::memory_order_acquire) == 0 &&
            (oldest == LINE_NO_CLIENT || viewClients[i].lastMs.load(std::memory_order_relaxed) <
                                             viewClients[oldest].lastMs.load(std::memory_order_relaxed)))
            oldest = i;
    if (oldest == LINE_NO_CLIENT ||
        nowMs - viewClients[oldest].lastMs.load(std::memory_order_relaxed) < VIEW_CLIENT_KEEP_MS)
        return LINE_NO_CLIENT;
    return oldest;
}

/* Under metaLock: the user name (as the table cuts it) is hidden whole. */
static BOOL LineMetaUserHidden(PCSZ userName)
{
    for (USHORT i = 0; i < hiddenUsersUsed; i++)
        if (strncmp(hiddenUsers[i], userName, VIEW_NAME_SIZE - 1) == 0)
            return TRUE;
    return FALSE;
}

/* The formatter alone calls this, one thread at a time (the reader, or the
 * syslog input under the formatter's lock): it reads the identities
 * without metaLock, since it is their only writer. */
USHORT LineMetaClient(PCSZ userName, USHORT processId, long long nowMs)
{
    ULONG hash = LineMetaHash(userName);
    USHORT used = viewClientsUsed;
    USHORT k = viewClientLast;
    if (k >= used || !LineMetaSameClient(&viewClients[k].identity, hash, userName, processId)) {
        for (k = 0; k < used; k++)
            if (LineMetaSameClient(&viewClients[k].identity, hash, userName, processId))
                break;
        if (k == used) {
            std::lock_guard<std::mutex> guard(metaLock);
            k = LineMetaNewClient(nowMs);
            if (k == LINE_NO_CLIENT)
                return LineMetaUserHidden(userName) ? LINE_HIDDEN_CLIENT : LINE_NO_CLIENT;
            ViewClient *c = &viewClients[k].identity;
            memset(c, 0, sizeof *c);
            strncpy(c->userName, userName, VIEW_NAME_SIZE - 1);
            c->nameHash = hash;
            c->processId = processId;
            c->used = TRUE;
            /* Hidden from its first line on, not from the next tick. */
            c->hidden = LineMetaUserHidden(c->userName);
            viewClients[k].records.store(0, std::memory_order_relaxed);
            if (k == viewClientsUsed)
                viewClientsUsed++;
        }
        viewClientLast = k;
    }
    viewClients[k].records.fetch_add(1, std::memory_order_relaxed);
    viewClients[k].lastMs.store(nowMs, std::memory_order_relaxed);
    return k;
}

VOID LineMetaStore(ULONG serial, USHORT part)
{
    const LineSource *src = CurrentLineSource;
    LineMetaSlot *m = &metaRing[serial % LINE_META_RING];
    unsigned long long a = 0, b = (unsigned long long)LINE_NO_CLIENT << 32 | (unsigned long long)LEVEL_NONE << 48;
    long long when, sent = LINE_NO_TIME;
    if (src == NULL) {
        a = (unsigned long long)LINE_NO_SLOT << 48;
        when = LineMetaNowMs();
    } else {
        if (src->origin != NULL && src->origin->hasTime)
            sent = src->origin->sentMs;
        a = src->record | (unsigned long long)part << 32 | (unsigned long long)src->slot << 48;
        b = src->processId | (unsigned long long)src->threadId << 16 | (unsigned long long)src->client << 32 |
            (unsigned long long)src->level << 48;
        when = src->arrivalMs;
    }
    USHORT *names = &ringNames[serial % LINE_META_RING];
    USHORT client = (USHORT)(b >> 32);
    BOOL named = client < VIEW_MAX_CLIENTS;
    if (named)
        viewClients[client].lines.fetch_add(1, std::memory_order_relaxed);
    if (*names != 0)
        viewClients[*names - 1].lines.fetch_sub(1, std::memory_order_release);
    *names = named ? (USHORT)(client + 1) : 0;

    /* Release stores of the words rather than a fence before them: a
     * reader that sees any new word then sees the mark before it, and the
     * thread sanitizer follows the order (it cannot follow a fence). */
    m->serial.store(LINE_META_CHANGING, std::memory_order_relaxed);
    m->a.store(a, std::memory_order_release);
    m->b.store(b, std::memory_order_release);
    m->arrivalMs.store(when, std::memory_order_release);
    m->sentMs.store(sent, std::memory_order_release);
    m->serial.store(serial, std::memory_order_release);
}

BOOL QueryLineMeta(ULONG serial, LineMeta *meta)
{
    const LineMetaSlot *m = &metaRing[serial % LINE_META_RING];
    if (serial == LINE_META_CHANGING || m->serial.load(std::memory_order_acquire) != serial)
        return FALSE;
    /* Acquire loads keep the serial's second look after all four. */
    unsigned long long a = m->a.load(std::memory_order_acquire);
    unsigned long long b = m->b.load(std::memory_order_acquire);
    long long when = m->arrivalMs.load(std::memory_order_acquire);
    long long sent = m->sentMs.load(std::memory_order_acquire);
    if (m->serial.load(std::memory_order_relaxed) != serial || when == 0)
        return FALSE; /* written meanwhile, or never */
    meta->serial = serial;
    meta->record = (ULONG)(a & 0xFFFFFFFFu);
    meta->part = (USHORT)(a >> 32);
    meta->slot = (USHORT)(a >> 48);
    meta->processId = (USHORT)b;
    meta->threadId = (USHORT)(b >> 16);
    meta->client = (USHORT)(b >> 32);
    meta->level = (USHORT)(b >> 48);
    meta->arrivalMs = when;
    meta->sentMs = sent;
    return TRUE;
}

/* The main thread's copy of a sender: identity under the lock, counters
 * as they are. */
static VOID LineMetaCopyClient(USHORT k, ViewClient *out)
{
    *out = viewClients[k].identity;
    out->records = viewClients[k].records.load(std::memory_order_relaxed);
    out->lastMs = viewClients[k].lastMs.load(std::memory_order_relaxed);
}

USHORT QueryViewClients(ViewClient *out, USHORT max)
{
    std::lock_guard<std::mutex> guard(metaLock);
    USHORT n = viewClientsUsed < max ? viewClientsUsed : max;
    for (USHORT k = 0; k < n; k++)
        LineMetaCopyClient(k, &out[k]);
    return n;
}

VOID SetViewClientHidden(USHORT client, BOOL hidden)
{
    std::lock_guard<std::mutex> guard(metaLock);
    for (USHORT k = 0; k < viewClientsUsed; k++)
        if (client == LINE_NO_CLIENT || client == k)
            viewClients[k].identity.hidden = hidden;
}

BOOL SetViewUserHidden(PCSZ userName, BOOL hidden)
{
    std::lock_guard<std::mutex> guard(metaLock);
    if (userName == NULL) {
        if (!hidden)
            hiddenUsersUsed = 0;
        return !hidden;
    }
    USHORT i = 0;
    while (i < hiddenUsersUsed && strncmp(hiddenUsers[i], userName, VIEW_NAME_SIZE - 1) != 0)
        i++;
    if (!hidden) {
        if (i < hiddenUsersUsed)
            memcpy(hiddenUsers[i], hiddenUsers[--hiddenUsersUsed], VIEW_NAME_SIZE);
        return TRUE;
    }
    if (i == hiddenUsersUsed) {
        if (hiddenUsersUsed == VIEW_MAX_HIDDEN_USERS)
            return FALSE;
        memset(hiddenUsers[i], 0, VIEW_NAME_SIZE);
        strncpy(hiddenUsers[i], userName, VIEW_NAME_SIZE - 1);
        hiddenUsersUsed++;
    }
    /* Its senders known now, under the same lock as the rule, so none
     * made meanwhile is missed. */
    for (USHORT k = 0; k < viewClientsUsed; k++)
        if (viewClients[k].identity.used &&
            strncmp(viewClients[k].identity.userName, userName, VIEW_NAME_SIZE - 1) == 0)
            viewClients[k].identity.hidden = TRUE;
    return TRUE;
}

BOOL ViewClientHidden(USHORT client)
{
    std::lock_guard<std::mutex> guard(metaLock);
    if (client == LINE_HIDDEN_CLIENT)
        return hiddenUsersUsed > 0; /* whose user it was is not kept: shown once no user is hidden */
    return client < viewClientsUsed && viewClients[client].identity.hidden;
}

BOOL QueryViewClient(USHORT client, ViewClient *out)
{
    std::lock_guard<std::mutex> guard(metaLock);
    if (client >= viewClientsUsed)
        return FALSE;
    LineMetaCopyClient(client, out);
    return TRUE;
}

VOID LineMetaResetForTest(VOID)
{
    std::lock_guard<std::mutex> guard(metaLock);
    for (USHORT k = 0; k < VIEW_MAX_CLIENTS; k++) {
        memset(&viewClients[k].identity, 0, sizeof viewClients[k].identity);
        viewClients[k].records.store(0, std::memory_order_relaxed);
        viewClients[k].lastMs.store(0, std::memory_order_relaxed);
        viewClients[k].lines.store(0, std::memory_order_relaxed);
    }
    for (ULONG i = 0; i < LINE_META_RING; i++) {
        metaRing[i].serial.store(0, std::memory_order_relaxed);
        metaRing[i].arrivalMs.store(0, std::memory_order_relaxed);
        metaRing[i].sentMs.store(LINE_NO_TIME, std::memory_order_relaxed);
        ringNames[i] = 0;
    }
    viewClientsUsed = 0;
    viewClientLast = 0;
    hiddenUsersUsed = 0;
}
