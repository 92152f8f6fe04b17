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

/* v in decimal with a comma between thousands ("3,512"), as the lines and
 * the status text show counts. */
static std::string ForwardThousands(unsigned long long v)
{
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

/* A line for the message area, from a sender thread, whether or not the
 * status line shows the same: an outage must be in the area's history too.
 * Its sends need a message queue of their own. */
static VOID ForwardShowLine(const char *line)
{
    static thread_local BOOL registered = FALSE;
    if (ForwardState.quiet.load())
        return;
    if (!registered) {
        HAB hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
        registered = TRUE;
    }
    AppendLine(OutputWindows.hwndList, line);
}

/* A sender's event, worded: one line each for an outage's start and end,
 * and for new drops. */
static VOID ForwardTell(const ForwardTarget &target, const qelm::net::ForwarderEvent &e)
{
    std::string line = "Forwarding to " + target.url;
    switch (e.kind) {
    case qelm::net::ForwarderEvent::WentDown:
        line += " is down: ";
        line += e.closes ? "the receiver closes the connection" : e.reason;
        break;
    case qelm::net::ForwarderEvent::Back:
        line += " is back after " + std::to_string(e.seconds) + " s";
        break;
    case qelm::net::ForwarderEvent::Dropped:
        line += ": " + ForwardThousands(e.dropped) + " messages dropped (both queue bounds full)";
        break;
    }
    ForwardShowLine(line.c_str());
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
        ForwardState.forwarders[i]->Start(ForwardTell);
    ForwardState.active = TRUE;
}

VOID ForwardRecord(USHORT slot, const LogRecordFields *record)
{
    ForwardRecordAt(slot, record, LEVEL_NONE);
}

VOID ForwardRecordAt(USHORT slot, const LogRecordFields *record, USHORT severity)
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
    /* The text's level is the message's severity (unless the record
     * said its own); info without one. */
    USHORT level = severity != LEVEL_NONE ? severity : TextLevel(fields.text, end);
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

/* The status text: the worst receiver's state (down, then closing, then
 * waiting), with the records queued for the receivers in that state, and
 * the drops of all; nothing while every receiver keeps up and none
 * dropped. */
BOOL ForwardStatusText(CHAR *buf, ULONG size)
{
    typedef qelm::net::ForwardState Health;
    if (!ForwardState.active || buf == NULL || size == 0)
        return FALSE;
    Health worst = Health::Up;
    long long seconds = 0;
    unsigned long long queued = 0, dropped = 0;
    for (ULONG i = 0; i < ForwardState.count; i++) {
        qelm::net::ForwarderStatus s = ForwardState.forwarders[i]->Status();
        dropped += s.dropped;
        if (s.state == Health::Up || s.state < worst)
            continue;
        if (s.state > worst) {
            worst = s.state;
            seconds = 0;
            queued = 0;
        }
        if (s.seconds > seconds)
            seconds = s.seconds;
        queued += s.queued;
    }
    if (worst == Health::Up && dropped == 0)
        return FALSE;
    std::string text = "fwd: ";
    switch (worst) {
    case Health::Down: text += "down " + std::to_string(seconds) + " s, "; break;
    case Health::Closes: text += "receiver closes the connection, "; break;
    case Health::Waiting: text += "waiting " + std::to_string(seconds) + " s for the receiver, "; break;
    case Health::Up: break;
    }
    if (worst != Health::Up)
        text += ForwardThousands(queued) + " queued";
    if (dropped != 0)
        text += (worst != Health::Up ? ", " : "") + ForwardThousands(dropped) + " dropped";
    snprintf(buf, size, "%s", text.c_str());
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
