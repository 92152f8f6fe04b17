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
#include "platform/net/forward_loop.h"
#include "platform/net/forward_url.h"
#include "platform/net/forwarder.h"
#include "platform/net/syslog_input.h"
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
    /* Loops: which syslog inputs each URL leads back into (bit n: input n,
     * the last bit any input from there on), and the records of those
     * inputs not sent to it. */
    std::atomic<unsigned long long> loopInputs[FORWARD_MAX_URLS];
    std::atomic<unsigned long long> loopHeld[FORWARD_MAX_URLS];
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
 * Its sends need a message queue of their own.  A service says it on
 * stderr at level (SAY_*). */
static VOID ForwardShowLine(USHORT level, const char *line)
{
    static thread_local BOOL registered = FALSE;
    if (ForwardState.quiet.load())
        return;
    if (!registered) {
        HAB hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
        registered = TRUE;
    }
    SayLine(level, line);
}

/* A sender's event, worded: one line each for an outage's start and end,
 * and for new drops. */
static VOID ForwardTell(const ForwardTarget &target, const qelm::net::ForwarderEvent &e)
{
    std::string line = "Forwarding to " + target.url;
    USHORT level = SAY_WARNING;
    switch (e.kind) {
    case qelm::net::ForwarderEvent::WentDown:
        line += " is down: ";
        line += e.closes ? "the receiver closes the connection" : e.reason;
        break;
    case qelm::net::ForwarderEvent::Back:
        line += " is back after " + std::to_string(e.seconds) + " s";
        level = SAY_INFO;
        break;
    case qelm::net::ForwarderEvent::Dropped:
        line += ": " + ForwardThousands(e.dropped) + " messages dropped (both queue bounds full)";
        level = SAY_ERROR; /* records are lost */
        break;
    }
    ForwardShowLine(level, line.c_str());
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

BOOL ForwardNoteInput(ULONG input, PCSZ url, int boundPort, CHAR *err, ULONG errSize)
{
    qelm::net::SyslogListenUrl in;
    std::string why;
    if (ForwardState.count == 0 || !qelm::net::ParseSyslogUrl(url, in, why))
        return TRUE;
    unsigned long long bit = 1ull << (input < 63 ? input : 63);
    BOOL clear = TRUE;
    for (ULONG i = 0; i < ForwardState.count; i++) {
        if (!qelm::net::ForwardReachesInput(ForwardState.targets[i], in, boundPort))
            continue;
        ForwardState.loopInputs[i].fetch_or(bit);
        if (clear)
            ForwardCopyError("cannot forward to " + ForwardState.targets[i].url + ": it leads back into --syslog " +
                                 in.url + ", this logger's own input, and its records would go round for ever",
                             err, errSize);
        clear = FALSE;
    }
    return clear;
}

/* A record of an input that URL i leads back into: counted, not sent; the
 * first such one says so. */
static BOOL ForwardLoopsBack(ULONG i, USHORT input)
{
    unsigned long long bit = 1ull << (input < 63 ? input : 63);
    if ((ForwardState.loopInputs[i].load(std::memory_order_relaxed) & bit) == 0)
        return FALSE;
    /* On the record path, whose thread has its queue already. */
    if (ForwardState.loopHeld[i].fetch_add(1, std::memory_order_relaxed) == 0 && !ForwardState.quiet.load())
        SayLine(SAY_WARNING, ("Forwarding to " + ForwardState.targets[i].url +
                              ": records of the syslog input it leads back into are not sent to it")
                                 .c_str());
    return TRUE;
}

/* A record's fields as a message carries them, at the time now: the
 * text's own bytes, only the line end that closes it left off.  Its end
 * there goes to textEnd. */
static VOID ForwardFieldsOf(USHORT slot, const LogRecordFields &fields, qelm::net::SyslogFields &f,
                            const CHAR **textEnd)
{
    const CHAR *end = fields.textEnd;
    while (end > fields.text && (end[-1] == '\n' || end[-1] == '\r'))
        end--;
    qelm::net::SyslogClock now = qelm::net::SyslogNow();
    f.seconds = now.seconds;
    f.micros = now.micros;
    f.utcOffset = now.utcOffset;
    f.userName = fields.userName;
    f.processId = fields.processId;
    f.threadId = fields.threadId;
    f.slot = slot;
    f.text = std::string_view(fields.text, (size_t)(end - fields.text));
    *textEnd = end;
}

/* The fields are copied into each queue (but that of a URL that leads
 * back into the syslog input the record came in on); the sender threads
 * build the messages. */
static VOID ForwardQueue(const qelm::net::SyslogFields &f, const RecordOrigin *origin)
{
    for (ULONG i = 0; i < ForwardState.count; i++) {
        if (origin != NULL && ForwardLoopsBack(i, origin->input))
            continue;
        if (ForwardGathering)
            ForwardState.forwarders[i]->Collect(f);
        else
            ForwardState.forwarders[i]->Enqueue(f);
    }
}

VOID ForwardRecordAt(USHORT slot, const LogRecordFields *record, USHORT severity)
{
    if (!ForwardState.active)
        return;
    qelm::net::SyslogFields f;
    const CHAR *end;
    ForwardFieldsOf(slot, *record, f, &end);
    /* The text's level is the message's severity (unless the record
     * said its own); info without one. */
    USHORT level = severity != LEVEL_NONE ? severity : TextLevel(record->text, end);
    f.severity = level == LEVEL_NONE ? qelm::net::kSeverityInfo : (int)level;
    ForwardQueue(f, NULL);
}

VOID ForwardRelayRecord(USHORT slot, const LogRecordFields *record, const RecordOrigin *origin)
{
    if (!ForwardState.active)
        return;
    qelm::net::SyslogFields f;
    qelm::net::SyslogRelay relay;
    const CHAR *end;
    ForwardFieldsOf(slot, *record, f, &end);
    f.severity = origin->severity & 7;
    if (origin->parsed) {
        relay.facility = origin->facility;
        relay.hasTime = origin->hasTime != FALSE;
        relay.hostname = origin->peer != NULL ? origin->peer : "";
        relay.appName = std::string_view(origin->appName, origin->appNameLength);
        relay.procId = std::string_view(origin->procId, origin->procIdLength);
        relay.msgId = std::string_view(origin->msgId, origin->msgIdLength);
        relay.structuredData = std::string_view(origin->structuredData, origin->structuredDataLength);
        relay.bom = origin->bom != FALSE;
        f.relay = &relay;
        if (relay.hasTime) {
            /* Its own time, in the offset it was written in. */
            long long ms = origin->sentMs;
            f.seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
            f.micros = origin->sentMicros;
            f.utcOffset = origin->utcOffset;
        }
    }
    ForwardQueue(f, origin);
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
    unsigned long long queued = 0, dropped = 0, sendErrors = 0, held = 0;
    for (ULONG i = 0; i < ForwardState.count; i++) {
        qelm::net::ForwarderStatus s = ForwardState.forwarders[i]->Status();
        dropped += s.dropped;
        sendErrors += s.sendErrors;
        held += ForwardState.loopHeld[i].load(std::memory_order_relaxed);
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
    if (worst == Health::Up && dropped == 0 && sendErrors == 0 && held == 0)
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
    const struct {
        unsigned long long n;
        const char *what;
    } counts[] = {{dropped, " dropped"}, {sendErrors, " send errors"}, {held, " not sent back to their input"}};
    const char *comma = worst != Health::Up ? ", " : "";
    for (const auto &c : counts) {
        if (c.n == 0)
            continue;
        text += comma + ForwardThousands(c.n) + c.what;
        comma = ", ";
    }
    snprintf(buf, size, "%s", text.c_str());
    return TRUE;
}

unsigned long long ForwardSentCount(VOID)
{
    unsigned long long sent = 0;
    for (ULONG i = 0; ForwardState.active && i < ForwardState.count; i++)
        sent += ForwardState.forwarders[i]->Status().delivered;
    return sent;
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
