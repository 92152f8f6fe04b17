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
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "output/level.h"
#include "output/output.h"

#define VIEW_TIME_LOOKBACK 64 /* lines looked back for the previous record shown */

/* Readable on the list's blue background, bright and plain alike, so an
 * 8-colour terminal still tells most apart.  White and light grey are left
 * out: beside the list's own white text they read as no colour at all. */
static const UCHAR clientPalette[] = {14, 11, 10, 13, 12, 3, 2, 6};

UCHAR ViewClientColour(const ViewClient *client) {
    ULONG h = client->nameHash ^ ((ULONG)client->processId * 2654435761u);
    return clientPalette[(h >> 7) % (sizeof clientPalette / sizeof clientPalette[0])];
}

/* The record's first line: its identity line, or its first text line when
 * no identity line came before it. */
static BOOL ViewFirstOfRecord(ULONG serial, const LineMeta *m) {
    LineMeta prev;
    if (m->record == 0 || m->part == LINE_PART_IDENTITY)
        return TRUE;
    if (m->part != LINE_PART_FIRST)
        return FALSE;
    return !QueryLineMeta(serial - 1, &prev) || prev.record != m->record;
}

/* The arrival of the record shown before this line's record, if any. */
static BOOL ViewPreviousShown(ULONG serial, const LineMeta *m, long long *ms) {
    LineMeta prev;
    for (ULONG k = 1; k <= VIEW_TIME_LOOKBACK && k <= serial; k++) {
        if (!QueryLineMeta(serial - k, &prev))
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

VOID ViewTimeColumn(ULONG serial, const LineMeta *m, CHAR *buf, ULONG size) {
    if (m == NULL || ViewState.timestamps == VIEW_TIME_OFF) {
        ViewTimeText(ViewState.timestamps, ViewState.sentTime, FALSE, 0, LINE_NO_TIME, 0, buf, size);
        return;
    }
    long long before = m->arrivalMs;
    if (ViewState.timestamps == VIEW_TIME_DELTA && m->record != 0)
        ViewPreviousShown(serial, m, &before);
    /* The logger's own lines are no record: their time is their own. */
    ViewTimeText(ViewState.timestamps, ViewState.sentTime, ViewFirstOfRecord(serial, m), m->arrivalMs,
                 m->record == 0 ? m->arrivalMs : m->sentMs, before, buf, size);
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

/* The line's entry is looked up once for all that the row shows, and not
 * at all when nothing shown needs it. */
VOID ViewRowProc(PLISTROW row) {
    if (HistViewRow(row))
        return;
    LineMeta meta;
    BOOL needed = FilterOn() || ViewState.timestamps != VIEW_TIME_OFF || ViewState.colourByClient ||
                  !ViewState.levelColoursOff;
    const LineMeta *m = needed && QueryLineMeta(row->serial, &meta) ? &meta : NULL;

    if (FilterHidesLine(row->serial, m)) {
        row->hidden = TRUE;
        return;
    }
    ViewTimeColumn(row->serial, m, row->prefix, sizeof row->prefix);
    if (ViewState.colourByClient) {
        ViewClient c;
        if (m != NULL && m->client != LINE_NO_CLIENT && QueryViewClient(m->client, &c))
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
        if (m == NULL || m->record == 0 || !ViewLevelWanted(m->level, errors) || !ViewFirstOfRecord(serial, m) ||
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
