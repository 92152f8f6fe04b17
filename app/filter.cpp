/*
 * Filtering the message area: the senders the user hid (their flags live
 * in output/'s sender table, so a sender that connects again keeps them)
 * and "Show only lines containing", which keeps or hides a record whole.
 *
 * The text filter's answer for a record is worked out on the main thread at
 * each tick over the lines that came since (FilterUpdate), and kept in a
 * ring by record number; a record not yet looked at stays hidden until
 * then.  The view proc (FilterHides) only reads those answers, so drawing
 * never runs a pattern over a whole record.  The area's items, the log file
 * and the Connected Users report never see any of this.
 */
#include "app/app.h"
#include "app/view.h"

#include <string.h>

#include "output/level.h"
#include "output/output.h"
#include "platform/winsys.h"

#define FILTER_LINE_SIZE 1024 /* a line as read for matching */

BOOL FilterOn(VOID) {
    return ViewState.clientsHidden || ViewState.filter.on || ViewState.levelShown != 0;
}

static BOOL FilterLineMatches(PCSZ text, USHORT length) {
    USHORT s, l;
    return PatternFind(&ViewState.filter, text, length, 0, &s, &l);
}

/* A line of its own (no entry, or not a record's) is judged alone, by its
 * text; a record's line by its sender and its record's answer. */
static BOOL FilterOwnLine(const LineMeta *m) {
    return m == NULL || m->record == 0;
}

BOOL FilterHidesRecordLine(const LineMeta *m) {
    if (m->client != LINE_NO_CLIENT && ViewClientHidden(m->client))
        return TRUE;
    /* A record without a level counts as info, as forwarding sends it. */
    USHORT level = m->level == LEVEL_NONE ? LEVEL_INFO : m->level;
    if (ViewState.levelShown != 0 && level > ViewState.levelShown - 1)
        return TRUE;
    if (!ViewState.filter.on)
        return FALSE;
    const auto &e = ViewState.recordMatch[m->record % RECORD_MATCH_RING];
    return e.record != m->record || !e.matches;
}

BOOL FilterHidesLine(const LineMeta *m, PCSZ text, USHORT length) {
    if (!FilterOn())
        return FALSE;
    if (FilterOwnLine(m))
        return ViewState.filter.on && !FilterLineMatches(text, length);
    return FilterHidesRecordLine(m);
}

BOOL FilterHides(ULONG serial, PCSZ text, USHORT length) {
    LineMeta m;
    BOOL known = QueryLineMeta(serial, &m);
    return FilterHidesLine(known ? &m : NULL, text, length);
}

/* Looks at the lines from the first not yet seen; TRUE when a record's
 * answer turned to "matches" (its lines come out of hiding). */
static BOOL FilterLookAtNewLines(LONG n) {
    CHAR line[FILTER_LINE_SIZE];
    BOOL turned = FALSE;
    LONG i = n;

    while (i > 0 && ViewItemSerial(i - 1) >= ViewState.filterNextSerial)
        i--;
    for (; i < n; i++) {
        LineMeta m;
        if (!QueryLineMeta(ViewItemSerial(i), &m) || m.record == 0)
            continue;
        auto &e = ViewState.recordMatch[m.record % RECORD_MATCH_RING];
        if (e.record != m.record) {
            e.record = m.record;
            e.matches = FALSE;
        }
        if (!e.matches && FilterLineMatches(line, ViewItemText(i, line, FILTER_LINE_SIZE))) {
            e.matches = TRUE;
            turned = TRUE;
        }
    }
    if (n > 0)
        ViewState.filterNextSerial = ViewItemSerial(n - 1) + 1;
    return turned;
}

static BOOL FilterAnyClientHidden(VOID) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    USHORT n = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    for (USHORT k = 0; k < n; k++)
        if (clients[k].hidden)
            return TRUE;
    return FALSE;
}

VOID FilterUpdate(BOOL changed) {
    CHAR line[FILTER_LINE_SIZE];
    LONG n = ViewItemCount();

    if (changed)
        ViewState.clientsHidden = FilterAnyClientHidden();
    if (!FilterOn()) {
        ViewState.hiddenLines = 0;
        if (changed)
            ViewRedraw();
        return;
    }
    if (ViewState.filter.on && FilterLookAtNewLines(n))
        changed = TRUE;
    /* Only a line of its own needs its text read: a record's line is
     * judged by its entry. */
    ULONG hidden = 0;
    for (LONG i = 0; i < n; i++) {
        LineMeta m;
        BOOL known = QueryLineMeta(ViewItemSerial(i), &m);
        if (!FilterOwnLine(known ? &m : NULL))
            hidden += FilterHidesRecordLine(&m);
        else if (ViewState.filter.on)
            hidden += !FilterLineMatches(line, ViewItemText(i, line, FILTER_LINE_SIZE));
    }
    ViewState.hiddenLines = hidden;
    if (changed)
        ViewRedraw();
}

BOOL FilterSetText(PCSZ text, CHAR *why, ULONG size) {
    TextPattern p;

    memset(&p, 0, sizeof p);
    if (!PatternSet(&p, text, why, size))
        return FALSE;
    if (ViewState.filter.on && ViewState.filter.regex)
        regfree(&ViewState.filter.re);
    ViewState.filter = p;
    memset(ViewState.recordMatch, 0, sizeof ViewState.recordMatch);
    ViewState.filterNextSerial = 0;
    return TRUE;
}

static const PCSZ filterLevelNames[LEVEL_NONE] = {"EMERG", "ALERT", "CRIT", "ERROR",
                                                  "WARNING", "NOTICE", "INFO", "DEBUG"};

BOOL FilterSetLowestLevel(PCSZ word) {
    CHAR text[16];
    size_t n = strlen(word);

    while (n > 0 && word[n - 1] == ' ')
        n--;
    while (n > 0 && *word == ' ')
        word++, n--;
    if (n == 0) {
        ViewState.levelShown = 0;
        return TRUE;
    }
    if (n >= sizeof text - 1)
        return FALSE;
    /* The word as a text would begin with it. */
    memcpy(text, word, n);
    text[n] = ':';
    USHORT level = TextLevel(text, text + n + 1);
    if (level == LEVEL_NONE || text[0] == '<')
        return FALSE;
    ViewState.levelShown = (USHORT)(level + 1);
    return TRUE;
}

PCSZ FilterLowestLevelName(VOID) {
    return ViewState.levelShown != 0 ? filterLevelNames[ViewState.levelShown - 1] : "";
}

VOID FilterShowAll(VOID) {
    CHAR why[STATUS_SEGMENT_SIZE];

    ViewState.levelShown = 0;
    SetViewClientHidden(LINE_NO_CLIENT, FALSE);
    FilterSetText("", why, sizeof why);
    FilterUpdate(TRUE);
}
