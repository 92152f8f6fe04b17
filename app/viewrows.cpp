/*
 * The message area's view proc: what each line shows beside its text.  The
 * list box calls it for every line it is about to draw, on the main thread
 * while it paints, so it reads the view's state without a lock and sends
 * nothing; the line entries it reads are output/'s, under their own short
 * lock.
 *
 * The message area numbers its lines one after the other and only ever
 * drops the oldest, so the line before serial s is s - 1: the time column
 * finds a record's first line and the previous record shown that way.
 *
 * A paused screen keeps its rows after their items leave the area, and
 * output/'s ring then gives their entries to newer lines; so the entries
 * the view proc reads are kept here too, and read from here once the ring
 * has none.  Only the view proc keeps them (the lines the list box asks it
 * about and those it looks back at), so the reads of save, search and the
 * filter over the whole area never push a paused row's entry out.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "output/level.h"
#include "output/output.h"

#define VIEW_TIME_LOOKBACK 64 /* lines looked back for the previous record shown */
/* Entries kept by serial.  The view proc reads the area's lines, lines
 * looked back at from them, and a paused screen's rows that left the area,
 * each of which was in it together with the rows still there: fewer than
 * 2 * MAX_LINES + VIEW_TIME_LOOKBACK serials apart, so none takes the
 * place of another. */
#define VIEW_KEPT_ENTRIES (2 * LINE_META_RING)
static_assert(VIEW_KEPT_ENTRIES > 2 * MAX_LINES + VIEW_TIME_LOOKBACK, "kept entries would take each other's place");

/* The entries of the lines the view proc read lately, their senders as
 * they were then. */
static struct {
    ULONG serial;                /* 1 + the line's serial; 0 none */
    LineMeta meta;
    BOOL hasSender;              /* sender holds the sender the entry names */
    ViewClient sender;
} viewKept[VIEW_KEPT_ENTRIES];

/* Readable on the list's blue background, bright and plain alike, so an
 * 8-colour terminal still tells most apart.  White and light grey are left
 * out: beside the list's own white text they read as no colour at all. */
static const UCHAR clientPalette[] = {14, 11, 10, 13, 12, 3, 2, 6};

UCHAR ViewClientColour(const ViewClient *client) {
    ULONG h = client->nameHash ^ ((ULONG)client->processId * 2654435761u);
    return clientPalette[(h >> 7) % (sizeof clientPalette / sizeof clientPalette[0])];
}

/* Line serial's entry (keep: the view proc's read, kept for later). */
static BOOL ViewEntry(ULONG serial, LineMeta *m, BOOL keep) {
    auto &k = viewKept[serial % VIEW_KEPT_ENTRIES];
    if (QueryLineMeta(serial, m)) {
        /* A line's entry never changes: one copy is enough.  While the ring
         * holds the line, the sender it names keeps its place in the table. */
        if (keep && k.serial != serial + 1) {
            k.serial = serial + 1;
            k.meta = *m;
            k.hasSender = m->client != LINE_NO_CLIENT && QueryViewClient(m->client, &k.sender);
        }
        return TRUE;
    }
    if (k.serial != serial + 1)
        return FALSE;
    *m = k.meta;
    return TRUE;
}

BOOL ViewLineEntry(ULONG serial, LineMeta *m) {
    return ViewEntry(serial, m, FALSE);
}

/* The sender line serial names (its entry m), as it was when the line was
 * drawn: the table may have given that place to a newcomer since. */
static BOOL ViewEntrySender(ULONG serial, const LineMeta *m, ViewClient *out) {
    const auto &k = viewKept[serial % VIEW_KEPT_ENTRIES];
    if (m->client == LINE_NO_CLIENT)
        return FALSE;
    if (k.serial == serial + 1 && k.hasSender) {
        *out = k.sender;
        return TRUE;
    }
    return QueryViewClient(m->client, out);
}

/* The record's first line: its identity line, or its first text line when
 * no identity line came before it. */
static BOOL ViewFirstOfRecord(ULONG serial, const LineMeta *m, BOOL keep) {
    LineMeta prev;
    if (m->record == 0 || m->part == LINE_PART_IDENTITY)
        return TRUE;
    if (m->part != LINE_PART_FIRST)
        return FALSE;
    return !ViewEntry(serial - 1, &prev, keep) || prev.record != m->record;
}

/* The arrival of the record shown before this line's record, if any. */
static BOOL ViewPreviousShown(ULONG serial, const LineMeta *m, long long *ms, BOOL keep) {
    LineMeta prev;
    for (ULONG k = 1; k <= VIEW_TIME_LOOKBACK && k <= serial; k++) {
        if (!ViewEntry(serial - k, &prev, keep))
            return FALSE;
        if (prev.record == 0 || prev.record == m->record || FilterHidesRecordLine(&prev))
            continue;
        *ms = prev.arrivalMs;
        return TRUE;
    }
    return FALSE;
}

VOID ViewTimeText(USHORT timestamps, BOOL sent, BOOL first, long long arrivalMs, long long sentMs, long long beforeMs,
                  CHAR *buf, ULONG size) {
    buf[0] = '\0';
    if (timestamps == VIEW_TIME_OFF)
        return;
    BOOL sentClock = timestamps == VIEW_TIME_CLOCK && sent;
    /* The sender's clock keeps a column for its mark, so rows stay aligned. */
    int width = timestamps != VIEW_TIME_CLOCK ? 10 : sentClock ? 13 : 12;
    if (!first) {
        snprintf(buf, size, "%*s ", width, "");
        return;
    }
    if (timestamps == VIEW_TIME_CLOCK) {
        long long ms = sentClock && sentMs != LINE_NO_TIME ? sentMs : arrivalMs;
        long long secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000; /* a stamp before 1970 too */
        time_t t = (time_t)secs;
        struct tm tm;
        localtime_r(&t, &tm);
        snprintf(buf, size, "%02d:%02d:%02d.%03d%s", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ms - secs * 1000),
                 !sentClock ? " " : sentMs == LINE_NO_TIME ? "~ " : "  ");
        return;
    }
    long long d = arrivalMs - beforeMs;
    if (d < 0)
        d = 0;
    CHAR delta[24];
    snprintf(delta, sizeof delta, "+%lld.%03lld", d / 1000, d % 1000);
    snprintf(buf, size, "%*s ", width, delta);
}

static VOID ViewTimeOf(ULONG serial, const LineMeta *m, BOOL keep, CHAR *buf, ULONG size) {
    if (m == NULL || ViewState.timestamps == VIEW_TIME_OFF) {
        ViewTimeText(ViewState.timestamps, ViewState.sentTime, FALSE, 0, LINE_NO_TIME, 0, buf, size);
        return;
    }
    long long before = m->arrivalMs;
    if (ViewState.timestamps == VIEW_TIME_DELTA && m->record != 0)
        ViewPreviousShown(serial, m, &before, keep);
    /* The logger's own lines are no record: their time is their own. */
    ViewTimeText(ViewState.timestamps, ViewState.sentTime, ViewFirstOfRecord(serial, m, keep), m->arrivalMs,
                 m->record == 0 ? m->arrivalMs : m->sentMs, before, buf, size);
}

VOID ViewTimeColumn(ULONG serial, const LineMeta *m, CHAR *buf, ULONG size) {
    ViewTimeOf(serial, m, FALSE, buf, size);
}

/* Errors and worse in red, warnings in yellow, debug dimmed: readable on
 * the list's blue, under the program's own colours. */
VOID ViewLevelLook(USHORT level, PLISTROW row) {
    if (level <= LEVEL_ERR)
        row->textColor = 1 + 12; /* light red */
    else if (level == LEVEL_WARNING)
        row->textColor = 1 + 14; /* yellow */
    else if (level == LEVEL_DEBUG)
        row->flags |= LISTROW_DIM;
}

/* The line's entry is looked up once for all that the row shows, even
 * when nothing shown needs it now: a paused row keeps it for the time
 * column or colours turned on later. */
VOID ViewRowProc(PLISTROW row) {
    if (HistViewRow(row))
        return;
    LineMeta meta;
    const LineMeta *m = ViewEntry(row->serial, &meta, TRUE) ? &meta : NULL;

    if (FilterHidesLine(row->serial, m)) {
        row->hidden = TRUE;
        return;
    }
    ViewTimeOf(row->serial, m, TRUE, row->prefix, sizeof row->prefix);
    if (ViewState.colourByClient) {
        ViewClient c;
        if (m != NULL && ViewEntrySender(row->serial, m, &c))
            row->color = (UCHAR)(1 + ViewClientColour(&c));
    }
    if (!ViewState.programColoursOff)
        row->flags |= LISTROW_SGR;
    if (!ViewState.levelColoursOff && m != NULL && m->record != 0)
        ViewLevelLook(m->level, row);
    SearchHilites(row);
}

/* Whether the record of a line at this level is what E (errors and worse)
 * or W (warnings) look for. */
static BOOL ViewLevelWanted(USHORT level, BOOL errors) {
    return errors ? level <= LEVEL_ERR : level == LEVEL_WARNING;
}

VOID ViewOlderLevel(BOOL errors) {
    static ViewLines lines; /* a copy of the area's lines, as search reads them */
    LISTVIEW view = {FALSE, 0, 0};

    if (HistViewOlderLevel(errors))
        return;
    ViewTakeLines(&lines);
    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    LONG from = lines.count - 1;
    if (view.held && view.rows > 0)
        from = ViewLineIndex(&lines, view.firstSerial) - 1; /* the top line gone: so are the older */
    for (LONG i = from; i >= 0; i--) {
        const LineMeta *m = ViewLineMeta(&lines, i);
        ULONG serial = lines.serial[i];
        if (m == NULL || m->record == 0 || !ViewLevelWanted(m->level, errors) || !ViewFirstOfRecord(serial, m, FALSE) ||
            FilterHidesLine(serial, m))
            continue; /* not such a record's first line on the screen */
        /* On the top row even among the last lines, so the view never moves
         * to newer ones. */
        if (WinSendMsg(appState.hwndList, LM_SETHOLDSERIAL, MPFROMLONG(serial), MPFROMSHORT(TRUE))) {
            ViewSay("");
            return;
        }
    }
    ViewSay(errors ? "no older error" : "no older warning");
}
