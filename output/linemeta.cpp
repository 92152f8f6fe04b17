/*
 * What the view keeps beside each line of the message area (see output.h):
 * a fixed ring of line entries found by the list item's serial, and a fixed
 * table of senders known by user name and process id.
 *
 * Writers: the reader thread (a sender per record, an entry per line) and
 * the main thread (lines of its own, the view's hide/show).  Readers: the
 * main thread, while it paints the message area under the window lock, so
 * metaLock is taken inside the window lock and never the other way round:
 * nothing here sends to a window.
 */
#include "output/output.h"

#include <mutex>
#include <string.h>
#include <time.h>

#define VIEW_CLIENT_KEEP_MS 60000 /* a sender seen this recently keeps its entry */

static std::mutex metaLock;                           /* guards everything below */
static LineMeta metaRing[LINE_META_RING];             /* by serial % LINE_META_RING */
static ViewClient viewClients[VIEW_MAX_CLIENTS];      /* the senders */
static USHORT viewClientsUsed;                        /* entries ever used, from 0 */
static USHORT viewClientLast;                         /* the last one found: often the next */

thread_local LineSource *CurrentLineSource;

long long LineMetaNowMs(VOID)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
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

/* An entry for a new sender: a free one, else the one seen longest ago if
 * that is over a minute; LINE_NO_CLIENT when every sender is recent. */
static USHORT LineMetaNewClient(long long nowMs)
{
    if (viewClientsUsed < VIEW_MAX_CLIENTS)
        return viewClientsUsed++;
    USHORT oldest = 0;
    for (USHORT i = 1; i < VIEW_MAX_CLIENTS; i++)
        if (viewClients[i].lastMs < viewClients[oldest].lastMs)
            oldest = i;
    if (nowMs - viewClients[oldest].lastMs < VIEW_CLIENT_KEEP_MS)
        return LINE_NO_CLIENT;
    return oldest;
}

USHORT LineMetaClient(PCSZ userName, USHORT processId, long long nowMs)
{
    ULONG hash = LineMetaHash(userName);
    std::lock_guard<std::mutex> guard(metaLock);
    USHORT k = viewClientLast;
    if (k >= viewClientsUsed || !LineMetaSameClient(&viewClients[k], hash, userName, processId)) {
        for (k = 0; k < viewClientsUsed; k++)
            if (LineMetaSameClient(&viewClients[k], hash, userName, processId))
                break;
        if (k == viewClientsUsed) {
            k = LineMetaNewClient(nowMs);
            if (k == LINE_NO_CLIENT)
                return LINE_NO_CLIENT;
            ViewClient *c = &viewClients[k];
            memset(c, 0, sizeof *c);
            strncpy(c->userName, userName, VIEW_NAME_SIZE - 1);
            c->nameHash = hash;
            c->processId = processId;
            c->used = TRUE;
        }
        viewClientLast = k;
    }
    viewClients[k].records++;
    viewClients[k].lastMs = nowMs;
    return k;
}

VOID LineMetaStore(ULONG serial)
{
    const LineSource *src = CurrentLineSource;
    std::lock_guard<std::mutex> guard(metaLock);
    LineMeta *m = &metaRing[serial % LINE_META_RING];
    m->serial = serial;
    if (src == NULL) {
        m->record = 0;
        m->part = LINE_PART_NONE;
        m->slot = LINE_NO_SLOT;
        m->processId = m->threadId = 0;
        m->client = LINE_NO_CLIENT;
        m->arrivalMs = LineMetaNowMs();
        return;
    }
    m->record = src->record;
    m->part = src->part;
    m->slot = src->slot;
    m->processId = src->processId;
    m->threadId = src->threadId;
    m->client = src->client;
    m->arrivalMs = src->arrivalMs;
}

BOOL QueryLineMeta(ULONG serial, LineMeta *meta)
{
    std::lock_guard<std::mutex> guard(metaLock);
    const LineMeta *m = &metaRing[serial % LINE_META_RING];
    if (m->serial != serial || (m->record == 0 && m->arrivalMs == 0))
        return FALSE;
    *meta = *m;
    return TRUE;
}

USHORT QueryViewClients(ViewClient *out, USHORT max)
{
    std::lock_guard<std::mutex> guard(metaLock);
    USHORT n = viewClientsUsed < max ? viewClientsUsed : max;
    memcpy(out, viewClients, n * sizeof *out);
    return n;
}

VOID SetViewClientHidden(USHORT client, BOOL hidden)
{
    std::lock_guard<std::mutex> guard(metaLock);
    for (USHORT k = 0; k < viewClientsUsed; k++)
        if (client == LINE_NO_CLIENT || client == k)
            viewClients[k].hidden = hidden;
}

BOOL ViewClientHidden(USHORT client)
{
    std::lock_guard<std::mutex> guard(metaLock);
    return client < viewClientsUsed && viewClients[client].hidden;
}

BOOL QueryViewClient(USHORT client, ViewClient *out)
{
    std::lock_guard<std::mutex> guard(metaLock);
    if (client >= viewClientsUsed)
        return FALSE;
    *out = viewClients[client];
    return TRUE;
}
