/*
 * The syslog input's system side: the URLs of --syslog and QELM_SYSLOG,
 * who may send (QELM_ALLOW, as for the network listener), the start with
 * the pipe server's first instance, and each message made a record that
 * goes the way a pipe record goes (the formatter: message area, log file,
 * forwarding).  The sockets, the thread and the framing are the
 * platform's (platform/net/syslog_input); what a message says is read by
 * platform/net/syslog_parse.
 *
 * A message becomes a record of user name APP-NAME (or the TAG; "-" when
 * it has none), process id PROCID when that is a number (its low 16 bits,
 * as every sender's), thread id 0 and text MSG; what the record layout
 * cannot say (severity, facility, host, the message's own time, MSGID,
 * structured data) travels beside it as its RecordOrigin.  A message that
 * is neither syslog form becomes a record of user "syslog" whose text is
 * its bytes, and is counted.  No slot is taken: Connected Users lists pipe
 * clients only.
 *
 * Threads: the URLs are taken on the main thread before anything starts;
 * the input starts on the listener thread (ServerPipeMade) and its
 * messages are formatted on the input's own thread, under the formatter's
 * lock, which that thread registers with the window system for on its
 * first message (its lines are sent to the main thread's window).  The
 * shutdown stops it on the main thread once that thread's queue is gone,
 * so no send of it can wait for an answer that never comes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "history/history.h"
#include "output/output.h"
#include "platform/kernel/env_value.h"
#include "platform/kernel/tcp_allow.h"
#include "platform/net/syslog_input.h"
#include "platform/net/syslog_parse.h"
#include "platform/winsys.h"
#include "record/record.h"
#include "server/server.h"

using qelm::net::SyslogInput;
using qelm::net::SyslogListenUrl;
using qelm::net::SyslogOrigin;
using qelm::net::SyslogParsed;

#define SYSLOG_UNPARSED_USER "syslog" /* a message of neither form */
#define SYSLOG_NO_USER "-"            /* a message without APP-NAME or TAG */
#define SYSLOG_USER_SIZE 49           /* APP-NAME's 48 characters at most, and the zero */
#define SYSLOG_PEER_SIZE 256          /* a HOSTNAME (255 at most) and the zero */
/* A record holds the name, four identity bytes and the text's zero byte
 * beside the text, in at most 0xFFFF bytes. */
#define SYSLOG_RECORD_SIZE 0xFFFF
#define SYSLOG_BATCH_RECORDS 256      /* records formatted under one hold of the formatter's lock */

/* The syslog input's state, one record for the process. */
struct SyslogInStateRecord {
    std::vector<SyslogListenUrl> urls;               /* --syslog and QELM_SYSLOG; main thread before start */
    std::vector<qelm::kernel::AllowRange> allow;     /* QELM_ALLOW's; empty: loopback peers only */
    std::atomic<SyslogInput *> input;                /* started; read by the status line */
    std::mutex inputLock;                            /* held by another thread using input, and by its end */
    std::atomic<unsigned long long> unparsed;        /* messages of neither form */
    std::atomic<unsigned long long> cut;             /* texts cut to fit a record */
    BYTE record[SYSLOG_RECORD_SIZE];                 /* the record being made: input thread only */
    ULONG batched;                                   /* records formatted under the batch's hold; input thread only */
};
static SyslogInStateRecord SyslogInState;

static VOID SyslogCopyError(const std::string &why, CHAR *err, ULONG errSize)
{
    if (err != NULL && errSize != 0)
        snprintf(err, errSize, "%s", why.c_str());
}

BOOL SyslogInAddUrl(PCSZ url, CHAR *err, ULONG errSize)
{
    SyslogListenUrl u;
    std::string why;
    if (!qelm::net::ParseSyslogUrl(url, u, why)) {
        SyslogCopyError(why, err, errSize);
        return FALSE;
    }
    SyslogInState.urls.push_back(u);
    return TRUE;
}

BOOL SyslogInAddUrls(PCSZ list, CHAR *err, ULONG errSize)
{
    std::string all(list);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string one = all.substr(pos, end - pos);
        size_t b = one.find_first_not_of(' '), e = one.find_last_not_of(' ');
        if (b != std::string::npos && !SyslogInAddUrl(one.substr(b, e - b + 1).c_str(), err, errSize))
            return FALSE;
        pos = end + 1;
    }
    return TRUE;
}

BOOL SyslogInCheckSettings(CHAR *why, ULONG whySize)
{
    if (SyslogInState.urls.empty())
        return TRUE;
    std::string err;
    if (const char *allow = qelm::kernel::EnvValue("QELM_ALLOW")) {
        if (!qelm::kernel::AllowParse(allow, &SyslogInState.allow, &err)) {
            SyslogCopyError("QELM_ALLOW: " + err, why, whySize);
            return FALSE;
        }
    }
    if (!qelm::net::SyslogCheckUrls(SyslogInState.urls, SyslogInState.allow, err)) {
        SyslogCopyError(err, why, whySize);
        return FALSE;
    }
    /* From here the reader and the input format records: both take the
     * formatter's lock. */
    FormatShareAmongThreads();
    return TRUE;
}

/* Copies up to size - 1 bytes of s into out, up to a zero byte, and ends it. */
static ULONG SyslogCopyField(CHAR *out, ULONG size, std::string_view s)
{
    ULONG n = 0;
    while (n < s.size() && n + 1 < size && s[n] != '\0') {
        out[n] = s[n];
        n++;
    }
    out[n] = '\0';
    return n;
}

/* One message, on the input thread: made a record and formatted. */
static VOID SyslogDeliver(std::string_view message, const SyslogOrigin &from)
{
    static thread_local BOOL registered = FALSE;
    if (!registered) {
        /* Its lines are sent to the main thread's window: the sends need
         * a queue of this thread's.  Its file lines are collected and go
         * out together after each wake (SyslogIdle), as the reader's do. */
        HAB hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
        GatherLogLines();
        HistoryGather();
        registered = TRUE;
    }

    /* Kept across messages: it remembers the local zone for an hour. */
    static thread_local qelm::net::SyslogParseContext ctx;
    ctx.expectHostname = true; /* util-linux logger writes it even on a local socket */
    ctx.nowSeconds = (int64_t)time(NULL);
    SyslogParsed p;
    BOOL parsed = qelm::net::ParseSyslog(message, ctx, p);
    if (!parsed)
        SyslogInState.unparsed.fetch_add(1, std::memory_order_relaxed);

    CHAR user[SYSLOG_USER_SIZE];
    if (!parsed)
        strcpy(user, SYSLOG_UNPARSED_USER);
    else if (SyslogCopyField(user, sizeof user, p.appName) == 0)
        strcpy(user, SYSLOG_NO_USER);
    CHAR peer[SYSLOG_PEER_SIZE];
    SyslogCopyField(peer, sizeof peer, p.hostname.empty() ? from.address : p.hostname);

    RecordOrigin origin = {};
    origin.facility = (USHORT)p.facility;
    origin.severity = (USHORT)p.severity;
    origin.peer = peer;
    origin.hasTime = p.hasTime;
    origin.sentMs = (long long)p.seconds * 1000 + p.micros / 1000;
    origin.utcOffset = p.utcOffset;
    origin.appName = p.appName.data();
    origin.appNameLength = (USHORT)p.appName.size();
    origin.procId = p.procId.data();
    origin.procIdLength = (USHORT)p.procId.size();
    origin.msgId = p.msgId.data();
    origin.msgIdLength = (USHORT)p.msgId.size();
    origin.structuredData = p.structuredData.data();
    origin.structuredDataLength = (ULONG)p.structuredData.size();
    origin.parsed = parsed;
    origin.sentMicros = p.micros;
    origin.bom = p.bom;
    origin.input = (USHORT)from.listener;

    /* The record: name, process and thread id (little-endian), text, zero. */
    BYTE *r = SyslogInState.record;
    size_t at = strlen(user) + 1;
    memcpy(r, user, at);
    unsigned pid = qelm::net::SyslogProcessId(p.procId) & 0xFFFF;
    r[at++] = (BYTE)(pid & 0xFF);
    r[at++] = (BYTE)(pid >> 8);
    r[at++] = 0;
    r[at++] = 0;
    size_t room = SYSLOG_RECORD_SIZE - at - 1;
    size_t text = p.msg.size();
    if (text > room) {
        text = room;
        if (!from.cut) /* counted once, where it was cut first */
            SyslogInState.cut.fetch_add(1, std::memory_order_relaxed);
    }
    memcpy(r + at, p.msg.data(), text);
    at += text;
    r[at++] = 0;

    /* A wake's messages are formatted under one hold of the formatter's
     * lock, given back now and then so a pipe client's records wait at
     * most a few hundred of these. */
    if (SyslogInState.batched == SYSLOG_BATCH_RECORDS) {
        FormatEndBatch();
        SyslogInState.batched = 0;
    }
    if (SyslogInState.batched++ == 0)
        FormatBeginBatch();
    FormatNextRecordSlot(LINE_NO_SLOT);
    FormatNextRecordOrigin(&origin);
    FormatRecordInPlace(r, (USHORT)at);
}

/* After each wake's messages, on the input thread: the file lines they
 * made go out in one write, their history entries in one hand-over, and
 * the history's own lines are said (as a reader's flush says them), so
 * they are not held back while syslog senders alone write. */
static VOID SyslogIdle(VOID)
{
    FormatEndBatch();
    SyslogInState.batched = 0;
    FlushLogLines();
    HistoryHandOver();
    HistoryFlush();
}

BOOL SyslogInStart(CHAR *why, ULONG whySize)
{
    if (SyslogInState.urls.empty() || SyslogInState.input.load() != NULL)
        return TRUE;
    SyslogInput *input = new SyslogInput;
    std::string err;
    if (!input->Start(SyslogInState.urls, SyslogInState.allow, SyslogDeliver, err, SyslogIdle)) {
        delete input;
        SyslogCopyError(err, why, whySize);
        return FALSE;
    }
    SyslogInState.input.store(input);
    SyslogInCheckForwarding(NULL, 0); /* a port 0 has its number now */
    return TRUE;
}

VOID SyslogInShutdown(VOID)
{
    SyslogInput *input;
    {
        /* No other thread is in the middle of reading its counts. */
        std::lock_guard<std::mutex> hold(SyslogInState.inputLock);
        input = SyslogInState.input.exchange(NULL);
    }
    if (input == NULL)
        return;
    input->Stop();
    delete input;
}

/* n with a comma between each group of three digits. */
static std::string SyslogThousands(unsigned long long n)
{
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

/* What went wrong so far, "N dropped, N cut, N unparsed, N refused" with
 * the parts that are 0 left out; empty when all are. */
static std::string SyslogTroubles(const qelm::net::SyslogInputCounts &c)
{
    const struct {
        unsigned long long n;
        PCSZ what;
    } parts[] = {
        {c.kernelDropped, "dropped"},
        {c.cut + SyslogInState.cut.load(std::memory_order_relaxed), "cut"},
        {SyslogInState.unparsed.load(std::memory_order_relaxed), "unparsed"},
        {c.notAllowed + c.otherUser + c.overCap + c.stalled + c.tlsFailed, "refused"},
    };
    std::string text;
    for (const auto &part : parts)
        if (part.n != 0)
            text += (text.empty() ? "" : ", ") + SyslogThousands(part.n) + " " + part.what;
    return text;
}

BOOL SyslogInStatusText(CHAR *buf, ULONG size)
{
    if (buf == NULL || size == 0)
        return FALSE;
    qelm::net::SyslogInputCounts c;
    {
        std::lock_guard<std::mutex> hold(SyslogInState.inputLock);
        SyslogInput *input = SyslogInState.input.load();
        if (input == NULL)
            return FALSE;
        c = input->Counts();
    }
    std::string text = SyslogTroubles(c);
    if (text.empty())
        return FALSE;
    snprintf(buf, size, "syslog: %s", text.c_str());
    return TRUE;
}

BOOL SyslogInDescribe(CHAR *buf, ULONG size)
{
    if (SyslogInState.urls.empty() || buf == NULL || size == 0)
        return FALSE;
    std::string text;
    for (const SyslogListenUrl &u : SyslogInState.urls)
        text += (text.empty() ? "" : " ") + u.url;
    qelm::net::SyslogInputCounts c;
    {
        /* The status thread's: the input may be ending on the main thread. */
        std::lock_guard<std::mutex> hold(SyslogInState.inputLock);
        if (SyslogInput *input = SyslogInState.input.load())
            c = input->Counts();
    }
    text += " (" + SyslogThousands(c.messages) + (c.messages == 1 ? " message" : " messages");
    std::string troubles = SyslogTroubles(c);
    text += (troubles.empty() ? "" : ", " + troubles) + ")";
    snprintf(buf, size, "%s", text.c_str());
    return TRUE;
}

BOOL SyslogInCheckForwarding(CHAR *why, ULONG whySize)
{
    SyslogInput *input = SyslogInState.input.load();
    BOOL clear = TRUE;
    for (size_t i = 0; i < SyslogInState.urls.size(); i++) {
        int port = input != NULL ? input->Port(i) : 0;
        if (!ForwardNoteInput((ULONG)i, SyslogInState.urls[i].url.c_str(), port, why, whySize) && clear) {
            clear = FALSE;
            why = NULL; /* the first one's line */
        }
    }
    return clear;
}
