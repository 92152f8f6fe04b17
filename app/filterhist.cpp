/*
 * The filter's reach over the history: the senders the history holds
 * (earlier runs' too), the senders hidden beyond output/'s live table,
 * and the count of the records the filter hides of those kept.
 *
 * One thread of its own walks the history for both, a batch at a time,
 * so that the Filter dialog opens at once with the live table's senders
 * and takes the history's as the walk finds them, and the status line
 * says the count is still counting until its walk has reached the newest
 * record.  Each walk goes on from where it stopped when asked again (the
 * dialog's ticks, the ticks while a filter is on), so records kept later
 * are looked at once.  The count is kept per segment: a segment the bound
 * removes takes its records out of the count with it.
 *
 * The set of hidden senders is the main thread's; the threads that read
 * the history (search, save, this one) get copies (HistHide, HistLook).
 * The walk's findings are shared under filterHist.lock.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "history/history.h"
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"

namespace hk = qelm::kernel;

#define FILTERHIST_BATCH 16384 /* records looked at between two looks at the shared state */

/* The records of one segment, as the count saw them. */
struct FilterHistTally {
    unsigned long long kept;   /* records (a run's start is none) */
    unsigned long long hidden; /* of them, those the filter hides */
};

/* One walk's place: the thread's alone. */
struct FilterHistWalk {
    hk::HistoryCursor cursor;
    BOOL on; /* the cursor is on the last record looked at */
};

static struct {
    /* Main thread */
    std::vector<FilterSender> hiddenSet; /* hidden senders beyond the live table */
    BOOL started;                        /* the thread runs */
    std::thread thread;

    /* Shared, under lock */
    std::mutex lock;
    std::condition_variable wake;        /* something asked, or stop */
    BOOL stop;                           /* the exit: the thread ends */
    BOOL scanAsked;                      /* the senders' walk is to go on to the newest */
    BOOL countAsked;                     /* the count's walk is */
    std::unordered_map<std::string, FilterHistSender> senders; /* found, by FilterHistKey */
    ULONG sendersGeneration;             /* counts the changes to senders */
    BOOL sendersReached;                 /* the senders' walk reached the newest once */
    unsigned long long looked;           /* records the senders' walk looked at */
    HistHide *look;                      /* a new look for the count, not yet taken */
    ULONG lookGeneration;                /* counts the looks given (the last one may be none) */
    ULONG countGeneration;               /* the look the tallies count */
    BOOL countReached;                   /* that count's walk reached the newest once */
    std::map<unsigned long long, FilterHistTally> tallies; /* by segment */
    unsigned long long runFirst;         /* this run's start record */
} filterHist;

/* ---- The hidden senders ------------------------------------------------- */

BOOL FilterSenderMatches(const FilterSender &key, const std::string &user, USHORT processId, const std::string &peer) {
    return (key.anyProcess || key.processId == processId) && key.user == user && (key.anyPeer || key.peer == peer);
}

BOOL FilterSenderSetHides(const std::string &user, USHORT processId, const std::string &peer) {
    for (const FilterSender &s : filterHist.hiddenSet)
        if (FilterSenderMatches(s, user, processId, peer))
            return TRUE;
    return FALSE;
}

VOID FilterSenderSetCopy(std::vector<FilterSender> *out) {
    *out = filterHist.hiddenSet;
}

/* Whether the set hides that user whole. */
static BOOL FilterSenderSetHidesUser(const std::vector<FilterSender> &set, const std::string &user) {
    for (const FilterSender &s : set)
        if (s.anyProcess && s.user == user)
            return TRUE;
    return FALSE;
}

VOID FilterSenderSetTake(const std::vector<FilterSender> &set) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    std::vector<FilterSender> before;
    before.swap(filterHist.hiddenSet);
    filterHist.hiddenSet = set;
    /* The users hidden whole go to output/'s table, which hides their
     * newcomers as they come; one the table has no room for is hidden at
     * the next tick (FilterHistHideNewcomers). */
    for (const FilterSender &s : set)
        if (s.anyProcess && !FilterSenderSetHidesUser(before, s.user))
            SetViewUserHidden(s.user.c_str(), TRUE);
    BOOL dropped = FALSE;
    for (const FilterSender &s : before)
        if (s.anyProcess && !FilterSenderSetHidesUser(set, s.user)) {
            SetViewUserHidden(s.user.c_str(), FALSE);
            dropped = TRUE;
        }
    if (!dropped)
        return;
    /* A sender the dropped rule alone hid (one that came after the Filter
     * dialog listed its senders) is shown again; the rest keep their own. */
    USHORT n = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    for (USHORT k = 0; k < n; k++)
        if (clients[k].used && clients[k].hidden && FilterSenderSetHidesUser(before, clients[k].userName) &&
            !FilterSenderSetHidesUser(set, clients[k].userName) &&
            !FilterSenderSetHides(clients[k].userName, clients[k].processId, ""))
            SetViewClientHidden(k, FALSE);
}

/* ---- The thread ---------------------------------------------------------- */

static std::string FilterHistKey(std::string_view user, USHORT pid, std::string_view peer) {
    std::string key(user.substr(0, VIEW_NAME_SIZE - 1));
    key += '\0';
    key += (char)(pid & 0xFF);
    key += (char)(pid >> 8);
    key += peer;
    return key;
}

/* Steps the walk over up to FILTERHIST_BATCH records after the last one
 * it looked at, handing each to take; TRUE when it reached the newest. */
template <typename Take> static BOOL FilterHistStep(FilterHistWalk *w, Take take) {
    BOOL on = w->on ? w->cursor.Next() : w->cursor.SeekOldest();
    for (ULONG n = 0; on; n++) {
        w->on = TRUE;
        take(w->cursor.Record(), w->cursor.Place().segment);
        if (n + 1 == FILTERHIST_BATCH)
            return FALSE;
        on = w->cursor.Next();
    }
    return TRUE;
}

/* Lets the least recently seen half go when there are too many. */
static VOID FilterHistTrimSenders(VOID) {
    std::vector<unsigned long long> last;
    for (const auto &s : filterHist.senders)
        last.push_back(s.second.lastNumber);
    std::nth_element(last.begin(), last.begin() + last.size() / 2, last.end());
    unsigned long long keepFrom = last[last.size() / 2];
    for (auto it = filterHist.senders.begin(); it != filterHist.senders.end();)
        it = it->second.lastNumber < keepFrom ? filterHist.senders.erase(it) : std::next(it);
}

/* A batch of the senders' walk; TRUE at the newest. */
static BOOL FilterHistScanBatch(FilterHistWalk *w) {
    std::unordered_map<std::string, FilterHistSender> found;
    unsigned long long n = 0;
    BOOL end = FilterHistStep(w, [&](const hk::HistoryRecord &r, uint64_t) {
        n++;
        if (r.type != hk::kRecordClient)
            return;
        FilterHistSender &s = found[FilterHistKey(r.user, (USHORT)r.pid, r.peer)];
        if (s.records == 0) {
            s.key = {std::string(r.user.substr(0, VIEW_NAME_SIZE - 1)), (USHORT)r.pid, std::string(r.peer), FALSE};
            s.nameHash = HistNameHash(std::string(r.user));
            s.firstNumber = r.number;
        }
        s.records++;
        s.lastMs = r.timeNs / 1000000LL;
        s.lastNumber = r.number;
    });
    std::lock_guard<std::mutex> guard(filterHist.lock);
    for (auto &f : found) {
        auto it = filterHist.senders.find(f.first);
        if (it == filterHist.senders.end()) {
            if (filterHist.senders.size() >= FILTERHIST_SENDERS_MAX)
                FilterHistTrimSenders();
            filterHist.senders.emplace(f.first, f.second);
            continue;
        }
        it->second.records += f.second.records;
        it->second.lastMs = f.second.lastMs;
        it->second.lastNumber = f.second.lastNumber;
    }
    filterHist.looked += n;
    if (!found.empty())
        filterHist.sendersGeneration++;
    if (end)
        filterHist.sendersReached = TRUE;
    return end;
}

/* A batch of the count's walk with look; TRUE at the newest. */
static BOOL FilterHistCountBatch(FilterHistWalk *w, HistHide *look, ULONG generation) {
    std::map<unsigned long long, FilterHistTally> counted;
    BOOL end = FilterHistStep(w, [&](const hk::HistoryRecord &r, uint64_t segment) {
        if (r.type == hk::kRecordRunStart)
            return;
        FilterHistTally &t = counted[segment];
        t.kept++;
        t.hidden += HistHideHides(look, r);
    });
    std::lock_guard<std::mutex> guard(filterHist.lock);
    if (generation != filterHist.countGeneration)
        return TRUE; /* a newer look came meanwhile: this one is dropped */
    for (const auto &c : counted) {
        filterHist.tallies[c.first].kept += c.second.kept;
        filterHist.tallies[c.first].hidden += c.second.hidden;
    }
    if (end)
        filterHist.countReached = TRUE;
    return end;
}

/* The segments the bound removed leave the count, and the senders none
 * of whose records is kept any more leave the list. */
static VOID FilterHistDropRemoved(const std::string &dir) {
    hk::HistoryCursor ends; /* gone at the return: between looks it holds no segment the bound removes */
    std::string why;
    if (!ends.Open(dir, why) || !ends.SeekOldest())
        return;
    unsigned long long oldest = ends.Place().segment, first = ends.Record().number;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    filterHist.tallies.erase(filterHist.tallies.begin(), filterHist.tallies.lower_bound(oldest));
    for (auto it = filterHist.senders.begin(); it != filterHist.senders.end();)
        if (it->second.lastNumber < first) {
            it = filterHist.senders.erase(it);
            filterHist.sendersGeneration++;
        } else {
            ++it;
        }
}

static void FilterHistThread(std::string dir) {
    FilterHistWalk scan, count;
    std::string why;
    HistHide *look = NULL;
    ULONG generation = 0;

    BOOL open = scan.cursor.Open(dir, why) && count.cursor.Open(dir, why);
    scan.on = count.on = FALSE;
    {
        hk::HistoryCursor ends; /* gone before the bound may want its segment */
        if (open && ends.Open(dir, why) && ends.SeekNewest()) {
            std::lock_guard<std::mutex> guard(filterHist.lock);
            filterHist.runFirst = ends.RunFirst();
        }
    }
    std::unique_lock<std::mutex> guard(filterHist.lock);
    for (;;) {
        filterHist.wake.wait(guard, [] { return filterHist.stop || filterHist.scanAsked || filterHist.countAsked; });
        if (filterHist.stop)
            break;
        if (generation != filterHist.lookGeneration) {
            /* A new look counts from the oldest again. */
            HistHideFree(look);
            look = filterHist.look;
            filterHist.look = NULL;
            generation = filterHist.lookGeneration;
            filterHist.countGeneration = generation;
            filterHist.countReached = FALSE;
            filterHist.tallies.clear();
            count.on = FALSE;
        }
        BOOL scanning = filterHist.scanAsked && open, counting = filterHist.countAsked && open && look != NULL;
        /* Taken: an ask that comes during the batch stays for the next. */
        filterHist.scanAsked = FALSE;
        filterHist.countAsked = FALSE;
        guard.unlock();
        BOOL scanEnd = !scanning || FilterHistScanBatch(&scan);
        BOOL countEnd = !counting || FilterHistCountBatch(&count, look, generation);
        if ((counting && countEnd) || (scanning && scanEnd))
            FilterHistDropRemoved(dir);
        guard.lock();
        /* A walk short of the newest goes on; one there rests until it
         * is asked again. */
        if (scanning && !scanEnd)
            filterHist.scanAsked = TRUE;
        if (counting && !countEnd)
            filterHist.countAsked = TRUE;
    }
    guard.unlock();
    HistHideFree(look);
}

/* Starts the thread at the first need; FALSE when no history is read. */
static BOOL FilterHistStart(VOID) {
    std::string dir;
    if (filterHist.started)
        return TRUE;
    if (!HistSearchAvailable() || !hk::HistoryDirName(dir))
        return FALSE;
    filterHist.started = TRUE;
    filterHist.thread = std::thread(FilterHistThread, dir);
    return TRUE;
}

/* ---- The main thread's side --------------------------------------------- */

VOID FilterHistScanSenders(VOID) {
    if (!FilterHistStart())
        return;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    filterHist.scanAsked = TRUE;
    filterHist.wake.notify_one();
}

BOOL FilterHistSenders(std::vector<FilterHistSender> *out, BOOL *scanning, unsigned long long *looked,
                       ULONG *generation) {
    if (!filterHist.started)
        return FALSE;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    *scanning = !filterHist.sendersReached;
    *looked = filterHist.looked;
    if (*generation == filterHist.sendersGeneration)
        return TRUE; /* nothing new: out as it is */
    *generation = filterHist.sendersGeneration;
    out->clear();
    for (const auto &s : filterHist.senders)
        out->push_back(s.second);
    std::sort(out->begin(), out->end(), [](const FilterHistSender &x, const FilterHistSender &y) {
        return x.firstNumber < y.firstNumber;
    });
    return TRUE;
}

unsigned long long FilterHistRunFirst(VOID) {
    if (!filterHist.started)
        return 0;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    return filterHist.runFirst;
}

VOID FilterHistLookChanged(VOID) {
    BOOL wanted = FilterOn() && HistSearchAvailable();
    if (!wanted && !filterHist.started)
        return;
    if (wanted && !FilterHistStart())
        return;
    HistHide *look = wanted ? HistHideTake() : NULL;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    HistHideFree(filterHist.look);
    filterHist.look = look;
    filterHist.lookGeneration++;
    filterHist.countAsked = wanted;
    filterHist.wake.notify_one();
}

BOOL FilterHistHiddenText(CHAR *buf, ULONG size) {
    CHAR hidden[24], kept[24];
    FilterHistTally sum = {0, 0};

    if (!filterHist.started || !HistSearchAvailable())
        return FALSE;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    BOOL done = filterHist.countReached && filterHist.countGeneration == filterHist.lookGeneration;
    for (const auto &t : filterHist.tallies) {
        sum.kept += t.second.kept;
        sum.hidden += t.second.hidden;
    }
    HistGrouped(sum.hidden, hidden, sizeof hidden);
    HistGrouped(sum.kept, kept, sizeof kept);
    snprintf(buf, size, "%s of %s hidden%s", hidden, kept, done ? "" : ", counting");
    return TRUE;
}

/* A sender that comes into the live table under a user name and pid the
 * set hides (an earlier run's, a table entry given to a newcomer) is
 * hidden there too, so that its lines leave the area as its kept records
 * leave the paused view. */
static VOID FilterHistHideNewcomers(VOID) {
    static ViewClient clients[VIEW_MAX_CLIENTS];
    if (filterHist.hiddenSet.empty())
        return;
    USHORT n = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    BOOL changed = FALSE;
    for (USHORT k = 0; k < n; k++)
        if (clients[k].used && !clients[k].hidden) {
            for (const FilterSender &s : filterHist.hiddenSet)
                if ((s.anyProcess || s.processId == clients[k].processId) && s.user == clients[k].userName) {
                    SetViewClientHidden(k, TRUE);
                    changed = TRUE;
                    break;
                }
        }
    if (changed)
        FilterUpdate(TRUE);
}

VOID FilterHistTick(VOID) {
    FilterHistHideNewcomers();
    if (!filterHist.started || !FilterOn())
        return;
    std::lock_guard<std::mutex> guard(filterHist.lock);
    if (filterHist.lookGeneration == 0 || filterHist.countAsked)
        return;
    filterHist.countAsked = TRUE; /* the records kept since */
    filterHist.wake.notify_one();
}

VOID FilterHistShutdown(VOID) {
    if (!filterHist.started)
        return;
    {
        std::lock_guard<std::mutex> guard(filterHist.lock);
        filterHist.stop = TRUE;
        filterHist.wake.notify_one();
    }
    filterHist.thread.join();
    filterHist.started = FALSE;
    HistHideFree(filterHist.look);
    filterHist.look = NULL;
}
