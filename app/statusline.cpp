/*
 * The status line's text: one segment per provider of the table below,
 * joined by " | ".  Each provider reads what it shows when asked, at most a
 * few times a second (view.cpp's ticker); nothing here runs per record, and
 * the record path's only part in it is the RecordsFormatted counter.
 * Segments that report trouble come first, so that a narrow terminal cuts
 * the everyday ones and never those.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <string.h>

#include "output/output.h"
#include "platform/doscalls.h"
#include "platform/kernel/tcp_listener.h"
#include "platform/winsys.h"
#include "server/server.h"

#define STATUS_SEPARATOR " | "

/* FOLLOW, or PAUSED with the lines that came since and, when some of the
 * paused screen's lines have left the area since, how many. */
static BOOL StatusFollow(CHAR *buf, ULONG size) {
    LISTVIEW view = {FALSE, 0, 0};

    WinSendMsg(appState.hwndList, LM_QUERYVIEW, MPVOID, MPFROMP(&view));
    if (!view.held)
        snprintf(buf, size, "FOLLOW");
    else if (view.dropped == 0)
        snprintf(buf, size, "PAUSED +%lu new", (unsigned long)view.added);
    else
        snprintf(buf, size, "PAUSED +%lu new, %lu on screen dropped", (unsigned long)view.added,
                 (unsigned long)view.dropped);
    return TRUE;
}

/* Connections that have sent a record, as the Connected Users report counts
 * them. */
static BOOL StatusClients(CHAR *buf, ULONG size) {
    if (AppViewer())
        return FALSE; /* none of its own: Connected Users asks the logger */
    USHORT n = WalkConnectedUsers(NULL, NULL);
    snprintf(buf, size, "%u client%s", (unsigned)n, n == 1 ? "" : "s");
    return TRUE;
}

/* Records per second over the samples kept (about four seconds). */
static BOOL StatusRate(CHAR *buf, ULONG size) {
    ULONG rate = 0;

    if (ViewState.rateFilled >= 2) {
        USHORT newest = (USHORT)((ViewState.rateNext + VIEW_RATE_SAMPLES - 1) % VIEW_RATE_SAMPLES);
        USHORT oldest = (USHORT)((ViewState.rateNext + VIEW_RATE_SAMPLES - ViewState.rateFilled) %
                                 VIEW_RATE_SAMPLES);
        ULONG ms = ViewState.rateMs[newest] - ViewState.rateMs[oldest];
        ULONG count = ViewState.rateCount[newest] - ViewState.rateCount[oldest];
        if (ms > 0)
            rate = (ULONG)(((unsigned long long)count * 1000ULL + ms / 2) / ms);
    }
    snprintf(buf, size, "%lu rec/s", (unsigned long)rate);
    return TRUE;
}

static BOOL StatusFile(CHAR *buf, ULONG size) {
    CHAR name[LOG_FILE_NAME_SIZE];

    if (AppViewer())
        return FALSE; /* the log file is the logger's */
    if (!OutputSettings.logToFile.load(std::memory_order_relaxed)) {
        snprintf(buf, size, "file off");
        return TRUE;
    }
    QueryLogFileName(name);
    snprintf(buf, size, "file %s", name);
    return TRUE;
}

/* Shown only when lines do not reach the area: the screen would say
 * nothing else about it. */
static BOOL StatusScreen(CHAR *buf, ULONG size) {
    if (OutputSettings.screenScroll.load(std::memory_order_relaxed))
        return FALSE;
    snprintf(buf, size, "screen off");
    return TRUE;
}

/* FILTER and what it hides, while a filter is on: the records of the
 * history, or the area's lines when none is kept. */
static BOOL StatusFilter(CHAR *buf, ULONG size) {
    CHAR counted[STATUS_SEGMENT_SIZE];

    if (!FilterOn())
        return FALSE;
    if (FilterHistHiddenText(counted, sizeof counted)) {
        snprintf(buf, size, "FILTER: %s", counted);
        return TRUE;
    }
    snprintf(buf, size, "FILTER: %lu hidden", (unsigned long)ViewState.hiddenLines);
    return TRUE;
}

/* The search, while one is set. */
static BOOL StatusSearch(CHAR *buf, ULONG size) {
    if (!ViewState.search.on)
        return FALSE;
    snprintf(buf, size, "/%s", ViewState.search.text);
    return TRUE;
}

/* Trouble: the log file's writes fail (the box said so once). */
static BOOL StatusFileError(CHAR *buf, ULONG size) {
    USHORT rc = LogFileWriteFailing();

    if (rc == 0 || !OutputSettings.logToFile.load(std::memory_order_relaxed))
        return FALSE;
    snprintf(buf, size, "file: error %u writing", (unsigned)rc);
    return TRUE;
}

/* Trouble: peers the network listener turned away (not allowed, over a
 * cap, a failed TLS handshake). */
static BOOL StatusListenRefused(CHAR *buf, ULONG size) {
    qelm::kernel::TcpListenerCounts c = qelm::kernel::TcpListenerCounted();
    unsigned long long refused = (unsigned long long)c.notAllowed + c.overCap + c.tlsFailed;

    if (refused == 0)
        return FALSE;
    snprintf(buf, size, "listen: %llu refused", refused);
    return TRUE;
}

/* What the last command has to say ("not found"), for a few seconds. */
static BOOL StatusMessage(CHAR *buf, ULONG size) {
    if (ViewState.message[0] == '\0' || ViewNowMs() - ViewState.messageMs > VIEW_MESSAGE_MS)
        return FALSE;
    snprintf(buf, size, "%s", ViewState.message);
    return TRUE;
}

/* The segments, left to right: trouble first.  A subsystem adds its own
 * with one line. */
static const STATUSPROVIDER statusProviders[] = {
    ViewerStatusText,
    ForwardStatusText,
    StatusFileError,
    StatusListenRefused,
    StatusMessage,
    StatusFollow,
    StatusFilter,
    StatusSearch,
    HistSearchStatus,
    HistSaveStatus,
    HistViewStatus,
    StatusClients,
    StatusRate,
    StatusFile,
    StatusScreen,
    ListenStatusText,
    SyslogInStatusText,
};

VOID StatusLineCompose(CHAR *buf, ULONG size) {
    CHAR segment[STATUS_SEGMENT_SIZE];
    size_t used = 0;

    if (size == 0)
        return;
    buf[0] = '\0';
    if (ViewState.hwndPrompt != NULLHANDLE) {
        /* The prompt's entry field covers the rest of the line. */
        snprintf(buf, size, "%s", ViewState.promptTime ? "g" : ViewState.promptFromOldest ? "?" : "/");
        return;
    }
    for (STATUSPROVIDER provider : statusProviders) {
        segment[0] = '\0';
        if (!provider(segment, sizeof segment) || segment[0] == '\0')
            continue;
        int n = snprintf(buf + used, size - used, "%s%s", used ? STATUS_SEPARATOR : "", segment);
        if (n < 0 || (size_t)n >= size - used)
            break; /* full: the line ends with what fitted */
        used += (size_t)n;
    }
}

VOID StatusLineSampleRate(ULONG msecs) {
    ViewState.rateCount[ViewState.rateNext] = RecordsFormatted.load(std::memory_order_relaxed);
    ViewState.rateMs[ViewState.rateNext] = msecs;
    ViewState.rateNext = (USHORT)((ViewState.rateNext + 1) % VIEW_RATE_SAMPLES);
    if (ViewState.rateFilled < VIEW_RATE_SAMPLES)
        ViewState.rateFilled++;
}
