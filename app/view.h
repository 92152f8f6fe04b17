/*
 * The live view beside the message area: following and pausing it, the
 * status line under it, and the View menu's commands and keys.
 *
 * view.cpp owns the commands and keys, the layout of the client (message
 * area above, status line on the bottom row) and the ticker that refreshes
 * the status line a few times a second; statusline.cpp composes the line
 * from its segments.  The message area's items and its cap stay output/'s:
 * the view only asks the list box to hold or follow (LM_SETHOLD) and reads
 * what it shows (LM_QUERYVIEW).  Main thread only, except StatusLineShown,
 * which any thread may call.
 */
#ifndef QELM_APP_VIEW_H
#define QELM_APP_VIEW_H

#include <atomic>
#include <string>
#include <vector>

#include "app/pattern.h"
#include "output/output.h"
#include "platform/os2types.h"
#include "platform/winsys.h"

namespace qelm::kernel {
struct HistoryRecord;
}

#define STATUS_LINE_SIZE 256   /* the status line's text, the zero byte included */
#define RECORD_MATCH_RING 1024 /* records whose text filter answer is kept */
#define SEARCH_TEXT_SIZE PATTERN_TEXT_SIZE /* a search or filter text, the zero byte included */
#define VIEW_MATCH_BUDGET_MS 40 /* matching the main thread does in one go, at most (and one line) */
#define STATUS_SEGMENT_SIZE 96 /* one segment's text, the zero byte included */
#define VIEW_RATE_SAMPLES 16   /* ticks kept for the records-per-second rate */
#define VIEW_MESSAGE_MS 5000   /* how long a message stays in the status line */

/* The view's state, one record for the process, all zero at load. */
struct ViewStateRecord {
    /* Windows */
    HWND hwndStatus;                       /* the status line, a child of the client; 0 until ViewStart */

    /* Settings */
    std::atomic<BOOL> statusLineShown;     /* View > Status Line: on once ViewStart ran */

    /* The ticker */
    std::atomic<BOOL> tickPending;         /* a WM_TIMER for the status line is queued */
    ULONG tickSemaphore;                   /* RAM semaphore, kept set: the ticker's sleep */

    /* Records per second: RecordsFormatted and the clock at the last ticks */
    ULONG rateCount[VIEW_RATE_SAMPLES];    /* RecordsFormatted at the tick */
    ULONG rateMs[VIEW_RATE_SAMPLES];       /* monotonic milliseconds of the tick */
    USHORT rateNext;                       /* the slot the next tick fills */
    USHORT rateFilled;                     /* slots that hold a sample */

    CHAR statusText[STATUS_LINE_SIZE];     /* what the status line shows now */
    CHAR message[STATUS_SEGMENT_SIZE];     /* a word for the user ("not found"), or "" */
    ULONG messageMs;                       /* when it was set */

    /* Search */
    HWND hwndPrompt;                       /* the search prompt's entry field while open */
    BOOL promptFromOldest;                 /* opened with ?: the first search starts at the oldest */
    BOOL promptTime;                       /* opened with g: the prompt takes a time, not a search */
    TextPattern search;                    /* set: its matches are highlighted */
    ULONG searchGeneration;                /* counts the searches set: the highlights' cache key */
    ULONG matchSerial;                     /* 1 + the list item of the current match; 0 none */
    USHORT matchStart;                     /* where on its line the current match starts */
    ULONG hiliteSpentMs;                   /* spent drawing highlights since the last tick */
    BOOL hilitePending;                    /* a row went without its highlights: draw again */

    /* Filter (the senders hidden are output/'s ViewClient.hidden) */
    TextPattern filter;                    /* show only records with a line that matches */
    struct {
        ULONG record;                      /* the record this entry answers for */
        BOOL matches;                      /* one of its lines matches the filter */
    } recordMatch[RECORD_MATCH_RING];      /* by record % RECORD_MATCH_RING */
    struct {
        ULONG serial;                      /* 1 + the line this entry answers for; 0 none */
        BOOL matches;                      /* its text matches the filter */
    } lineMatch[LINE_META_RING];           /* lines looked at, by serial % LINE_META_RING */
    BOOL clientsHidden;                    /* some sender is hidden */
    USHORT levelShown;                     /* lowest level shown: 0 all, else 1 + the least severe LEVEL_* */
    ULONG hiddenLines;                     /* lines of the area the filter hides, at the last tick */

    /* Drawing */
    USHORT timestamps;                     /* VIEW_TIME_*: the column before each record */
    BOOL sentTime;                         /* View > Sender's Time: the clock shows each record's own time */
    BOOL colourByClient;                   /* each sender's lines in its own colour */
    BOOL programColoursOff;                /* View > Program Colours turned off: SGR shown as glyphs */
    BOOL levelColoursOff;                  /* View > Level Colours turned off */

    /* How ViewStart leaves the view; set before it runs (the benchmark) */
    BOOL startHidden;                      /* the status line starts hidden */
    BOOL startPaused;                      /* the message area starts paused */
};
extern ViewStateRecord ViewState;

/* ---- view.cpp ------------------------------------------------------------ */

#define VIEW_TICK_MS 250       /* the status line's refresh period */
#define VIEW_TIMER_ID 1        /* WM_TIMER id of the refresh */

/* After start-up made the message area: makes the status line, fits both
 * and starts the ticker.  Without this call the client holds the message
 * area alone, as before. */
VOID ViewStart(VOID);
/* Fits the message area (and the status line, when shown) to the client. */
VOID ViewFitClient(VOID);
/* A View command: TRUE when id is one (and it was carried out). */
BOOL ViewCommand(USHORT id);
/* A key that reached the client unhandled: TRUE when it was a view key. */
BOOL ViewKey(MPARAM mp1, MPARAM mp2);
/* The ticker's WM_TIMER: refreshes the status line. */
VOID ViewTick(VOID);
/* Whether the status line is on screen; any thread.  Other subsystems fall
 * back to a line in the message area when it is not. */
BOOL StatusLineShown(VOID);

/* End: the view follows the newest lines again. */
VOID ViewFollow(VOID);
/* WM_VSCROLL the message area passed on (the wheel, while the history is
 * kept). */
VOID ViewScroll(MPARAM mp2);
/* Says text in the status line for a few seconds (and at once). */
VOID ViewSay(PCSZ text);
/* Asks the message area to redraw through the view proc, its rows copied
 * anew when paused: after any change to what the view proc answers. */
VOID ViewRedraw(VOID);
/* The milliseconds of a monotonic clock. */
ULONG ViewNowMs(VOID);
/* The message area's lines at one moment, with their entries: what save,
 * copy, search and the filter read, so that they never mix lines that were
 * not in the area together. */
#define VIEW_LINES_MAX (MAX_LINES + 8)
#define VIEW_LINES_TEXT (VIEW_LINES_MAX * 1024)
struct ViewLines {
    LONG count;                            /* lines held */
    ULONG serial[VIEW_LINES_MAX];          /* each line's list item serial */
    ULONG offset[VIEW_LINES_MAX];          /* where its text begins in text */
    USHORT length[VIEW_LINES_MAX];         /* its bytes */
    BOOL known[VIEW_LINES_MAX];            /* meta holds its entry */
    LineMeta meta[VIEW_LINES_MAX];
    CHAR text[VIEW_LINES_TEXT];            /* the texts, one after the other */
};
/* Takes the area's lines into lines, in one send. */
VOID ViewTakeLines(ViewLines *lines);
/* Line i's text (length[i] bytes, no zero byte) and its entry or NULL. */
PCSZ ViewLineText(const ViewLines *lines, LONG i);
const LineMeta *ViewLineMeta(const ViewLines *lines, LONG i);
/* The index of the line with that serial, or -1. */
LONG ViewLineIndex(const ViewLines *lines, ULONG serial);

/* ---- filter.cpp ----------------------------------------------------------- */

/* Whether the view hides the line serial whose entry the caller has (m;
 * NULL when it has none).  Only answers found before are read: drawing
 * never matches a pattern here. */
BOOL FilterHidesLine(ULONG serial, const LineMeta *m);
/* A record's line (its entry known, record != 0): hidden by its sender
 * or by its record's answer to the text filter. */
BOOL FilterHidesRecordLine(const LineMeta *m);
/* At each tick and after a change: looks at the lines not yet looked at
 * (the newest first, for VIEW_MATCH_BUDGET_MS at most; the rest wait for
 * the next tick and stay hidden until then), counts the hidden ones, and
 * redraws when an answer changed. */
VOID FilterUpdate(BOOL changed);
/* The same over lines the caller took. */
VOID FilterLookAt(const ViewLines *lines, BOOL changed);
/* Sets the text filter (see PatternSet); resets what was looked at. */
BOOL FilterSetText(PCSZ text, CHAR *why, ULONG size);
/* Sets the lowest level shown from a level word ("warning"; "" shows all);
 * FALSE when the word names no level. */
BOOL FilterSetLowestLevel(PCSZ word);
/* The lowest level shown as its word, "" when all are. */
PCSZ FilterLowestLevelName(VOID);
/* View > Show All: every filter off. */
VOID FilterShowAll(VOID);
/* Whether any filter is on. */
BOOL FilterOn(VOID);
/* Dialog procedure of View > Filter... (template IDD_FILTER). */
MRESULT FilterDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
/* At each tick: an open Filter dialog says anew which senders are
 * connected, and lists the history's senders found since. */
VOID FilterDlgTick(VOID);

/* ---- filterhist.cpp ------------------------------------------------------ */

/* A hidden sender of the history: the records of that user name (cut as
 * the view cuts it) and process id, from that peer ("" local), or from any
 * peer (a sender of the live table, which tells no peers apart); or the
 * user hidden whole: every process of it, those to come too. */
struct FilterSender {
    std::string user;
    USHORT processId;
    std::string peer;
    BOOL anyPeer;
    BOOL anyProcess = FALSE; /* the user's every process (processId, peer none) */
};
/* One sender the history holds, as its scan found it. */
struct FilterHistSender {
    FilterSender key;                      /* anyPeer FALSE */
    ULONG nameHash;                        /* of the whole user name (HistNameHash) */
    ULONG records;                         /* its records seen */
    long long lastMs;                      /* its newest record's arrival */
    unsigned long long firstNumber;        /* its oldest record's number (the order found) */
    unsigned long long lastNumber;         /* its newest record's number */
};

/* The hidden senders beyond the live table (main thread): whether a
 * record of user, pid and peer is hidden, a copy of the set, and the set
 * anew (the Filter dialog's Ok, Show All). */
BOOL FilterSenderSetHides(const std::string &user, USHORT processId, const std::string &peer);
VOID FilterSenderSetCopy(std::vector<FilterSender> *out);
VOID FilterSenderSetTake(const std::vector<FilterSender> &set);
/* Whether a kept record of that sender is hidden by key (the same rule). */
BOOL FilterSenderMatches(const FilterSender &key, const std::string &user, USHORT processId, const std::string &peer);

/* The history's senders, found on a thread of its own: asks for a scan
 * (or its catch-up), then takes what it found into out (senders ever
 * found, at most FILTERHIST_SENDERS_MAX, the most recent kept).  *scanning
 * TRUE while it has not reached the newest record; *looked the records
 * looked at.  FALSE when no history is kept. */
#define FILTERHIST_SENDERS_MAX 4096
VOID FilterHistScanSenders(VOID);
BOOL FilterHistSenders(std::vector<FilterHistSender> *out, BOOL *scanning, unsigned long long *looked,
                       ULONG *generation);
/* After a change to what the filter hides: the count over the history
 * starts anew (or stops, with no filter on). */
VOID FilterHistLookChanged(VOID);
/* The count of the records the filter hides over the history: "12,345 of
 * 9,876,543 hidden" (", counting" after it while the count is not done);
 * FALSE when the history is not kept (the area's count holds). */
BOOL FilterHistHiddenText(CHAR *buf, ULONG size);
/* At each tick: the threads catch up with the records kept since. */
VOID FilterHistTick(VOID);
/* Before the exit: the thread ends. */
VOID FilterHistShutdown(VOID);
/* The record number this run's first record has, or above (0: none yet);
 * the Filter dialog tells this run's senders from earlier ones by it. */
unsigned long long FilterHistRunFirst(VOID);

/* ---- search.cpp ---------------------------------------------------------- */

#define SEARCH_TIME_LIMIT_MS 80 /* a search that takes longer stops and says so */

/* Opens the search prompt in the status line (/ from the newest, ? from
 * the oldest). */
VOID SearchOpenPrompt(BOOL fromOldest);
/* g: the same prompt for a time to jump to (HistViewGoTime). */
VOID SearchOpenTimePrompt(VOID);
/* A key while the prompt is open: Enter searches, Esc closes it.  TRUE
 * when the key was the prompt's. */
BOOL SearchPromptKey(USHORT fs, USHORT vk);
/* n (older = TRUE) and N: the next match from the current one. */
VOID SearchNext(BOOL older);
/* Esc: the search and its highlight go. */
BOOL SearchClear(VOID);
/* The row's highlights: the ranges of its text that match the search, the
 * current match marked.  Kept per line, and worked out for at most
 * VIEW_MATCH_BUDGET_MS between ticks; a row drawn past that goes without
 * until the next tick draws it again. */
VOID SearchHilites(PLISTROW row);
/* At each tick: the budget anew, and the rows that went without drawn. */
VOID SearchTick(VOID);

/* ---- viewrows.cpp -------------------------------------------------------- */

#define VIEW_TIME_OFF 0        /* no time column (at start) */
#define VIEW_TIME_CLOCK 1      /* HH:MM:SS.mmm, the wall clock of arrival */
#define VIEW_TIME_DELTA 2      /* +S.mmm since the previous record shown */
#define VIEW_TIME_MODES 3

/* The message area's view proc: whether a line shows, and its time column,
 * colour and highlights. */
VOID ViewRowProc(PLISTROW row);
/* The text of the time column of line serial whose entry is m (NULL: it has
 * none): blank where none, "" when off; into buf of size bytes. */
VOID ViewTimeColumn(ULONG serial, const LineMeta *m, CHAR *buf, ULONG size);
/* The time column as every row shows it (the area's lines, the history's
 * rows, Save View As), for the mode timestamps (VIEW_TIME_*) with sent as
 * View > Sender's Time: "" when off; blanks of the column's width when no
 * time stands on the row (first FALSE: not its record's first line); else
 * the clock of arrivalMs, or with sent of sentMs (LINE_NO_TIME: the
 * arrival, marked '~'), or the time since beforeMs. */
VOID ViewTimeText(USHORT timestamps, BOOL sent, BOOL first, long long arrivalMs, long long sentMs, long long beforeMs,
                  CHAR *buf, ULONG size);
/* A sender's colour, 0..15, the same for the same user name and process id
 * in every run. */
UCHAR ViewClientColour(const ViewClient *client);
/* E (errors = TRUE) and W: pauses the view with the next older record of
 * that level (errors and worse, or warnings) on its top row, or says there
 * is none. */
VOID ViewOlderLevel(BOOL errors);

/* ---- viewhist.cpp -------------------------------------------------------- */

#define HISTVIEW_ROW 0x80000000UL /* in a row's serial: a row of the history, not an area line */

/* The line where a run started at timeNs meets the one before it. */
VOID HistRunStartLine(long long timeNs, CHAR *buf, ULONG size);
/* n with commas between its thousands ("1,234,567"). */
VOID HistGrouped(unsigned long long n, CHAR *buf, ULONG size);
/* Whether the paused view shows the history now. */
BOOL HistViewOn(VOID);
/* A move of the paused view (VK_UP, VK_DOWN, VK_PAGEUP, VK_PAGEDOWN,
 * VK_HOME; page rows for the page keys) over the history, starting the
 * mode on the paused screen when it is not on; FALSE when the history has
 * no record to show. */
BOOL HistViewMove(USHORT vk, LONG page);
/* After a change to what the rows show (the filter, the time column, the
 * colours): the rows anew from the same top line. */
VOID HistViewRefresh(VOID);
/* At each tick: the ends of the history anew, the rows anew for a new
 * height, and the mode's end once the list box no longer shows its rows. */
VOID HistViewTick(VOID);
/* The view follows again: the mode ends. */
VOID HistViewEnd(VOID);
/* g's prompt: the paused view on the first record at the time text says
 * ("19:02", "19:02:11", "-10m", "2027-01-03 19:02"), or the status line
 * says why not. */
VOID HistViewGoTime(PCSZ text);
/* Clear: a paused view starts after the newest record kept now. */
VOID HistViewClear(VOID);
/* The view proc's part for a row of the history (TRUE when row is one). */
BOOL HistViewRow(PLISTROW row);
/* A line's level colour on its row (LEVEL_*), as the area's lines get it. */
VOID ViewLevelLook(USHORT level, PLISTROW row);
/* The status line's segment: where the paused view is in the history. */
BOOL HistViewStatus(CHAR *buf, ULONG size);
/* Before the exit: a search that runs stops, and the threads of the view
 * and the filter over the history end. */
VOID HistViewShutdown(VOID);
/* A thread's own copy of what the filter hides of kept records, made on
 * the main thread; HistHideHides on that one thread: TRUE when the record
 * shows no line. */
struct HistHide;
/* A whole user name's hash, as the live table keeps it (the colour's). */
ULONG HistNameHash(const std::string &s);
HistHide *HistHideTake(VOID);
BOOL HistHideHides(HistHide *hide, const qelm::kernel::HistoryRecord &r);
VOID HistHideFree(HistHide *hide);

/* Search over the history, on a thread of its own (while the history is
 * kept): the main thread starts it and carries on, the status line shows
 * its progress, and its end comes as WM_TIMER HISTSEARCH_TIMER_ID. */
#define HISTSEARCH_TIMER_ID 2
/* Whether the search goes over the history. */
BOOL HistSearchAvailable(VOID);
/* Whether a search runs now. */
BOOL HistSearchRunning(VOID);
/* / (from the paused screen's last row, or the newest record, toward
 * older ones) and ? (from the oldest, toward newer ones). */
VOID HistSearchFirst(BOOL fromOldest);
/* n (older) and N: the next match from the current one. */
VOID HistSearchNext(BOOL older);
/* Esc: a search that runs stops; FALSE when none runs. */
BOOL HistSearchStop(VOID);
/* E / W with the history kept: the next older record of errors (else of
 * warnings) above the top line, through every record kept, on the search's
 * thread; its record goes on the top row.  FALSE when the history cannot
 * be read (the area is looked at instead). */
BOOL HistViewOlderLevel(BOOL errors);
/* WM_TIMER HISTSEARCH_TIMER_ID: the search ended; the view goes to its
 * match, or the status line says there is none. */
VOID HistSearchDone(ULONG generation);
/* c: the current match's record (its lines joined by line feeds) into
 * buf; 0 when the current match is none of the history's. */
ULONG HistViewCopyMatch(CHAR *buf, ULONG size);
/* The status line's segment while a search runs. */
BOOL HistSearchStatus(CHAR *buf, ULONG size);

/* Save View As over the history: the lines the view would draw for every
 * record kept (or from the paused screen's top line) written to file on a
 * thread of its own; its progress in the status line (HistSaveStatus) and
 * its end as WM_TIMER HISTSAVE_TIMER_ID, where HistSaveDone hands the file
 * back to SaveViewFinished.  FALSE when the history cannot be read (the
 * file is left to the caller). */
#define HISTSAVE_TIMER_ID 3
BOOL HistSaveBegin(HFILE file, BOOL fromTop);
BOOL HistSaveRunning(VOID);
VOID HistSaveDone(VOID);
BOOL HistSaveStatus(CHAR *buf, ULONG size);
/* saveview.cpp: the save's end; rc NO_ERROR when every line is in file. */
VOID SaveViewFinished(HFILE file, USHORT rc, ULONG lines);

/* ---- saveview.cpp -------------------------------------------------------- */

/* Dialog procedure of View > Save View As... (template IDD_SAVEVIEW). */
MRESULT SaveViewDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
/* c: the current match's record, or the top line of a paused view, to the
 * terminal's clipboard. */
VOID ViewCopy(VOID);

/* ---- statusline.cpp ------------------------------------------------------ */

/*
 * A segment of the status line: writes its text (at most size - 1
 * characters and a zero byte) into buf and returns TRUE, or returns FALSE
 * when it has nothing to show.  Called on the main thread at each refresh,
 * never per record.  A subsystem adds its segment with one line in the
 * table of statusline.cpp.
 */
typedef BOOL (*STATUSPROVIDER)(CHAR *buf, ULONG size);

/* Composes the whole line from the segments into buf (size bytes). */
VOID StatusLineCompose(CHAR *buf, ULONG size);
/* Takes a sample of RecordsFormatted at msecs for the rate segment. */
VOID StatusLineSampleRate(ULONG msecs);

#endif
