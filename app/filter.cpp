/*
 * Filtering the message area: the senders the user hid (their flags live
 * in output/'s sender table, so a sender that connects again keeps them;
 * the history's other senders in filterhist.cpp's set) and "Show only
 * lines containing", which keeps or hides a record whole.
 *
 * The text filter's answers are worked out on the main thread at each tick
 * over the lines not yet looked at (FilterUpdate), the newest first and for
 * VIEW_MATCH_BUDGET_MS at most, so that no pattern holds the screen; the
 * rest wait for the next tick.  A record's answer is kept in a ring by
 * record number (one of its lines matches), a line of its own (no record)
 * in a ring by serial; a line not yet looked at stays hidden until then.
 * The view proc only reads those answers, so drawing never matches.  The
 * area's items, the log file and the Connected Users report never see any
 * of this.
 */
#include "app/app.h"
#include "app/view.h"

#include <string.h>

#include "output/level.h"
#include "output/output.h"
#include "platform/winsys.h"

static ViewLines filterLines; /* the area's lines at the last look */

BOOL FilterOn(VOID) {
    return ViewState.clientsHidden || ViewState.filter.on || ViewState.levelShown != 0;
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

BOOL FilterHidesLine(ULONG serial, const LineMeta *m) {
    if (!FilterOn())
        return FALSE;
    if (!FilterOwnLine(m))
        return FilterHidesRecordLine(m);
    const auto &e = ViewState.lineMatch[serial % LINE_META_RING];
    return ViewState.filter.on && (e.serial != serial + 1 || !e.matches);
}

/* Looks at the lines not looked at yet, the newest first, until the budget
 * is spent; TRUE when an answer turned to "matches" (lines come out of
 * hiding). */
static BOOL FilterLookAtNewLines(const ViewLines *lines) {
    BOOL turned = FALSE;
    ULONG began = ViewNowMs();

    for (LONG i = lines->count - 1; i >= 0; i--) {
        auto &line = ViewState.lineMatch[lines->serial[i] % LINE_META_RING];
        if (line.serial == lines->serial[i] + 1)
            continue;
        if (ViewNowMs() - began > VIEW_MATCH_BUDGET_MS)
            break; /* the next tick goes on */
        line.serial = lines->serial[i] + 1;
        line.matches = PatternMatches(&ViewState.filter, ViewLineText(lines, i), lines->length[i]);
        const LineMeta *m = ViewLineMeta(lines, i);
        if (FilterOwnLine(m)) {
            turned = turned || line.matches;
            continue;
        }
        auto &e = ViewState.recordMatch[m->record % RECORD_MATCH_RING];
        if (e.record != m->record) {
            e.record = m->record;
            e.matches = FALSE;
        }
        if (!e.matches && line.matches) {
            e.matches = TRUE;
            turned = TRUE;
        }
    }
    return turned;
}

/* A sender hidden in the live table, or one of the history's. */
static BOOL FilterAnyClientHidden(VOID) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    std::vector<FilterSender> set;
    FilterSenderSetCopy(&set);
    if (!set.empty())
        return TRUE;
    USHORT n = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    for (USHORT k = 0; k < n; k++)
        if (clients[k].hidden)
            return TRUE;
    return FALSE;
}

VOID FilterLookAt(const ViewLines *lines, BOOL changed) {
    if (changed) {
        ViewState.clientsHidden = FilterAnyClientHidden();
        FilterHistLookChanged();
    }
    if (!FilterOn()) {
        ViewState.hiddenLines = 0;
        if (changed)
            ViewRedraw();
        return;
    }
    if (ViewState.filter.on && FilterLookAtNewLines(lines))
        changed = TRUE;
    ULONG hidden = 0;
    for (LONG i = 0; i < lines->count; i++)
        hidden += FilterHidesLine(lines->serial[i], ViewLineMeta(lines, i));
    ViewState.hiddenLines = hidden;
    if (changed)
        ViewRedraw();
}

VOID FilterUpdate(BOOL changed) {
    if (!FilterOn() && !changed) {
        ViewState.hiddenLines = 0;
        return; /* nothing to look at: no copy of the lines */
    }
    ViewTakeLines(&filterLines);
    FilterLookAt(&filterLines, changed);
}

BOOL FilterSetText(PCSZ text, CHAR *why, ULONG size) {
    TextPattern p;

    memset(&p, 0, sizeof p);
    if (!PatternSet(&p, text, why, size))
        return FALSE;
    PatternClear(&ViewState.filter);
    ViewState.filter = p;
    memset(ViewState.recordMatch, 0, sizeof ViewState.recordMatch);
    memset(ViewState.lineMatch, 0, sizeof ViewState.lineMatch);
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
    FilterSenderSetTake({});
    FilterSetText("", why, sizeof why);
    FilterUpdate(TRUE);
}
