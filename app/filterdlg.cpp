/*
 * View > Filter...: the senders known to the view and, while the history
 * is kept, every sender it holds (earlier runs' too, added as the history's
 * scan finds them), each with a check box that shows or hides its lines,
 * "Only This One", "All of This User" (its user's every process at once),
 * and "Show only lines containing".  Ok applies all of it at once; Cancel
 * changes nothing.  Two lines say how far the scan is and what the filter
 * hides now.
 *
 * The list shows one sender per line, "[x]" while its lines are shown, "[u]"
 * while its user is hidden whole (its processes to come too); Space on the
 * list toggles the selected one.  A sender is "connected" exactly
 * while a connection of its process (its user name and process id, as the
 * connection's first record gave them) is open, else "gone"; the ticks
 * keep that word true while the dialog is open.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/history.h"
#include "output/output.h"
#include "platform/term/text_reader.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "server/server.h"

/* One sender the dialog lists: of the live table, of the history, or of
 * both (the live table tells senders apart by user name and process id
 * alone, so a live entry takes in every peer's records of those). */
struct FilterDlgEntry {
    ViewClient client;                    /* name, hash, pid (the colour), records */
    std::string peer;                     /* a TCP peer's address, "" local */
    LONG live;                            /* its index in the live table, -1: the history's alone */
    BOOL hidden;                          /* the check box: TRUE = not shown */
    BOOL connected;                       /* as its line says it */
    BOOL earlier;                         /* seen in earlier runs only */
};

/* The dialog's copy of the senders, refreshed by every opening. */
static struct {
    std::vector<FilterDlgEntry> entries;  /* the list's items, in order */
    std::unordered_map<std::string, size_t> byKey; /* user, pid (and peer for the history's) to entry */
    std::vector<FilterHistSender> found;  /* the history's senders at the last look */
    ULONG foundGeneration;                /* of that look */
    std::set<std::string> wholeUsers;     /* the users hidden whole, as the dialog has them now */
    HWND hwnd;                            /* the dialog while it is open, else 0 */
} filterDlg;

/* A connection of the sender's process: its name, as the view keeps it
 * (the first VIEW_NAME_SIZE - 1 bytes), and its process id. */
struct FilterDlgSenderSearch {
    const ViewClient *client; /* the sender in the view */
    BOOL found;               /* a connection of that process is open */
};

static BOOL FilterDlgMatchSender(PCSZ userName, USHORT processId, PVOID context) {
    FilterDlgSenderSearch *search = (FilterDlgSenderSearch *)context;
    search->found = processId == search->client->processId &&
                    strncmp(userName, search->client->userName, VIEW_NAME_SIZE - 1) == 0;
    return !search->found;
}

static BOOL FilterDlgConnected(const FilterDlgEntry *e) {
    FilterDlgSenderSearch search = {&e->client, FALSE};
    if (e->earlier)
        return FALSE; /* a process of this run with the same pid is another one */
    WalkConnectedSenders(FilterDlgMatchSender, &search);
    return search.found;
}

static std::string FilterDlgKey(PCSZ user, USHORT pid, const std::string *peer) {
    std::string key(user);
    key += '\0';
    key += (char)(pid & 0xFF);
    key += (char)(pid >> 8);
    if (peer != NULL) {
        key += '\1'; /* the history's: by peer too */
        key += *peer;
    }
    return key;
}

static VOID FilterDlgItemText(size_t k, CHAR *buf, size_t size) {
    const FilterDlgEntry *e = &filterDlg.entries[k];
    const ViewClient *c = &e->client;
    CHAR name[VIEW_NAME_SIZE + HISTORY_PEER_SIZE];
    /* A TCP peer's address after the name: two peers' senders of one
     * name and pid are two lines. */
    snprintf(name, sizeof name, "%s%s%s", c->userName, e->peer.empty() ? "" : "@", e->peer.c_str());
    /* The name's column is 16 cells wide, however many bytes its
     * characters take. */
    int cells = qelm::term::TextCells(name, strlen(name), qelm::term::TextUtf8(), false);
    int pad = cells < 16 ? 16 - cells : 0;
    CHAR mark = !e->hidden ? 'x' : filterDlg.wholeUsers.count(c->userName) ? 'u' : ' ';
    snprintf(buf, size, "[%c] %s%*s pid %4x %6lu records  %s", mark, name, pad, "",
             (unsigned)c->processId, (unsigned long)c->records,
             e->connected ? "connected" : e->earlier ? "earlier run" : "gone");
}

static VOID FilterDlgShowItem(HWND hwnd, size_t k) {
    CHAR text[192];
    FilterDlgItemText(k, text, sizeof text);
    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SETITEMTEXT, MPFROMSHORT((SHORT)k), MPFROMP(text));
}

static VOID FilterDlgAppend(HWND hwnd, const FilterDlgEntry &e) {
    CHAR text[192];
    filterDlg.entries.push_back(e);
    FilterDlgItemText(filterDlg.entries.size() - 1, text, sizeof text);
    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(text));
    if (filterDlg.entries.size() == 1) /* the first, whenever it comes, is the one selected */
        WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SELECTITEM, MPFROMSHORT(0), MPFROMSHORT(TRUE));
}

/* Whether a sender the history's scan found is hidden: its user whole as
 * the dialog has it now, or the sender itself. */
static BOOL FilterDlgHidesFound(const FilterSender &key) {
    std::vector<FilterSender> set;
    if (filterDlg.wholeUsers.count(key.user))
        return TRUE;
    FilterSenderSetCopy(&set);
    for (const FilterSender &s : set)
        if (!s.anyProcess && FilterSenderMatches(s, key.user, key.processId, key.peer))
            return TRUE;
    return FALSE;
}

/* The history's senders found since the last look: each goes into the
 * live entry of its user and pid, or the entry of its own. */
static VOID FilterDlgTakeHistory(HWND hwnd) {
    BOOL scanning = FALSE;
    unsigned long long looked = 0;
    CHAR text[128], n[24];

    ULONG before = filterDlg.foundGeneration;
    if (!FilterHistSenders(&filterDlg.found, &scanning, &looked, &filterDlg.foundGeneration))
        return;
    unsigned long long runFirst = FilterHistRunFirst();
    for (const FilterHistSender &s : filterDlg.found) {
        if (before == filterDlg.foundGeneration)
            break; /* nothing new since the last look */
        PCSZ user = s.key.user.c_str();
        std::string key = FilterDlgKey(user, s.key.processId, &s.key.peer);
        auto it = filterDlg.byKey.find(key);
        if (it == filterDlg.byKey.end())
            it = filterDlg.byKey.find(FilterDlgKey(user, s.key.processId, NULL));
        if (it != filterDlg.byKey.end()) {
            FilterDlgEntry &e = filterDlg.entries[it->second];
            BOOL more = s.records > e.client.records;
            if (more)
                e.client.records = s.records;
            if (e.peer.empty() && !s.key.peer.empty())
                e.peer = s.key.peer;
            else if (!more)
                continue;
            FilterDlgShowItem(hwnd, it->second);
            continue;
        }
        FilterDlgEntry e;
        memset(&e.client, 0, sizeof e.client);
        snprintf(e.client.userName, sizeof e.client.userName, "%s", user);
        e.client.nameHash = s.nameHash;
        e.client.processId = s.key.processId;
        e.client.used = TRUE;
        e.client.records = s.records;
        e.client.lastMs = s.lastMs;
        e.peer = s.key.peer;
        e.live = -1;
        e.hidden = FilterDlgHidesFound(s.key);
        e.earlier = runFirst != 0 && s.lastNumber < runFirst;
        e.connected = FilterDlgConnected(&e);
        filterDlg.byKey.emplace(key, filterDlg.entries.size());
        FilterDlgAppend(hwnd, e);
    }
    /* The found ones in the order the list holds them (new ones last). */
    size_t shown = 0;
    for (const FilterDlgEntry &e : filterDlg.entries)
        shown += e.live < 0;
    HistGrouped(shown, n, sizeof n);
    if (scanning) {
        CHAR l[24];
        HistGrouped(looked, l, sizeof l);
        snprintf(text, sizeof text, "History: looking for senders... %s records so far", l);
    } else {
        snprintf(text, sizeof text, "History: %s more senders among the records kept", n);
    }
    WinSetDlgItemText(hwnd, DID_FILTER_HISTORY, text);
}

/* What the filter hides now: over the history when it is kept, else the
 * area's lines, as the status line says it. */
static VOID FilterDlgShowHidden(HWND hwnd) {
    CHAR text[STATUS_SEGMENT_SIZE + 16], counted[STATUS_SEGMENT_SIZE];
    if (!FilterOn())
        text[0] = '\0';
    else if (FilterHistHiddenText(counted, sizeof counted))
        snprintf(text, sizeof text, "FILTER: %s", counted);
    else
        snprintf(text, sizeof text, "FILTER: %lu hidden", (unsigned long)ViewState.hiddenLines);
    WinSetDlgItemText(hwnd, DID_FILTER_HIDDEN, text);
}

VOID FilterDlgTick(VOID) {
    FilterHistTick();
    if (filterDlg.hwnd == NULLHANDLE)
        return;
    for (size_t k = 0; k < filterDlg.entries.size(); k++) {
        BOOL now = FilterDlgConnected(&filterDlg.entries[k]);
        if (now != filterDlg.entries[k].connected) {
            filterDlg.entries[k].connected = now;
            FilterDlgShowItem(filterDlg.hwnd, k);
        }
    }
    FilterHistScanSenders(); /* on with the records kept since */
    FilterDlgTakeHistory(filterDlg.hwnd);
    FilterDlgShowHidden(filterDlg.hwnd);
}

/* Each sender's line in its colour: the list's items are numbered from 0
 * in sender order. */
static VOID FilterDlgRowProc(PLISTROW row) {
    if (row->serial < filterDlg.entries.size())
        row->color = (UCHAR)(1 + ViewClientColour(&filterDlg.entries[row->serial].client));
}

static VOID FilterDlgInit(HWND hwnd) {
    static ViewClient clients[VIEW_MAX_CLIENTS];

    WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_SETVIEWPROC, MPFROMP((PVOID)FilterDlgRowProc), MPVOID);
    USHORT count = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    filterDlg.hwnd = hwnd;
    filterDlg.entries.clear();
    filterDlg.byKey.clear();
    filterDlg.found.clear();
    filterDlg.foundGeneration = 0;
    filterDlg.wholeUsers.clear();
    std::vector<FilterSender> set;
    FilterSenderSetCopy(&set);
    for (const FilterSender &s : set)
        if (s.anyProcess)
            filterDlg.wholeUsers.insert(s.user);
    for (USHORT k = 0; k < count; k++) {
        FilterDlgEntry e;
        e.client = clients[k];
        e.live = k;
        e.hidden = clients[k].hidden || FilterSenderSetHides(clients[k].userName, clients[k].processId, "");
        e.earlier = FALSE;
        e.connected = FilterDlgConnected(&e);
        filterDlg.byKey.emplace(FilterDlgKey(clients[k].userName, clients[k].processId, NULL), k);
        FilterDlgAppend(hwnd, e);
    }
    WinSendDlgItemMsg(hwnd, DID_FILTER_TEXT, EM_SETTEXTLIMIT, MPFROMSHORT(SEARCH_TEXT_SIZE - 1), MPVOID);
    WinSetDlgItemText(hwnd, DID_FILTER_TEXT, ViewState.filter.on ? ViewState.filter.text : "");
    WinSendDlgItemMsg(hwnd, DID_FILTER_LEVEL, EM_SETTEXTLIMIT, MPFROMSHORT(12), MPVOID);
    WinSetDlgItemText(hwnd, DID_FILTER_LEVEL, FilterLowestLevelName());
    /* The history's senders come as its scan finds them. */
    FilterHistScanSenders();
    FilterDlgTakeHistory(hwnd);
    FilterDlgShowHidden(hwnd);
}

static LONG FilterDlgSelection(HWND hwnd) {
    return SLONGFROMMR(WinSendDlgItemMsg(hwnd, DID_FILTER_LIST, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), MPVOID));
}

/* Every line of the user's senders anew. */
static VOID FilterDlgShowUser(HWND hwnd, const std::string &user) {
    for (size_t k = 0; k < filterDlg.entries.size(); k++)
        if (user == filterDlg.entries[k].client.userName)
            FilterDlgShowItem(hwnd, k);
}

/* A sender of a user hidden whole shown alone: the user is no longer
 * hidden whole, its other senders stay hidden one by one. */
static VOID FilterDlgShownAlone(HWND hwnd, size_t k) {
    std::string user(filterDlg.entries[k].client.userName);
    if (filterDlg.wholeUsers.erase(user) != 0)
        FilterDlgShowUser(hwnd, user);
}

static VOID FilterDlgToggle(HWND hwnd) {
    LONG k = FilterDlgSelection(hwnd);
    if (k < 0 || (size_t)k >= filterDlg.entries.size())
        return;
    filterDlg.entries[k].hidden = !filterDlg.entries[k].hidden;
    FilterDlgShowItem(hwnd, (size_t)k);
    if (!filterDlg.entries[k].hidden)
        FilterDlgShownAlone(hwnd, (size_t)k);
}

static VOID FilterDlgOnlyThisOne(HWND hwnd) {
    LONG sel = FilterDlgSelection(hwnd);
    if (sel < 0 || (size_t)sel >= filterDlg.entries.size())
        return;
    for (size_t k = 0; k < filterDlg.entries.size(); k++) {
        filterDlg.entries[k].hidden = k != (size_t)sel;
        FilterDlgShowItem(hwnd, k);
    }
    FilterDlgShownAlone(hwnd, (size_t)sel);
}

/* Every process of the selected sender's user shown or hidden at once (a
 * shell loop of senders is many processes of one user): all turn to the
 * opposite of the selected one.  Hidden, the user is hidden whole, so the
 * loop's next processes are too; shown, that rule goes. */
static VOID FilterDlgAllOfUser(HWND hwnd) {
    LONG sel = FilterDlgSelection(hwnd);
    if (sel < 0 || (size_t)sel >= filterDlg.entries.size())
        return;
    BOOL hide = !filterDlg.entries[sel].hidden;
    std::string user(filterDlg.entries[sel].client.userName);
    if (hide)
        filterDlg.wholeUsers.insert(user);
    else
        filterDlg.wholeUsers.erase(user);
    for (size_t k = 0; k < filterDlg.entries.size(); k++)
        if (user == filterDlg.entries[k].client.userName)
            filterDlg.entries[k].hidden = hide;
    FilterDlgShowUser(hwnd, user);
}

/* The check boxes into the live table's flags and the set of hidden
 * senders: each listed sender's keys in the set give way to its box;
 * those of senders no longer listed stay. */
static VOID FilterDlgApplySenders(VOID) {
    std::vector<FilterSender> set, kept;
    FilterSenderSetCopy(&set);
    for (const FilterSender &s : set) {
        if (s.anyProcess)
            continue; /* the dialog's own, below */
        BOOL listed = FALSE;
        for (const FilterDlgEntry &e : filterDlg.entries)
            listed = listed || (s.processId == e.client.processId && s.user == e.client.userName &&
                                (e.live >= 0 || s.anyPeer || s.peer == e.peer));
        if (!listed)
            kept.push_back(s);
    }
    for (const FilterDlgEntry &e : filterDlg.entries) {
        if (e.live >= 0)
            SetViewClientHidden((USHORT)e.live, e.hidden);
        /* A live one by user and pid alone, as its table tells them; in
         * the set too, since its entry may go to a newcomer later. */
        if (e.hidden)
            kept.push_back({e.client.userName, e.client.processId, e.peer, e.live >= 0});
    }
    for (const std::string &user : filterDlg.wholeUsers)
        kept.push_back({user, 0, "", TRUE, TRUE});
    FilterSenderSetTake(kept);
}

/* FALSE (the dialog stays) when the text is a malformed expression. */
static BOOL FilterDlgApply(HWND hwnd) {
    CHAR text[SEARCH_TEXT_SIZE], why[STATUS_SEGMENT_SIZE];

    WinQueryDlgItemText(hwnd, DID_FILTER_LEVEL, sizeof text, text);
    USHORT before = ViewState.levelShown;
    if (!FilterSetLowestLevel(text)) {
        WinMessageBox(HWND_DESKTOP, hwnd, "Lowest level: one of EMERG, ALERT, CRIT, ERROR, WARNING, NOTICE, INFO, DEBUG, or none",
                      "FILTER", 0, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    WinQueryDlgItemText(hwnd, DID_FILTER_TEXT, sizeof text, text);
    if (!FilterSetText(text, why, sizeof why)) {
        ViewState.levelShown = before;
        WinMessageBox(HWND_DESKTOP, hwnd, why, "FILTER", 0, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    FilterDlgApplySenders();
    FilterUpdate(TRUE);
    return TRUE;
}

MRESULT FilterDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        FilterDlgInit(hwnd);
        return MRFROMSHORT(FALSE);
    case WM_CHAR: {
        USHORT fs = SHORT1FROMMP(mp1);
        if (!(fs & KC_KEYUP) && SHORT1FROMMP(mp2) == ' ' &&
            WinQueryFocus(HWND_DESKTOP, FALSE) == WinWindowFromID(hwnd, DID_FILTER_LIST)) {
            FilterDlgToggle(hwnd);
            return MRFROMSHORT(TRUE);
        }
        break;
    }
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_FILTER_ONLY:
            FilterDlgOnlyThisOne(hwnd);
            break;
        case DID_FILTER_USER:
            FilterDlgAllOfUser(hwnd);
            break;
        case DID_OKBUTTON:
            if (FilterDlgApply(hwnd)) {
                filterDlg.hwnd = NULLHANDLE;
                WinDismissDlg(hwnd, TRUE);
            }
            break;
        case DID_CANCEL: /* Esc, from whichever control has the focus */
        case DID_CANCELBUTTON:
            filterDlg.hwnd = NULLHANDLE;
            WinDismissDlg(hwnd, TRUE);
            break;
        }
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
