/*
 * Forwarding: every record handled also goes, as one RFC 5424 message, to
 * each syslog receiver named by --forward or QELM_FORWARD.  This file is
 * the system side: it keeps the URLs, copies each record's fields on the
 * reader thread (collected over one wake-up of the reader and handed on
 * together) to the forwarders (platform/net/), which build the messages,
 * queue, spool and send on threads of their own; and it says in the
 * message area when a receiver goes away, comes back, or messages had to
 * be dropped.
 *
 * With no URL nothing here runs: ForwardRecord returns at its first test,
 * no thread is started and nothing is allocated.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "output/level.h"
#include "output/output.h"
#include "platform/doscalls.h"
#include "platform/net/forward_url.h"
#include "platform/net/forwarder.h"
#include "platform/net/syslog_message.h"
#include "platform/winsys.h"
#include "record/record.h"

using qelm::net::Forwarder;
using qelm::net::ForwardTarget;

/* The exit waits this long for the queues, and at most 250 ms more for a
 * sender stuck in a call (platform/net/forwarder.cpp): 2 s in all. */
#define FORWARD_EXIT_WAIT_MS 1750

/* The forwarding state, one record for the process.  Everything but quiet
 * is set on the main thread before the server starts, and only read after. */
struct ForwardStateRecord {
    ForwardTarget targets[FORWARD_MAX_URLS]; /* parsed URLs, in the order given */
    Forwarder *forwarders[FORWARD_MAX_URLS]; /* one per URL once started; never freed */
    ULONG count;                             /* URLs taken */
    ULONG opened;                            /* forwarders made, spools open */
    BOOL active;                             /* started: records are forwarded */
    std::atomic<BOOL> quiet;                 /* the exit has begun: no more lines */
    CHAR hostname[256];                      /* this machine's name */
};
static ForwardStateRecord ForwardState;

/* The calling thread collects its records until its next ForwardFlush. */
static thread_local BOOL ForwardGathering;

static VOID ForwardCopyError(const std::string &why, CHAR *err, ULONG errSize)
{
    if (err != NULL && errSize != 0)
        snprintf(err, errSize, "%s", why.c_str());
}

BOOL ForwardAddUrl(const CHAR *url, CHAR *err, ULONG errSize)
{
    std::string why;
    if (ForwardState.count >= FORWARD_MAX_URLS) {
        ForwardCopyError("at most " + std::to_string(FORWARD_MAX_URLS) + " forwarding URLs", err,
                         errSize);
        return FALSE;
    }
    ForwardTarget &target = ForwardState.targets[ForwardState.count];
    if (!qelm::net::ParseForwardUrl(url, target, why)) {
        ForwardCopyError(why, err, errSize);
        return FALSE;
    }
    /* Two forwarders on one spool file: the second would find it taken and
     * run without one, silently. */
    for (ULONG i = 0; i < ForwardState.count && target.spoolBound != 0; i++) {
        const ForwardTarget &other = ForwardState.targets[i];
        std::string name = Forwarder::SpoolName(target);
        if (other.spoolBound != 0 && Forwarder::SpoolName(other) == name) {
            ForwardCopyError("cannot forward to " + target.url + " beside " + other.url +
                                 ": both would spool to " + name + " (give one of them spool=0)",
                             err, errSize);
            return FALSE;
        }
    }
    ForwardState.count++;
    return TRUE;
}

BOOL ForwardAddUrls(const CHAR *list, CHAR *err, ULONG errSize)
{
    std::string all(list);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(' ', pos);
        if (end == std::string::npos)
            end = all.size();
        if (end > pos && !ForwardAddUrl(all.substr(pos, end - pos).c_str(), err, errSize))
            return FALSE;
        pos = end + 1;
    }
    return TRUE;
}

/* A line for the message area, from a sender thread, when no status line
 * shows the same: its sends need a message queue of their own. */
static VOID ForwardShowLine(const char *line)
{
    static thread_local BOOL registered = FALSE;
    if (ForwardState.quiet.load())
        return;
    if (OutputWindows.statusLineShown != NULL && OutputWindows.statusLineShown())
        return;
    if (!registered) {
        HAB hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
        registered = TRUE;
    }
    AppendLine(OutputWindows.hwndList, line);
}

BOOL ForwardOpen(CHAR *err, ULONG errSize)
{
    if (ForwardState.count == 0)
        return TRUE;
    std::string dir, why;
    BOOL spools = FALSE; /* some URL keeps a spool */
    for (ULONG i = 0; i < ForwardState.count; i++)
        spools = spools || ForwardState.targets[i].spoolBound != 0;
    if (spools && !qelm::net::Spool::StateDir(dir, why)) {
        /* A state directory others could use is refused: forwarding goes
         * on with memory alone. */
        DosNotice((why + ": forwarding runs without a spool").c_str());
        spools = FALSE;
    }
    if (gethostname(ForwardState.hostname, sizeof ForwardState.hostname - 1) != 0)
        strcpy(ForwardState.hostname, "-");
    for (ULONG i = 0; i < ForwardState.count; i++) {
        Forwarder *f = new Forwarder(ForwardState.targets[i], ForwardState.hostname,
                                     (unsigned)getpid());
        if (spools && !f->OpenSpool(dir, why)) {
            ForwardCopyError(why, err, errSize);
            delete f;
            return FALSE;
        }
        ForwardState.forwarders[i] = f;
        ForwardState.opened++;
    }
    return TRUE;
}

VOID ForwardStart(VOID)
{
    if (ForwardState.opened == 0 || ForwardState.opened != ForwardState.count)
        return;
    for (ULONG i = 0; i < ForwardState.count; i++)
        ForwardState.forwarders[i]->Start(ForwardShowLine);
    ForwardState.active = TRUE;
}

VOID ForwardRecord(USHORT slot, const LogRecordFields *record)
{
    if (!ForwardState.active)
        return;
    const LogRecordFields &fields = *record;

    /* The text's own bytes; only the line end that closes it is left off. */
    const CHAR *end = fields.textEnd;
    while (end > fields.text && (end[-1] == '\n' || end[-1] == '\r'))
        end--;
    qelm::net::SyslogClock now = qelm::net::SyslogNow();
    qelm::net::SyslogFields f;
    f.seconds = now.seconds;
    f.micros = now.micros;
    f.utcOffset = now.utcOffset;
    f.userName = fields.userName;
    f.processId = fields.processId;
    f.threadId = fields.threadId;
    f.slot = slot;
    f.text = std::string_view(fields.text, (size_t)(end - fields.text));
    /* The text's level is the message's severity; info without one. */
    USHORT level = TextLevel(fields.text, end);
    f.severity = level == LEVEL_NONE ? qelm::net::kSeverityInfo : (int)level;

    /* The fields are copied into each queue; the sender threads build the
     * messages. */
    for (ULONG i = 0; i < ForwardState.count; i++) {
        if (ForwardGathering)
            ForwardState.forwarders[i]->Collect(f);
        else
            ForwardState.forwarders[i]->Enqueue(f);
    }
}

VOID ForwardGather(VOID)
{
    ForwardGathering = TRUE;
}

VOID ForwardFlush(VOID)
{
    if (!ForwardState.active || !ForwardGathering)
        return;
    for (ULONG i = 0; i < ForwardState.count; i++)
        ForwardState.forwarders[i]->Publish();
}

VOID ForwardShutdown(VOID)
{
    if (!ForwardState.active)
        return;
    ForwardState.quiet.store(TRUE);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FORWARD_EXIT_WAIT_MS);
    for (ULONG i = 0; i < ForwardState.count; i++)
        ForwardState.forwarders[i]->Stop(deadline);
}

BOOL ForwardStatusText(CHAR *buf, ULONG size)
{
    if (!ForwardState.active || buf == NULL || size == 0)
        return FALSE;
    BOOL down = FALSE;
    long long downSeconds = 0;
    unsigned long long queued = 0, dropped = 0;
    for (ULONG i = 0; i < ForwardState.count; i++) {
        qelm::net::ForwarderStatus s = ForwardState.forwarders[i]->Status();
        if (s.down) {
            down = TRUE;
            if (s.downSeconds > downSeconds)
                downSeconds = s.downSeconds;
            queued += s.queued;
        }
        dropped += s.dropped;
    }
    if (!down && dropped == 0)
        return FALSE;
    std::string qs = qelm::net::Thousands(queued), ds = qelm::net::Thousands(dropped);
    const CHAR *q = qs.c_str(), *d = ds.c_str();
    if (down && dropped != 0)
        snprintf(buf, size, "fwd: down %lld s, %s queued, %s dropped", downSeconds, q, d);
    else if (down)
        snprintf(buf, size, "fwd: down %lld s, %s queued", downSeconds, q);
    else
        snprintf(buf, size, "fwd: %s dropped", d);
    return TRUE;
}

ULONG ForwardUrlList(CHAR *buf, ULONG size)
{
    size_t used = 0;
    if (buf != NULL && size != 0)
        buf[0] = '\0';
    for (ULONG i = 0; i < ForwardState.count && buf != NULL && size != 0; i++) {
        int n = snprintf(buf + used, size - used, "%s%s", i ? " " : "", ForwardState.targets[i].url.c_str());
        if (n < 0 || (size_t)n >= size - used)
            break;
        used += (size_t)n;
    }
    return ForwardState.count;
}
