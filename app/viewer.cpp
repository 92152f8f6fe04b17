/*
 * qelm --view: the logger's window, menus and view over the history that
 * another process keeps (a service, a windowed logger, or none: then the
 * past runs).  It serves nothing and writes nothing: no pipe server, no
 * listener, no forwarding, no syslog input, no log file, no status socket,
 * and it never takes the history's writer lock, so any number of viewers
 * run beside the one logger of this user.
 *
 * A follower thread walks a history cursor past the last record shown and
 * hands each record to the message area the way the reader thread hands a
 * live one (the formatter's lines, the line entries with the record's
 * sender, level and arrival), so wrapping, identity lines, the time column,
 * colours and the filter are the logger's own.  It looks for new records
 * every VIEWER_POLL_MS: a read of the committed end in a mapping the writer
 * publishes anyway, which costs the writer nothing.
 *
 * A viewer never slows the logger: of what it reads in one go it draws only
 * the newest records (the area could keep no more), and when more than
 * VIEWER_BEHIND records wait beyond that it jumps to the newest and says
 * how many it passed over, once, in a line of its view.
 *
 * Threads: the follower appends to the message area (a thread-agile list
 * box) and asks the status socket; everything else here runs on the main
 * thread.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "output/level.h"
#include "output/output.h"
#include "platform/doscalls.h"
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "server/server.h"

#define VIEWER_POLL_MS 5          /* how often the follower looks for new records */
#define VIEWER_BATCH 20000        /* records read in one go, at most */
#define VIEWER_SHOWN MAX_LINES    /* of those, the newest drawn: each makes a line at least */
#define VIEWER_BEHIND 100000      /* records waiting beyond a full batch: skip to the newest */
#define VIEWER_ASK_MS 1000        /* how often the running logger is asked who it is */
#define VIEWER_ANSWER_SIZE 16384  /* a status socket's answer (the users: 200 names) */

namespace hk = qelm::kernel;

/* A record read, kept until it is drawn (the cursor's fields point into a
 * mapping that the next segment replaces). */
struct ViewerKept {
    uint8_t type;       /* hk::kRecord* */
    USHORT level;       /* LEVEL_*, LEVEL_NONE for none */
    USHORT slot;
    USHORT processId;
    USHORT threadId;
    USHORT client;      /* the sender table's entry, LINE_NO_CLIENT */
    long long arrivalMs;
    long long sentMs;   /* its own time (a syslog message's), LINE_NO_TIME: none */
    std::string user;
    std::string text;
};

/* The viewer's state, one record for the process. */
static struct {
    BOOL on;                         /* --view: this process is a viewer */
    std::thread follower;            /* main thread only */
    std::mutex lock;                 /* guards stop, for the follower's wait */
    std::condition_variable wake;    /* the follower's sleep; the shutdown wakes it */
    BOOL stop;                       /* the shutdown asks the follower to end */
    std::atomic<long> loggerPid;     /* the running logger's pid, 0 none, -1 not asked yet */
    std::atomic<BOOL> loggerService; /* it runs as a service */
    std::atomic<BOOL> loggerKeeps;   /* its history is on: there is something to follow */
} ViewerState = {FALSE, {}, {}, {}, FALSE, {-1}, {FALSE}, {TRUE}};

BOOL AppViewer(VOID) {
    return ViewerState.on;
}

/* ---- The running logger --------------------------------------------------- */

/* Asks the status socket who runs; follower thread (an answer may take up
 * to the socket's limit, which the screen must not wait for). */
static VOID ViewerAskLogger(VOID) {
    CHAR line[VIEWER_ANSWER_SIZE], pid[32], mode[32], history[32];
    if (!AppAskStatus(line, sizeof line) || !AppStatusField(line, "pid", pid, sizeof pid)) {
        ViewerState.loggerPid.store(0);
        return;
    }
    ViewerState.loggerService.store(AppStatusField(line, "mode", mode, sizeof mode) && strcmp(mode, "service") == 0);
    ViewerState.loggerKeeps.store(!AppStatusField(line, "history", history, sizeof history) ||
                                  strcmp(history, "on") == 0);
    ViewerState.loggerPid.store(atol(pid));
}

BOOL ViewerStatusText(CHAR *buf, ULONG size) {
    if (!ViewerState.on)
        return FALSE;
    long pid = ViewerState.loggerPid.load();
    if (pid < 0)
        snprintf(buf, size, "VIEWER");
    else if (pid == 0)
        snprintf(buf, size, "VIEWER: no logger running");
    else
        snprintf(buf, size, "VIEWER of pid %ld%s%s", pid, ViewerState.loggerService.load() ? " (service)" : "",
                 ViewerState.loggerKeeps.load() ? "" : ": it keeps no history now");
    return TRUE;
}

/* Options > Connected Users: the running logger's, through its status
 * socket, in the report's own lines. */
VOID AppViewerUsers(VOID) {
    static CHAR answer[VIEWER_ANSWER_SIZE];
    BOOL asked = DosStatusAsk("users", answer, sizeof answer) == NO_ERROR;
    ULONG count = 0;

    EmitLine("** Connected Users ***");
    EmitLine("");
    for (CHAR *p = answer; asked && *p != '\0';) {
        CHAR *end = strchr(p, '\n');
        if (end != NULL)
            *end = '\0';
        EmitLine(p);
        count++;
        if (end == NULL)
            break;
        p = end + 1;
    }
    if (!asked)
        EmitLine("No logger running");
    else if (count == 0)
        EmitLine("No Connected Users");
    EmitLine("");
}

/* ---- Records into the message area ---------------------------------------- */

static VOID ViewerSink(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count, PVOID) {
    AppendLines(OutputWindows.hwndList, lines, parts, lengths, count);
}

static VOID ViewerKeep(const hk::HistoryRecord &r, ViewerKept *k) {
    long long ms = r.timeNs / 1000000LL;
    k->type = r.type;
    k->level = r.level == 0 ? (USHORT)LEVEL_NONE : (USHORT)(r.level - 1);
    k->slot = r.slot == hk::kNoSlot ? (USHORT)LINE_NO_SLOT : (USHORT)r.slot;
    k->processId = (USHORT)r.pid;
    k->threadId = (USHORT)r.tid;
    k->arrivalMs = ms;
    k->sentMs = r.sentNs == hk::kNoSentTime ? LINE_NO_TIME
                : r.sentNs >= 0            ? r.sentNs / 1000000LL
                                           : (r.sentNs - 999999) / 1000000LL;
    k->user.assign(r.user.data(), r.user.size());
    k->text.assign(r.text.data(), r.text.size());
    /* Every sender reaches the table, drawn or not: the filter lists it. */
    k->client = r.type == hk::kRecordClient ? LineMetaClient(k->user.c_str(), k->processId, ms) : (USHORT)LINE_NO_CLIENT;
}

/* One record's lines, as the reader thread gives a live record's. */
static VOID ViewerDraw(const ViewerKept &k) {
    if (k.type == hk::kRecordRunStart) {
        CHAR line[80];
        HistRunStartLine(k.arrivalMs * 1000000LL, line, sizeof line);
        AppendLine(OutputWindows.hwndList, line);
        return;
    }
    if (k.type != hk::kRecordClient) {
        /* The logger's own line, cut as the area cuts a line. */
        std::string line(k.text, 0, LINE_BUFFER_SIZE - 1);
        AppendLine(OutputWindows.hwndList, line.c_str());
        return;
    }
    LineSource source;
    source.record = RecordsFormatted.load(std::memory_order_relaxed) + 1;
    RecordsFormatted.store(source.record, std::memory_order_relaxed);
    source.slot = k.slot;
    source.processId = k.processId;
    source.threadId = k.threadId;
    source.client = k.client;
    source.level = k.level;
    source.arrivalMs = k.arrivalMs;
    /* The line entry takes the record's own time from its origin. */
    RecordOrigin origin = {};
    origin.hasTime = k.sentMs != LINE_NO_TIME;
    origin.sentMs = k.sentMs;
    source.origin = origin.hasTime ? &origin : NULL;
    CurrentLineSource = &source;
    FormatTextLines(k.user.c_str(), k.processId, k.threadId, k.text.data(), k.text.data() + k.text.size(),
                    ViewerSink, NULL);
    CurrentLineSource = NULL;
}

/* The follower's batch: the newest VIEWER_SHOWN records read, as a ring. */
struct ViewerBatch {
    std::vector<ViewerKept> ring;
    ULONG read; /* records read in this batch; the ring holds the newest of them */
};

static VOID ViewerTake(ViewerBatch *b, const hk::HistoryRecord &r) {
    ViewerKeep(r, &b->ring[b->read % VIEWER_SHOWN]);
    b->read++;
}

static VOID ViewerDrawBatch(ViewerBatch *b) {
    ULONG kept = b->read < VIEWER_SHOWN ? b->read : VIEWER_SHOWN;
    ULONG first = b->read - kept;
    /* Records the area would have dropped at once still count for the rate. */
    RecordsFormatted.fetch_add(first, std::memory_order_relaxed);
    for (ULONG i = first; i < b->read; i++)
        ViewerDraw(b->ring[i % VIEWER_SHOWN]);
    b->read = 0;
}

/* The cursor on the record keep records before the newest, or on the
 * oldest; FALSE when the history has none. */
static BOOL ViewerSeekNewest(hk::HistoryCursor &c, hk::HistoryCursor &ends, ULONG keep) {
    if (!ends.SeekNewest())
        return FALSE;
    uint64_t newest = ends.Record().number;
    uint64_t from = newest > keep ? newest - keep + 1 : 1;
    return c.SeekNumber(from) || c.SeekOldest();
}

/* Far behind: one line that says what was passed over, and the newest
 * records after it, as many as leave it on the screen. */
static BOOL ViewerSkipAhead(hk::HistoryCursor &c, hk::HistoryCursor &ends) {
    uint64_t at = c.Record().number;
    if (!ends.SeekNewest() || ends.Record().number - at <= VIEWER_BEHIND)
        return FALSE;
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(OutputWindows.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!ViewerSeekNewest(c, ends, view.height > 1 ? view.height - 1 : 1))
        return FALSE;
    unsigned long long passed = c.Record().number > at + 1 ? c.Record().number - at - 1 : 0;
    CHAR n[32], line[120];
    HistGrouped(passed, n, sizeof n);
    snprintf(line, sizeof line, "----- %s records passed over: this view fell behind -----", n);
    AppendLine(OutputWindows.hwndList, line);
    return TRUE;
}

/* Sleeps ms, or until the shutdown; FALSE once it asks to stop. */
static BOOL ViewerNap(ULONG ms) {
    std::unique_lock<std::mutex> hold(ViewerState.lock);
    ViewerState.wake.wait_for(hold, std::chrono::milliseconds(ms), [] { return ViewerState.stop; });
    return !ViewerState.stop;
}

static long long ViewerClockMs(VOID) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The follower's state between its steps. */
struct ViewerFollower {
    hk::HistoryCursor c;     /* on the last record read */
    hk::HistoryCursor ends;  /* finds the newest */
    BOOL opened;             /* both hold the directory */
    BOOL on;                 /* c is on a record */
    long long checkedMs;     /* when the history was last checked for being made anew */
    ViewerBatch batch;
};

/* The history removed and begun again by a later logger numbers from 1 in
 * new files, which the cursor, on a segment it still maps, never reaches.
 * A fresh cursor that finds nothing numbered as far tells so. */
static BOOL ViewerHistoryMadeAnew(const ViewerFollower *f) {
    std::string dir, why;
    hk::HistoryCursor probe;
    if (!hk::HistoryDirName(dir) || !probe.Open(dir, why) || !probe.SeekNewest())
        return TRUE;
    return probe.Record().number < f->c.Record().number;
}

/* Reads what came since the last step and draws it; TRUE when more waits. */
static BOOL ViewerStep(ViewerFollower *f) {
    std::string dir, why;
    /* The history may not be there yet: no logger has run here. */
    if (!f->opened)
        f->opened = hk::HistoryDirName(dir) && f->c.Open(dir, why) && f->ends.Open(dir, why);
    if (!f->opened)
        return FALSE;
    if (!f->on) {
        f->on = ViewerSeekNewest(f->c, f->ends, VIEWER_SHOWN); /* what a logger's area would hold */
        if (!f->on)
            return FALSE;
        ViewerTake(&f->batch, f->c.Record());
    }
    while (f->batch.read < VIEWER_BATCH && f->c.Next())
        ViewerTake(&f->batch, f->c.Record());
    BOOL full = f->batch.read == VIEWER_BATCH;
    if (f->batch.read == 0) {
        /* Idle: once a second, whether there is another history to follow. */
        long long now = ViewerClockMs();
        if (now - f->checkedMs < VIEWER_ASK_MS)
            return FALSE;
        f->checkedMs = now;
        if (!ViewerHistoryMadeAnew(f))
            return FALSE;
        f->opened = FALSE;
        f->on = FALSE;
        return TRUE;
    }
    ViewerDrawBatch(&f->batch);
    if (full && ViewerSkipAhead(f->c, f->ends))
        ViewerTake(&f->batch, f->c.Record()); /* the newest screen's first record, drawn next */
    return full;
}

static VOID ViewerFollow(VOID) {
    ViewerFollower f;
    f.opened = FALSE;
    f.on = FALSE;
    f.checkedMs = ViewerClockMs();
    f.batch.ring.resize(VIEWER_SHOWN);
    f.batch.read = 0;
    long long askedMs = ViewerClockMs();
    ViewerAskLogger();
    BOOL more;
    do {
        if (ViewerClockMs() - askedMs >= VIEWER_ASK_MS) {
            ViewerAskLogger();
            askedMs = ViewerClockMs();
        }
        more = ViewerStep(&f);
    } while (ViewerNap(more ? 0 : VIEWER_POLL_MS));
}

/* ---- Start and end -------------------------------------------------------- */

VOID AppViewerBegin(VOID) {
    CHAR urls[8];
    if (appOptions.service || appOptions.status || appOptions.logFile != NULL || appOptions.truncate ||
        ForwardUrlList(urls, sizeof urls) != 0) {
        fprintf(stderr, "qelm: --view only reads the history: it takes no --service, --status, --log, "
                        "--truncate or --forward\n");
        DosExit(EXIT_PROCESS, 2);
    }
    ViewerState.on = TRUE;
    HistorySetReader();
}

/* Items that belong to the logger: greyed, and their keys do nothing
 * (MainWindowProc asks AppViewer). */
static VOID ViewerDisableItems(VOID) {
    static const USHORT items[] = {IDM_LOGOPTIONS, IDM_TEST};
    HWND menu = WinWindowFromID(appState.hwndFrame, FID_MENU);
    for (USHORT id : items)
        WinSendMsg(menu, MM_SETITEMATTR, MPFROM2SHORT(id, TRUE), MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED));
}

VOID AppViewerStart(VOID) {
    if (appOptions.idLogging)
        OutputSettings.idLogging = 1;
    OutputSettings.logToFile = 0;
    ViewerDisableItems();
    ViewerState.follower = std::thread(ViewerFollow);
}

VOID AppViewerStop(VOID) {
    {
        std::lock_guard<std::mutex> hold(ViewerState.lock);
        ViewerState.stop = TRUE;
    }
    ViewerState.wake.notify_one();
    if (ViewerState.follower.joinable())
        ViewerState.follower.join();
    HistViewShutdown();
}
