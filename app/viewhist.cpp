/*
 * The paused view over the history: once the view is paused, its moves go
 * through every record kept on disk, not only the message area's lines.
 *
 * A mode over the history, as the list box's held copy is a mode over its
 * items: a cursor on the record of the top row (and which of its lines is
 * there), and a screen's worth of rows made from the records after it the
 * way the formatter made them live (FormatTextLines), given to the list
 * box as its rows (LM_SETOWNERROWS).  The message area goes on receiving
 * lines underneath; the rows are copies, so the screen changes only when
 * the user moves it (or changes what shows: the filter, the time column,
 * the colours).  The rows' serials carry HISTVIEW_ROW, so the view proc
 * knows them from the area's lines.
 *
 * The mode starts at the first move of a paused view (the list box hands
 * the vertical moves to its owner while the history is kept), on the
 * record of the paused screen's top line; End, a release of the pause, or
 * Clear ends it.  Main thread only.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "history/histtime.h"
#include "history/history.h"
#include "output/level.h"
#include "output/output.h"
#include "platform/kernel/history_cursor.h"
#include "platform/doscalls.h"
#include "platform/kernel/history_dir.h"
#include "platform/winsys.h"

#define HISTVIEW_ROWS_MAX 512        /* rows of a screen, at most */
#define HISTVIEW_MATCH_WINDOW_MS 2000 /* how far around a line's arrival its record is looked for */
#define HISTVIEW_LOOKBACK 64         /* records looked back for the previous one shown */

namespace hk = qelm::kernel;

/* One line a kept record shows. */
struct HistLine {
    std::string text;
    USHORT part; /* LINE_PART_*; LINE_PART_NONE for the logger's own lines and a run's start */
};

/* One row of the screen. */
struct HistRow {
    std::string text;
    hk::HistoryPlace place; /* its record's */
    ULONG line;       /* which of the record's lines */
    uint64_t number;  /* its record */
    int64_t timeNs;   /* the record's arrival */
    int64_t sentNs;   /* its own time, hk::kNoSentTime: none */
    USHORT part;
    BOOL first;       /* the record's first line: the time column shows here */
    int64_t beforeNs; /* the arrival of the record shown before it, or its own */
    UCHAR colour;     /* 1 + the sender's colour, 0: none */
    USHORT level;     /* LEVEL_*: its record's, LEVEL_NONE for the logger's own */
};

/* The mode's state, one record for the process. */
struct HistViewRecord {
    BOOL on;                      /* the paused view shows the history */
    BOOL opened;                  /* the cursors hold the directory */
    hk::HistoryCursor top;        /* on the top row's record */
    hk::HistoryCursor walk;       /* makes the rows after it */
    hk::HistoryCursor ends;       /* finds the oldest and newest records */
    ULONG topLine;                /* which of the top record's lines is on the top row */
    std::vector<HistRow> rows;    /* the screen, top first */
    ULONG height;                 /* the rows the list box has room for */
    uint64_t oldest, newest;      /* numbers of the records kept, at the last look */
    uint64_t clearedAfter;        /* Clear: a paused view starts after this record (0: none) */
    std::vector<HistLine> lines;  /* scratch: one record's lines */
    struct {
        BOOL on;                  /* a match of the search is the current one */
        uint64_t number;          /* its record */
        hk::HistoryPlace place;
        ULONG line;               /* which of the record's lines */
        USHORT start;             /* where on the line */
    } match;
};
static HistViewRecord HistView;

/* ---- A record's lines ---------------------------------------------------- */

static VOID HistSink(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count, PVOID context) {
    auto *out = static_cast<std::vector<HistLine> *>(context);
    for (ULONG i = 0; i < count; i++)
        out->push_back({std::string(lines[i], lengths[i]), parts[i]});
}

ULONG HistNameHash(const std::string &s) {
    ULONG h = 2166136261u; /* FNV-1a, as the sender table hashes names */
    for (char c : s)
        h = (h ^ (UCHAR)c) * 16777619u;
    return h;
}

/* The sender's entry in the sender table when it has one (its hidden flag
 * and colour live there); else one made up for the colour alone. */
static BOOL HistSender(const hk::HistoryRecord &r, ViewClient *c) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    static ULONG takenMs;
    static USHORT count;
    std::string name(r.user.substr(0, VIEW_NAME_SIZE - 1));
    ULONG hash = HistNameHash(std::string(r.user));
    /* The table is taken once per paint's worth of records. */
    if (count == 0 || ViewNowMs() - takenMs > 50) {
        count = QueryViewClients(clients, VIEW_MAX_CLIENTS);
        takenMs = ViewNowMs();
    }
    for (USHORT k = 0; k < count; k++)
        if (clients[k].used && clients[k].nameHash == hash && clients[k].processId == (USHORT)r.pid &&
            name == clients[k].userName) {
            *c = clients[k];
            return TRUE;
        }
    memset(c, 0, sizeof *c);
    snprintf(c->userName, sizeof c->userName, "%s", name.c_str());
    c->nameHash = hash;
    c->processId = (USHORT)r.pid;
    return FALSE;
}

/* What decides which lines a record shows: the filter and the senders
 * hidden, Clear's mark and the oldest record.  The view's own on the main
 * thread; a search has a copy of its own on its thread. */
struct HistLook {
    const TextPattern *filter;                                   /* "Show only lines containing", or off */
    BOOL (*hidden)(const hk::HistoryRecord &r, const HistLook *); /* the sender is hidden */
    std::vector<FilterSender> senders;                           /* a search's copy of the hidden senders */
    uint64_t clearedAfter;                                       /* records up to it show nothing */
    uint64_t oldest;                                             /* the oldest kept: no runs' line before it */
    USHORT levelShown;                                           /* ViewState.levelShown's copy */
};

/* Hidden in the live table (by user and pid), or in the set of senders
 * hidden beyond it (earlier runs' too). */
static BOOL HistHiddenByTable(const hk::HistoryRecord &r, const HistLook *) {
    ViewClient c;
    if (HistSender(r, &c) && c.hidden)
        return TRUE;
    return FilterSenderSetHides(std::string(r.user.substr(0, VIEW_NAME_SIZE - 1)), (USHORT)r.pid, std::string(r.peer));
}

static BOOL HistHiddenByCopy(const hk::HistoryRecord &r, const HistLook *look) {
    if (look->senders.empty())
        return FALSE;
    std::string user(r.user.substr(0, VIEW_NAME_SIZE - 1)), peer(r.peer);
    for (const FilterSender &s : look->senders)
        if (FilterSenderMatches(s, user, (USHORT)r.pid, peer))
            return TRUE;
    return FALSE;
}

VOID HistRunStartLine(long long timeNs, CHAR *buf, ULONG size) {
    CHAR when[48];
    time_t secs = (time_t)(timeNs / 1000000000LL);
    struct tm tm;
    localtime_r(&secs, &tm);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf, size, "----- qelm started %s -----", when);
}

/* The lines the record shows, as its lines were drawn live, into out;
 * none when the filter hides it.  Any thread, with its own look. */
static VOID HistLinesOf(const hk::HistoryRecord &r, const HistLook *look, std::vector<HistLine> &out) {
    out.clear();
    if (r.number <= look->clearedAfter)
        return;
    if (r.type == hk::kRecordRunStart) {
        if (r.number <= look->oldest)
            return; /* a run's start shows where it meets an earlier run */
        CHAR line[80];
        HistRunStartLine(r.timeNs, line, sizeof line);
        out.push_back({line, LINE_PART_NONE});
        return;
    }
    if (r.type == hk::kRecordOwnLine) {
        out.push_back({std::string(r.text.substr(0, LINE_BUFFER_SIZE - 1)), LINE_PART_NONE});
        if (look->filter->on && !PatternMatches(look->filter, out[0].text.data(), (USHORT)out[0].text.size()))
            out.clear();
        return;
    }
    if (look->hidden(r, look))
        return;
    /* A record without a level counts as info, as in the area. */
    USHORT level = r.level == 0 ? (USHORT)LEVEL_INFO : (USHORT)(r.level - 1);
    if (look->levelShown != 0 && level > look->levelShown - 1)
        return;
    CHAR user[LINE_BUFFER_SIZE];
    snprintf(user, sizeof user, "%.*s", (int)r.user.size(), r.user.data());
    FormatTextLines(user, (USHORT)r.pid, (USHORT)r.tid, r.text.data(), r.text.data() + r.text.size(), HistSink,
                    &out);
    if (!look->filter->on)
        return;
    for (const HistLine &l : out)
        if (PatternMatches(look->filter, l.text.data(), (USHORT)l.text.size()))
            return;
    out.clear();
}

static VOID HistRecordLines(const hk::HistoryRecord &r) {
    HistLook look{&ViewState.filter, HistHiddenByTable, {}, HistView.clearedAfter, HistView.oldest, ViewState.levelShown};
    HistLinesOf(r, &look, HistView.lines);
}

/* ---- Opening and the ends ------------------------------------------------ */

static BOOL HistOpen(VOID) {
    std::string dir, why;
    if (HistView.opened)
        return TRUE;
    if (!HistoryActive() || !hk::HistoryDirName(dir))
        return FALSE;
    if (!HistView.top.Open(dir, why) || !HistView.walk.Open(dir, why) || !HistView.ends.Open(dir, why))
        return FALSE;
    HistView.opened = TRUE;
    return TRUE;
}

static VOID HistLookAtEnds(VOID) {
    if (HistView.ends.SeekOldest())
        HistView.oldest = HistView.ends.Record().number;
    if (HistView.ends.SeekNewest())
        HistView.newest = HistView.ends.Record().number;
}

/* ---- The screen ---------------------------------------------------------- */

static ULONG HistHeight(VOID) {
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    ULONG h = view.height ? view.height : 1;
    return h < HISTVIEW_ROWS_MAX ? h : HISTVIEW_ROWS_MAX;
}

/* The arrival of the record shown before the top one, for the delta column. */
static int64_t HistShownBefore(int64_t own) {
    if (ViewState.timestamps != VIEW_TIME_DELTA || !HistView.walk.SeekPlace(HistView.top.Place()))
        return own;
    for (int k = 0; k < HISTVIEW_LOOKBACK && HistView.walk.Prev(); k++) {
        const hk::HistoryRecord &r = HistView.walk.Record();
        if (r.type != hk::kRecordClient)
            continue;
        HistRecordLines(r);
        if (!HistView.lines.empty())
            return r.timeNs;
    }
    return own;
}

static VOID HistAddRows(const hk::HistoryRecord &r, hk::HistoryPlace place, ULONG from, int64_t *before) {
    UCHAR colour = 0;
    if (r.type == hk::kRecordClient && ViewState.colourByClient) {
        ViewClient c;
        HistSender(r, &c);
        colour = (UCHAR)(1 + ViewClientColour(&c));
    }
    for (ULONG i = from; i < HistView.lines.size() && HistView.rows.size() < HistView.height; i++) {
        const HistLine &l = HistView.lines[i];
        USHORT level = r.type == hk::kRecordClient && r.level != 0 ? (USHORT)(r.level - 1) : (USHORT)LEVEL_NONE;
        HistRow row{l.text, place, i, r.number, r.timeNs, r.sentNs, l.part, i == 0 && r.type == hk::kRecordClient,
                    *before, colour, level};
        HistView.rows.push_back(std::move(row));
    }
    if (r.type == hk::kRecordClient)
        *before = r.timeNs;
}

/* Makes the rows from the top record's topLine on and gives them to the
 * list box. */
static VOID HistShow(VOID) {
    static std::vector<PCSZ> texts;
    static std::vector<USHORT> lengths;
    static std::vector<ULONG> serials;

    HistView.height = HistHeight();
    HistView.rows.clear();
    if (HistView.top.Valid()) {
        const hk::HistoryRecord top = HistView.top.Record();
        int64_t before = HistShownBefore(top.timeNs);
        HistRecordLines(HistView.top.Record());
        HistAddRows(HistView.top.Record(), HistView.top.Place(), HistView.topLine, &before);
        if (HistView.walk.SeekPlace(HistView.top.Place()))
            while (HistView.rows.size() < HistView.height && HistView.walk.Next()) {
                HistRecordLines(HistView.walk.Record());
                HistAddRows(HistView.walk.Record(), HistView.walk.Place(), 0, &before);
            }
    }
    ULONG n = (ULONG)HistView.rows.size();
    texts.resize(n);
    lengths.resize(n);
    serials.resize(n);
    for (ULONG i = 0; i < n; i++) {
        texts[i] = HistView.rows[i].text.c_str();
        lengths[i] = (USHORT)HistView.rows[i].text.size();
        serials[i] = HISTVIEW_ROW | i;
    }
    LISTOWNERROWS q = {n, texts.data(), lengths.data(), serials.data()};
    WinSendMsg(appState.hwndList, LM_SETOWNERROWS, MPVOID, MPFROMP(&q));
}

/* Puts the top on the first record shown at or after the cursor's, line 0;
 * FALSE when none is. */
static BOOL HistFirstShownFrom(VOID) {
    for (;;) {
        HistRecordLines(HistView.top.Record());
        if (!HistView.lines.empty()) {
            HistView.topLine = 0;
            return TRUE;
        }
        if (!HistView.top.Next())
            return FALSE;
    }
}

/* ---- Finding the paused screen's top line in the history ---------------- */

/* The record of the area line serial whose entry is m and whose text is
 * text, as line k of its lines: looked for around its arrival among the
 * records of its sender. */
static BOOL HistFindLine(const LineMeta *m, ULONG k, const std::string &text) {
    int64_t at = m->arrivalMs * 1000000LL;
    if (!HistView.top.SeekTime(at - HISTVIEW_MATCH_WINDOW_MS * 1000000LL))
        return FALSE;
    BOOL found = FALSE;
    hk::HistoryPlace best;
    int64_t bestDistance = 0;
    do {
        const hk::HistoryRecord &r = HistView.top.Record();
        if (r.timeNs > at + HISTVIEW_MATCH_WINDOW_MS * 1000000LL)
            break;
        if (r.type != hk::kRecordClient || (USHORT)r.pid != m->processId || (USHORT)r.tid != m->threadId)
            continue;
        int64_t distance = r.timeNs > at ? r.timeNs - at : at - r.timeNs;
        if (found && distance >= bestDistance)
            continue;
        HistView.lines.clear();
        CHAR user[LINE_BUFFER_SIZE];
        snprintf(user, sizeof user, "%.*s", (int)r.user.size(), r.user.data());
        FormatTextLines(user, (USHORT)r.pid, (USHORT)r.tid, r.text.data(), r.text.data() + r.text.size(), HistSink,
                        &HistView.lines);
        if (k < HistView.lines.size() && HistView.lines[k].text == text) {
            found = TRUE;
            best = HistView.top.Place();
            bestDistance = distance;
        }
    } while (HistView.top.Next());
    if (!found || !HistView.top.SeekPlace(best))
        return FALSE;
    HistView.topLine = k;
    return TRUE;
}

static BOOL HistLineUp(VOID);

/* Puts the top on the paused screen's top line, the first of its rows
 * that is found in the history; FALSE when none is. */
static BOOL HistFindScreen(VOID) {
    LISTVIEW view = {FALSE, 0, 0};
    CHAR text[LINE_BUFFER_SIZE + 8];

    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    ULONG serial = view.firstSerial;
    for (ULONG r = 0; r < view.rows && serial <= view.lastSerial; serial++) {
        LineMeta m;
        if (!QueryLineMeta(serial, &m) || FilterHidesLine(serial, &m))
            continue;
        LONG n = SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYVIEWROW,
                                           MPFROM2SHORT((USHORT)r, (USHORT)sizeof text), MPFROMP(text)));
        r++;
        if (n < 0 || m.record == 0)
            continue;
        ULONG k = 0;
        LineMeta before;
        while (k < serial && QueryLineMeta(serial - k - 1, &before) && before.record == m.record)
            k++;
        if (!HistFindLine(&m, k, std::string(text, (size_t)n)))
            continue;
        /* Rows above it go back as the moves up do. */
        for (ULONG up = r - 1; up > 0 && HistLineUp(); up--) {
        }
        return TRUE;
    }
    return FALSE;
}

/* ---- The moves ----------------------------------------------------------- */

static VOID HistLeave(VOID) {
    HistView.on = FALSE;
    HistView.rows.clear();
}

BOOL HistViewOn(VOID) {
    return HistView.on;
}

/* Starts the mode on the paused screen (or, when none of its lines is
 * kept, on the newest records). */
static BOOL HistEnter(VOID) {
    if (!HistOpen())
        return FALSE;
    HistLookAtEnds();
    if (!HistFindScreen()) {
        if (!HistView.top.SeekNewest())
            return FALSE;
        HistRecordLines(HistView.top.Record());
        HistView.topLine = HistView.lines.empty() ? 0 : (ULONG)HistView.lines.size() - 1;
        HistView.height = HistHeight();
        for (ULONG up = HistView.height > 1 ? HistView.height - 1 : 0; up > 0 && HistLineUp(); up--) {
        }
    }
    HistView.on = TRUE;
    return TRUE;
}

/* Whether the screen shows the newest line kept on its bottom row (or
 * does not fill). */
static BOOL HistAtEnd(VOID) {
    if (HistView.rows.size() < HistView.height)
        return TRUE;
    const HistRow &last = HistView.rows.back();
    if (!HistView.walk.SeekPlace(last.place))
        return FALSE;
    HistRecordLines(HistView.walk.Record());
    if (last.line + 1 < HistView.lines.size())
        return FALSE;
    while (HistView.walk.Next()) {
        HistRecordLines(HistView.walk.Record());
        if (!HistView.lines.empty())
            return FALSE;
    }
    return TRUE;
}

/* One line up (FALSE: nothing older shows, the top stays). */
static BOOL HistLineUp(VOID) {
    if (HistView.topLine > 0) {
        HistView.topLine--;
        return TRUE;
    }
    hk::HistoryPlace at = HistView.top.Place();
    while (HistView.top.Prev()) {
        HistRecordLines(HistView.top.Record());
        if (!HistView.lines.empty()) {
            HistView.topLine = (ULONG)HistView.lines.size() - 1;
            return TRUE;
        }
    }
    HistView.top.SeekPlace(at);
    return FALSE;
}

/* One line down (FALSE: nothing newer shows, the top stays). */
static BOOL HistLineDown(VOID) {
    HistRecordLines(HistView.top.Record());
    if (HistView.topLine + 1 < HistView.lines.size()) {
        HistView.topLine++;
        return TRUE;
    }
    hk::HistoryPlace at = HistView.top.Place();
    while (HistView.top.Next()) {
        HistRecordLines(HistView.top.Record());
        if (!HistView.lines.empty()) {
            HistView.topLine = 0;
            return TRUE;
        }
    }
    HistView.top.SeekPlace(at);
    return FALSE;
}

/* by rows down (up when negative) over the lines shown; a move down that
 * brings the newest line onto the screen follows again, as the list box's
 * own moves do at its bottom. */
static VOID HistMove(LONG by) {
    for (; by < 0; by++)
        if (!HistLineUp())
            break;
    BOOL stuck = FALSE;
    BOOL down = by > 0;
    for (; by > 0 && !stuck; by--)
        stuck = !HistLineDown();
    HistShow();
    if (down && (stuck || HistAtEnd()))
        ViewFollow();
}

static VOID HistHome(VOID) {
    HistLookAtEnds();
    if (!HistView.top.SeekOldest() || !HistFirstShownFrom())
        return;
    HistShow();
}

BOOL HistViewMove(USHORT vk, LONG page) {
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (HistView.on && !view.owned)
        HistLeave(); /* the list box shows its own lines again (a search, Clear) */
    if (!HistView.on && !HistEnter())
        return FALSE;
    if (!HistView.top.Valid() || !HistView.walk.SeekPlace(HistView.top.Place())) {
        /* The bound removed the records on screen: on from the oldest kept. */
        HistLookAtEnds();
        if (!HistView.top.SeekOldest() || !HistFirstShownFrom()) {
            HistLeave();
            return FALSE;
        }
        ViewSay("the records on screen were removed: at the oldest kept");
    }
    switch (vk) {
    case VK_UP: HistMove(-1); break;
    case VK_DOWN: HistMove(1); break;
    case VK_PAGEUP: HistMove(-page); break;
    case VK_PAGEDOWN: HistMove(page); break;
    case VK_HOME: HistHome(); break;
    default: return FALSE;
    }
    return TRUE;
}

VOID HistViewRefresh(VOID) {
    if (!HistView.on)
        return;
    if (!HistView.top.Valid()) {
        HistLeave();
        return;
    }
    HistRecordLines(HistView.top.Record());
    if (HistView.lines.empty() || HistView.topLine >= HistView.lines.size()) {
        if (!HistFirstShownFrom()) {
            HistMove(-1);
            return;
        }
    }
    HistShow();
}

VOID HistViewTick(VOID) {
    if (!HistView.on)
        return;
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!view.owned) {
        HistLeave(); /* released, cleared, or a search put an area line on top */
        return;
    }
    HistLookAtEnds();
    if (view.height != HistView.height)
        HistShow();
}

VOID HistViewEnd(VOID) {
    HistLeave();
}

VOID HistViewGoTime(PCSZ text) {
    CHAR said[STATUS_SEGMENT_SIZE];
    int64_t ns;

    if (!HistoryParseTime(text, LineMetaNowMs() * 1000000LL, &ns)) {
        snprintf(said, sizeof said, "not a time: %.30s (19:02, -10m, 2027-01-03 19:02)", text);
        ViewSay(said);
        return;
    }
    if (!HistOpen()) {
        ViewSay("no history is kept: --history 0, or its directory was refused");
        return;
    }
    HistLookAtEnds();
    /* After the newest record: on the newest. */
    if (!HistView.top.SeekTime(ns) && !HistView.top.SeekNewest()) {
        ViewSay("the history holds no record");
        return;
    }
    if (!HistFirstShownFrom() && !HistView.top.SeekNewest()) {
        ViewSay("no record shows there");
        return;
    }
    HistRecordLines(HistView.top.Record());
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!view.held)
        WinSendMsg(appState.hwndList, LM_SETHOLD, MPFROMSHORT(TRUE), MPVOID);
    HistView.on = TRUE;
    HistShow();
}

VOID HistViewClear(VOID) {
    if (!HistOpen())
        return;
    HistLookAtEnds();
    HistView.clearedAfter = HistView.newest;
    HistLeave();
}

/* ---- What the rows show ------------------------------------------------- */

/* A time of the history in the view's milliseconds (floored, as the
 * clock column reads them). */
static long long HistMs(int64_t ns) {
    return ns >= 0 ? ns / 1000000LL : (ns - 999999) / 1000000LL;
}

static long long HistSentMs(int64_t ns) {
    return ns == hk::kNoSentTime ? LINE_NO_TIME : HistMs(ns);
}

/* The arrival before, in the same milliseconds, so that the delta column
 * shows the nanoseconds' difference cut to milliseconds. */
static long long HistBeforeMs(int64_t ns, int64_t beforeNs) {
    return HistMs(ns) - (ns - beforeNs) / 1000000LL;
}

static VOID HistClock(int64_t ns, CHAR *buf, ULONG size) {
    long long ms = ns / 1000000LL;
    time_t secs = (time_t)(ms / 1000);
    struct tm tm;
    localtime_r(&secs, &tm);
    snprintf(buf, size, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ms % 1000));
}

BOOL HistViewRow(PLISTROW row) {
    if (!(row->serial & HISTVIEW_ROW))
        return FALSE;
    ULONG i = row->serial & ~HISTVIEW_ROW;
    if (i >= HistView.rows.size())
        return TRUE;
    const HistRow &h = HistView.rows[i];
    ViewTimeText(ViewState.timestamps, ViewState.sentTime, h.first, HistMs(h.timeNs), HistSentMs(h.sentNs),
                 HistBeforeMs(h.timeNs, h.beforeNs), row->prefix, sizeof row->prefix);
    if (h.colour)
        row->color = h.colour;
    if (!ViewState.programColoursOff)
        row->flags |= LISTROW_SGR;
    if (!ViewState.levelColoursOff && h.level != LEVEL_NONE)
        ViewLevelLook(h.level, row);
    if (ViewState.search.on) {
        USHORT from = 0, start, len;
        BOOL current = HistView.match.on && HistView.match.number == h.number && HistView.match.line == h.line;
        while (row->hilites < LISTROW_MAXHILITE && from <= row->length &&
               PatternFind(&ViewState.search, row->text, row->length, from, &start, &len)) {
            from = (USHORT)(start + (len ? len : 1));
            if (len == 0)
                continue;
            if (current && start == HistView.match.start)
                row->current = (USHORT)(row->hilites + 1);
            row->hiliteStart[row->hilites] = start;
            row->hiliteLength[row->hilites] = len;
            row->hilites++;
        }
    }
    return TRUE;
}

/* record 1,234,567 of 9,876,543 · 19:02:11.483 · -3 min 12 s */
VOID HistGrouped(unsigned long long n, CHAR *buf, ULONG size) {
    CHAR digits[24];
    int len = snprintf(digits, sizeof digits, "%llu", (unsigned long long)n);
    ULONG o = 0;
    for (int i = 0; i < len && o + 2 < size; i++) {
        if (i > 0 && (len - i) % 3 == 0)
            buf[o++] = ',';
        buf[o++] = digits[i];
    }
    buf[o] = '\0';
}

BOOL HistViewStatus(CHAR *buf, ULONG size) {
    if (!HistView.on || HistView.rows.empty())
        return FALSE;
    const HistRow &h = HistView.rows.front();
    CHAR at[24], of[24], clock[24], ago[40];
    if (h.number < HistView.oldest) {
        snprintf(buf, size, "records removed by the bound");
        return TRUE;
    }
    uint64_t oldest = HistView.oldest;
    uint64_t newest = HistView.newest >= h.number ? HistView.newest : h.number;
    HistGrouped(h.number - oldest + 1, at, sizeof at);
    HistGrouped(newest - oldest + 1, of, sizeof of);
    HistClock(h.timeNs, clock, sizeof clock);
    long long s = (LineMetaNowMs() - h.timeNs / 1000000LL) / 1000;
    if (s < 0)
        s = 0;
    /* The status line is text of the window system's code page (437),
     * where 0xFA is the middle dot; it has no minus sign but '-'. */
    if (s >= 86400)
        snprintf(ago, sizeof ago, "-%lld d %lld h", s / 86400, s % 86400 / 3600);
    else if (s >= 3600)
        snprintf(ago, sizeof ago, "-%lld h %lld min", s / 3600, s % 3600 / 60);
    else if (s >= 60)
        snprintf(ago, sizeof ago, "-%lld min %lld s", s / 60, s % 60);
    else
        snprintf(ago, sizeof ago, "-%lld s", s);
    snprintf(buf, size, "record %s of %s \xfa %s \xfa %s", at, of, clock, ago);
    return TRUE;
}

/* ---- Search over the history, on a thread of its own -------------------- */

/* A copy of the view's look for a thread: the hidden senders copied, the
 * text filter as typed (the thread makes its own pattern of it). */
static VOID HistLookCopy(HistLook *look, CHAR *filterText, ULONG size) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    snprintf(filterText, size, "%s", ViewState.filter.on ? ViewState.filter.text : "");
    *look = HistLook{nullptr, HistHiddenByCopy, {}, HistView.clearedAfter, HistView.oldest, ViewState.levelShown};
    USHORT n = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    for (USHORT k = 0; k < n; k++)
        if (clients[k].used && clients[k].hidden)
            look->senders.push_back({clients[k].userName, clients[k].processId, "", TRUE});
    std::vector<FilterSender> set;
    FilterSenderSetCopy(&set);
    look->senders.insert(look->senders.end(), set.begin(), set.end());
}

/* What the filter hides, copied for a thread that counts: no Clear mark,
 * no runs' lines (it counts records, not rows). */
struct HistHide {
    CHAR filterText[SEARCH_TEXT_SIZE];
    TextPattern filter;
    HistLook look;
    std::vector<HistLine> lines;
};

HistHide *HistHideTake(VOID) {
    CHAR why[STATUS_SEGMENT_SIZE];
    HistHide *h = new HistHide;
    HistLookCopy(&h->look, h->filterText, sizeof h->filterText);
    h->look.clearedAfter = 0;
    memset(&h->filter, 0, sizeof h->filter);
    PatternSet(&h->filter, h->filterText, why, sizeof why);
    h->look.filter = &h->filter;
    return h;
}

BOOL HistHideHides(HistHide *h, const hk::HistoryRecord &r) {
    HistLinesOf(r, &h->look, h->lines);
    return h->lines.empty();
}

VOID HistHideFree(HistHide *h) {
    if (h == NULL)
        return;
    PatternClear(&h->filter);
    delete h;
}

/* The search's hand-off: the main thread fills the "in" fields and starts
 * the thread, which fills the "out" fields and posts HISTSEARCH_TIMER_ID
 * when it ends; the main thread reads them after the join.  Only the
 * counters and flags are shared while it runs. */
struct HistSearchRecord {
    std::thread thread;
    std::atomic<BOOL> running;      /* started and not yet joined */
    std::atomic<BOOL> cancel;       /* Esc, a new search, the shutdown: stop */
    std::atomic<uint64_t> looked;   /* records looked at so far */
    ULONG generation;               /* counts the searches begun: a stopped one's end is told apart */
    /* in */
    CHAR text[SEARCH_TEXT_SIZE];    /* the search */
    USHORT level;                   /* E / W instead: HISTLEVEL_*, the first line of such a record */
    CHAR filterText[SEARCH_TEXT_SIZE]; /* the view's text filter, as typed */
    HistLook look;                  /* the rest of what shows (the hidden senders copied) */
    BOOL older;                     /* toward older records */
    BOOL exact;                     /* n: the match on the top row even among the last lines */
    BOOL fromEnd;                   /* from the newest (older) or the oldest (newer), all lines */
    hk::HistoryPlace from;          /* else from this record, */
    LONG fromLine;                  /* the lines after (newer) or before (older) this one */
    long long catchUpMs;            /* from the newest: the newest line's arrival in the area */
    PCSZ none;                      /* what to say when there is no match */
    /* out */
    BOOL found;
    BOOL stopped;
    hk::HistoryPlace place;
    uint64_t number;
    ULONG line;
    USHORT start;
};
static HistSearchRecord HistSearch;

#define HISTSEARCH_CATCH_UP_MS 1000 /* how long a search from the newest waits for the history to hold the area's newest line */

#define HISTLEVEL_OFF 0      /* a search for text */
#define HISTLEVEL_ERRORS 1   /* E: errors and worse */
#define HISTLEVEL_WARNINGS 2 /* W: warnings */

/* Whether a kept record's level (0 none, else the level + 1) is what E or
 * W looks for, as the area's lines are looked at. */
static BOOL HistLevelWanted(uint8_t kept, USHORT wanted) {
    if (kept == 0)
        return FALSE;
    return wanted == HISTLEVEL_ERRORS ? kept - 1 <= LEVEL_ERR : kept - 1 == LEVEL_WARNING;
}

/* Whether text holds lower (in ASCII lower case), ASCII case ignored. */
static BOOL HistHolds(std::string_view text, const std::string &lower) {
    size_t n = lower.size();
    if (n == 0)
        return TRUE;
    if (text.size() < n)
        return FALSE;
    auto fold = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? (char)(ch + 32) : ch; };
    for (size_t i = 0; i + n <= text.size(); i++) {
        if (fold(text[i]) != lower[0])
            continue;
        size_t k = 1;
        while (k < n && fold(text[i + k]) == lower[k])
            k++;
        if (k == n)
            return TRUE;
    }
    return FALSE;
}

static void HistSearchThread() {
    HistSearchRecord &q = HistSearch;
    TextPattern pattern, filter;
    CHAR why[STATUS_SEGMENT_SIZE];
    std::string dir, refused;
    hk::HistoryCursor c;
    std::vector<HistLine> lines;

    memset(&pattern, 0, sizeof pattern);
    memset(&filter, 0, sizeof filter);
    PatternSet(&pattern, q.text, why, sizeof why);
    PatternSet(&filter, q.filterText, why, sizeof why);
    HistLook look = q.look;
    look.filter = &filter;
    BOOL on = FALSE;
    if ((pattern.on || q.level != HISTLEVEL_OFF) && hk::HistoryDirName(dir) && c.Open(dir, refused)) {
        if (q.fromEnd && q.older) {
            /* The history writes a moment after the area shows. */
            for (int waited = 0; waited < HISTSEARCH_CATCH_UP_MS && !q.cancel.load(); waited += 5) {
                if (c.SeekNewest() && c.Record().timeNs / 1000000LL >= q.catchUpMs - 5)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            on = c.SeekNewest();
        } else if (q.fromEnd) {
            on = c.SeekOldest();
        } else {
            on = c.SeekPlace(q.from);
        }
    }
    /* A plain text without spaces or line ends lies inside one line only
     * where it lies in the record's text (lines are cut at those), so a
     * record without it needs no lines made, unless an identity line
     * could hold it. */
    BOOL quick = pattern.on && q.level == HISTLEVEL_OFF && !pattern.regex && strpbrk(pattern.text, " \r\n") == NULL &&
                 !OutputSettings.idLogging.load(std::memory_order_relaxed);
    std::string lower(pattern.text);
    for (char &ch : lower)
        ch = (ch >= 'A' && ch <= 'Z') ? (char)(ch + 32) : ch;
    LONG first = q.fromEnd ? (q.older ? 0x7FFFFFFF : -1) : q.fromLine;
    while (on && !q.cancel.load(std::memory_order_relaxed)) {
        const hk::HistoryRecord &r = c.Record();
        if (r.type == hk::kRecordRunStart || (quick && !HistHolds(r.text, lower)))
            lines.clear();
        else
            HistLinesOf(r, &look, lines);
        LONG n = (LONG)lines.size();
        LONG k = q.older ? (first - 1 < n - 1 ? first - 1 : n - 1) : first + 1;
        if (q.level != HISTLEVEL_OFF) {
            /* E / W: a record of the level, on its first line, older only. */
            if (n > 0 && first > 0 && r.type == hk::kRecordClient && HistLevelWanted(r.level, q.level)) {
                q.found = TRUE;
                q.place = c.Place();
                q.number = r.number;
                q.line = 0;
                q.start = 0;
            }
            k = -1;
        }
        for (; k >= 0 && k < n; k += q.older ? -1 : 1) {
            USHORT start, len;
            const HistLine &l = lines[(size_t)k];
            if (PatternFind(&pattern, l.text.data(), (USHORT)l.text.size(), 0, &start, &len) && len > 0) {
                q.found = TRUE;
                q.place = c.Place();
                q.number = r.number;
                q.line = (ULONG)k;
                q.start = start;
                break;
            }
        }
        if (q.found)
            break;
        q.looked.fetch_add(1, std::memory_order_relaxed);
        first = q.older ? 0x7FFFFFFF : -1;
        on = q.older ? c.Prev() : c.Next();
    }
    q.stopped = q.cancel.load();
    PatternClear(&pattern);
    PatternClear(&filter);
    WinPostMsg(appState.hwndClient, WM_TIMER, MPFROMSHORT(HISTSEARCH_TIMER_ID), MPFROMLONG(q.generation));
}

/* Stops a search that runs and waits for its thread. */
static VOID HistSearchJoin(VOID) {
    if (!HistSearch.running.load())
        return;
    HistSearch.cancel = TRUE;
    HistSearch.thread.join();
    HistSearch.running = FALSE;
}

BOOL HistSearchAvailable(VOID) {
    return HistoryQuerySize() != 0 && HistOpen();
}

BOOL HistSearchRunning(VOID) {
    return HistSearch.running.load();
}

/* Starts the search of ViewState.search over the history. */
static VOID HistSearchBegin(BOOL older, BOOL fromEnd, hk::HistoryPlace from, LONG fromLine, PCSZ none,
                            USHORT level = HISTLEVEL_OFF) {
    HistSearchJoin();
    HistSearchRecord &q = HistSearch;
    snprintf(q.text, sizeof q.text, "%s", ViewState.search.text);
    q.level = level;
    HistLookCopy(&q.look, q.filterText, sizeof q.filterText);
    q.older = older;
    q.exact = (older && !fromEnd) || level != HISTLEVEL_OFF;
    q.fromEnd = fromEnd;
    q.from = from;
    q.fromLine = fromLine;
    q.none = none;
    q.found = FALSE;
    q.stopped = FALSE;
    q.catchUpMs = 0;
    if (fromEnd && older) {
        static ViewLines area;
        ViewTakeLines(&area);
        for (LONG i = area.count - 1; i >= 0 && q.catchUpMs == 0; i--)
            if (area.known[i] && area.meta[i].record != 0)
                q.catchUpMs = area.meta[i].arrivalMs;
    }
    q.looked = 0;
    q.generation++;
    q.cancel = FALSE;
    q.running = TRUE;
    q.thread = std::thread(HistSearchThread);
    ViewSay("searching the history... (Esc stops)");
}

VOID HistSearchFirst(BOOL fromOldest) {
    HistLookAtEnds();
    HistView.match.on = FALSE;
    HistSearchBegin(!fromOldest, TRUE, hk::HistoryPlace{}, 0, "not found");
}

VOID HistSearchNext(BOOL older) {
    HistLookAtEnds();
    if (!HistView.match.on) {
        HistSearchFirst(!older);
        return;
    }
    hk::HistoryPlace from = HistView.match.place;
    LONG line = (LONG)HistView.match.line;
    if (older && HistView.on && !HistView.rows.empty() &&
        (HistView.rows.front().number < HistView.match.number ||
         (HistView.rows.front().number == HistView.match.number && HistView.rows.front().line < HistView.match.line))) {
        /* The view was moved above the match: older ones start above it. */
        from = HistView.rows.front().place;
        line = (LONG)HistView.rows.front().line;
    }
    HistSearchBegin(older, FALSE, from, line, "no more matches");
}

BOOL HistViewOlderLevel(BOOL errors) {
    if (!HistSearchAvailable())
        return FALSE;
    HistLookAtEnds();
    hk::HistoryPlace from;
    LONG line = 0;
    BOOL fromEnd = TRUE;
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (HistView.on && !HistView.rows.empty()) {
        from = HistView.rows.front().place;
        line = (LONG)HistView.rows.front().line;
        fromEnd = FALSE;
    } else if (view.held && HistFindScreen()) {
        from = HistView.top.Place();
        line = (LONG)HistView.topLine;
        fromEnd = FALSE;
    }
    HistSearchBegin(TRUE, fromEnd, from, line, errors ? "no older error" : "no older warning",
                    errors ? HISTLEVEL_ERRORS : HISTLEVEL_WARNINGS);
    return TRUE;
}

BOOL HistSearchStop(VOID) {
    if (!HistSearch.running.load())
        return FALSE;
    HistSearch.cancel = TRUE; /* the thread ends and says so */
    return TRUE;
}

/* Shows the match: where it is on the screen already, the view stays;
 * else it goes on the top row. */
static VOID HistShowMatch(VOID) {
    HistSearchRecord &q = HistSearch;
    LISTVIEW view = {FALSE, 0, 0};
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (q.level == HISTLEVEL_OFF) {
        HistView.match.on = TRUE;
        HistView.match.number = q.number;
        HistView.match.place = q.place;
        HistView.match.line = q.line;
        HistView.match.start = q.start;
    }
    if (HistView.on && view.owned && q.level == HISTLEVEL_OFF)
        for (const HistRow &row : HistView.rows)
            if (row.number == q.number && row.line == q.line) {
                HistShow(); /* the current match's colours */
                return;
            }
    if (!view.held)
        WinSendMsg(appState.hwndList, LM_SETHOLD, MPFROMSHORT(TRUE), MPVOID);
    if (!HistView.top.SeekPlace(q.place))
        return;
    HistView.topLine = q.line;
    HistView.on = TRUE;
    HistShow();
    if (q.exact || HistView.rows.size() >= HistView.height)
        return;
    /* A newer match goes on the top row as far as the lines allow: rows
     * left empty below it fill from above (a move up never goes newer). */
    for (size_t empty = HistView.height - HistView.rows.size(); empty > 0 && HistLineUp(); empty--) {
    }
    HistShow();
}

ULONG HistViewCopyMatch(CHAR *buf, ULONG size) {
    if (!ViewState.search.on || !HistView.match.on || size == 0 || !HistView.walk.SeekPlace(HistView.match.place))
        return 0;
    HistRecordLines(HistView.walk.Record());
    ULONG used = 0;
    for (size_t i = 0; i < HistView.lines.size() && used + 2 < size; i++) {
        if (i > 0)
            buf[used++] = '\n';
        const std::string &t = HistView.lines[i].text;
        ULONG n = t.size() < size - 1 - used ? (ULONG)t.size() : size - 1 - used;
        memcpy(buf + used, t.data(), n);
        used += n;
    }
    buf[used] = '\0';
    return used;
}

VOID HistSearchDone(ULONG generation) {
    if (!HistSearch.running.load() || generation != HistSearch.generation)
        return; /* the end of a search that a newer one stopped: joined already */
    HistSearch.thread.join();
    HistSearch.running = FALSE;
    if (HistSearch.stopped) {
        ViewSay("search stopped");
    } else if (HistSearch.found) {
        HistShowMatch();
        ViewSay("");
    } else {
        ViewSay(HistSearch.none);
    }
    WinInvalidateRect(appState.hwndList, NULL, FALSE);
}


/* A thread's progress for the status line: what it is doing, a count. */
static BOOL HistProgress(BOOL running, uint64_t count, PCSZ doing, PCSZ what, CHAR *buf, ULONG size) {
    if (!running)
        return FALSE;
    CHAR n[24];
    HistGrouped(count, n, sizeof n);
    snprintf(buf, size, "%s: %s %s", doing, n, what);
    return TRUE;
}

BOOL HistSearchStatus(CHAR *buf, ULONG size) {
    return HistProgress(HistSearch.running.load(), HistSearch.looked.load(std::memory_order_relaxed), "searching",
                        "records looked at", buf, size);
}

/* ---- Save View As over the history, on a thread of its own ------------- */

/* The save's hand-off, as the search's: "in" filled before the thread
 * starts, "out" read after the join; the counters shared meanwhile. */
struct HistSaveRecord {
    std::thread thread;
    std::atomic<BOOL> running;      /* started and not yet joined */
    std::atomic<BOOL> cancel;       /* the shutdown: stop */
    std::atomic<uint64_t> written;  /* lines written so far */
    /* in */
    HFILE file;                     /* the temporary file */
    CHAR filterText[SEARCH_TEXT_SIZE]; /* the view's text filter, as typed */
    HistLook look;
    USHORT timestamps;              /* VIEW_TIME_*, as shown */
    BOOL sentTime;                  /* and whether its clock is the sender's */
    BOOL fromTop;                   /* from place's line on, else from the oldest */
    hk::HistoryPlace place;
    ULONG line;
    int64_t beforeNs;               /* the arrival of the record shown before the first (delta column) */
    uint64_t last;                  /* the newest record when the save began: it ends there */
    /* out */
    USHORT rc;
};
static HistSaveRecord HistSave;

#define HISTSAVE_CHUNK 65536 /* bytes gathered for one write */

/* Writes out to the save's file and empties it. */
static USHORT HistSaveWrite(std::string &out) {
    ULONG wrote = 0;
    USHORT rc = out.empty() ? NO_ERROR : DosWriteLong(HistSave.file, out.data(), (ULONG)out.size(), &wrote);
    if (rc == NO_ERROR && wrote != out.size())
        rc = ERROR_DISK_FULL;
    out.clear();
    return rc;
}

static void HistSaveThread() {
    HistSaveRecord &q = HistSave;
    TextPattern filter;
    CHAR why[STATUS_SEGMENT_SIZE];
    std::string dir, refused, out;
    hk::HistoryCursor c;
    std::vector<HistLine> lines;

    memset(&filter, 0, sizeof filter);
    PatternSet(&filter, q.filterText, why, sizeof why);
    HistLook look = q.look;
    look.filter = &filter;
    q.rc = NO_ERROR;
    BOOL on = hk::HistoryDirName(dir) && c.Open(dir, refused) && (q.fromTop ? c.SeekPlace(q.place) : c.SeekOldest());
    ULONG from = q.fromTop ? q.line : 0;
    int64_t before = q.beforeNs;
    while (on && q.rc == NO_ERROR && !q.cancel.load(std::memory_order_relaxed)) {
        const hk::HistoryRecord &r = c.Record();
        if (r.number > q.last)
            break;
        HistLinesOf(r, &look, lines);
        for (ULONG i = from; i < lines.size(); i++) {
            CHAR column[32];
            ViewTimeText(q.timestamps, q.sentTime, i == 0 && r.type == hk::kRecordClient, HistMs(r.timeNs),
                         HistSentMs(r.sentNs), HistBeforeMs(r.timeNs, before ? before : r.timeNs), column,
                         sizeof column);
            out += column;
            out += lines[i].text;
            out += '\n';
        }
        if (!lines.empty() && r.type == hk::kRecordClient)
            before = r.timeNs;
        q.written.fetch_add(lines.size() > from ? lines.size() - from : 0, std::memory_order_relaxed);
        from = 0;
        on = c.Next();
        if (out.size() >= HISTSAVE_CHUNK || !on)
            q.rc = HistSaveWrite(out);
    }
    if (q.rc == NO_ERROR)
        q.rc = HistSaveWrite(out);
    if (q.rc == NO_ERROR && q.cancel.load())
        q.rc = ERROR_INTERRUPT;
    PatternClear(&filter);
    WinPostMsg(appState.hwndClient, WM_TIMER, MPFROMSHORT(HISTSAVE_TIMER_ID), MPVOID);
}

BOOL HistSaveRunning(VOID) {
    return HistSave.running.load();
}

BOOL HistSaveBegin(HFILE file, BOOL fromTop) {
    HistSaveRecord &q = HistSave;
    if (q.running.load() || !HistSearchAvailable())
        return FALSE;
    HistLookAtEnds();
    q.fromTop = FALSE;
    q.beforeNs = 0;
    if (fromTop && HistView.on && !HistView.rows.empty()) {
        q.fromTop = TRUE;
        q.place = HistView.rows.front().place;
        q.line = HistView.rows.front().line;
        q.beforeNs = HistView.rows.front().beforeNs;
    } else if (fromTop && !HistFindScreen()) {
        /* a paused screen not yet moved: its top line's record */
        return FALSE;
    } else if (fromTop) {
        q.fromTop = TRUE;
        q.place = HistView.top.Place();
        q.line = HistView.topLine;
        q.beforeNs = HistShownBefore(HistView.top.Record().timeNs);
    }
    HistLookCopy(&q.look, q.filterText, sizeof q.filterText);
    q.file = file;
    q.timestamps = ViewState.timestamps;
    q.sentTime = ViewState.sentTime;
    q.last = HistView.newest;
    q.written = 0;
    q.cancel = FALSE;
    q.running = TRUE;
    q.thread = std::thread(HistSaveThread);
    return TRUE;
}

VOID HistSaveDone(VOID) {
    if (!HistSave.running.load())
        return;
    HistSave.thread.join();
    HistSave.running = FALSE;
    SaveViewFinished(HistSave.file, HistSave.rc, (ULONG)HistSave.written.load());
}

BOOL HistSaveStatus(CHAR *buf, ULONG size) {
    return HistProgress(HistSave.running.load(), HistSave.written.load(std::memory_order_relaxed), "saving",
                        "lines written", buf, size);
}

VOID HistViewShutdown(VOID) {
    HistSearchJoin();
    FilterHistShutdown();
    if (HistSave.running.load()) {
        HistSave.cancel = TRUE;
        HistSave.thread.join();
        HistSave.running = FALSE;
        DosAbandonReplace(HistSave.file);
    }
}
