/*
 * The running logger's status, in both modes: the answers of its status
 * socket (platform: DosStatusServe), `qelm --status`, which asks it, and
 * what a copy started beside it says before it ends.
 *
 * A "status" request is answered with one line of fields, each
 * "name=value", separated by tabs (a value holds no tab or line feed):
 * pid, mode (service or window), clients, rate (records per second over
 * the last few seconds), file (the log file's name, or off), forward (the
 * URLs and their state, or off), listen (where the network listener
 * listens, or off), history (on, stopped or off) and syslog (the
 * --syslog URLs with the messages taken and refused, or off).  A
 * "users" request gets one line per connected user, the names of the
 * Connected Users report.  docs/wire.md has the protocol.
 *
 * Threads: the answers and the rate's samples run on the status thread;
 * the rate is handed to other threads through one atomic word.
 */
#include "app/app.h"

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "history/history.h"
#include "output/output.h"
#include "platform/doscalls.h"
#include "server/server.h"

#define STATUS_TICK_MS 500
#define STATUS_SAMPLES 9           /* 8 intervals of 500 ms: the rate over 4 s */
#define STATUS_LINE_SIZE 2048
#define STATUS_PART_SIZE 256       /* one field's own text */
#define STATUS_EXIT_NONE 3         /* --status: no logger runs */

/* The status thread's samples of RecordsFormatted. */
static struct {
    ULONG count[STATUS_SAMPLES];  /* RecordsFormatted at each tick */
    long long ms[STATUS_SAMPLES]; /* monotonic time of each tick */
    USHORT next;                  /* where the next sample goes */
    USHORT filled;                /* samples held, up to STATUS_SAMPLES */
} StatusSamples;

/* Records per second, for any thread (the service's STATUS= line). */
static std::atomic<ULONG> StatusRateNow;

static long long StatusNowMs(VOID) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static VOID StatusSample(VOID) {
    StatusSamples.count[StatusSamples.next] = RecordsFormatted.load(std::memory_order_relaxed);
    StatusSamples.ms[StatusSamples.next] = StatusNowMs();
    StatusSamples.next = (USHORT)((StatusSamples.next + 1) % STATUS_SAMPLES);
    if (StatusSamples.filled < STATUS_SAMPLES)
        StatusSamples.filled++;
    if (StatusSamples.filled < 2)
        return;
    USHORT newest = (USHORT)((StatusSamples.next + STATUS_SAMPLES - 1) % STATUS_SAMPLES);
    USHORT oldest = (USHORT)((StatusSamples.next + STATUS_SAMPLES - StatusSamples.filled) % STATUS_SAMPLES);
    long long ms = StatusSamples.ms[newest] - StatusSamples.ms[oldest];
    ULONG count = StatusSamples.count[newest] - StatusSamples.count[oldest];
    if (ms > 0)
        StatusRateNow.store((ULONG)(((unsigned long long)count * 1000ULL + (unsigned long long)ms / 2) /
                                    (unsigned long long)ms),
                            std::memory_order_relaxed);
}

ULONG AppStatusRate(VOID) {
    return StatusRateNow.load(std::memory_order_relaxed);
}

/* Tabs and line ends in a value (a file name may hold them) become spaces. */
static VOID StatusClean(CHAR *s) {
    for (; *s; s++)
        if (*s == '\t' || *s == '\n' || *s == '\r')
            *s = ' ';
}

/* One field each; the line is made from them in this order. */
typedef VOID (*STATUSFIELD)(CHAR *buf, ULONG size);

static VOID StatusPid(CHAR *buf, ULONG size) {
    snprintf(buf, size, "pid=%ld", (long)getpid());
}

static VOID StatusMode(CHAR *buf, ULONG size) {
    snprintf(buf, size, "mode=%s", appOptions.service ? "service" : "window");
}

static VOID StatusClients(CHAR *buf, ULONG size) {
    snprintf(buf, size, "clients=%u", (unsigned)WalkConnectedUsers(NULL, NULL));
}

static VOID StatusRate(CHAR *buf, ULONG size) {
    snprintf(buf, size, "rate=%lu", (unsigned long)AppStatusRate());
}

static VOID StatusFile(CHAR *buf, ULONG size) {
    CHAR name[LOG_FILE_NAME_SIZE];
    if (!OutputSettings.logToFile.load(std::memory_order_relaxed)) {
        snprintf(buf, size, "file=off");
        return;
    }
    QueryLogFileName(name);
    snprintf(buf, size, "file=%s", name);
}

static VOID StatusForward(CHAR *buf, ULONG size) {
    CHAR urls[512], state[STATUS_PART_SIZE];
    if (ForwardUrlList(urls, sizeof urls) == 0) {
        snprintf(buf, size, "forward=off");
        return;
    }
    if (!ForwardStatusText(state, sizeof state))
        snprintf(state, sizeof state, "up");
    snprintf(buf, size, "forward=%s (%s, %llu sent)", urls, state, ForwardSentCount());
}

static VOID StatusListen(CHAR *buf, ULONG size) {
    CHAR text[STATUS_PART_SIZE];
    if (!ListenStatusText(text, sizeof text))
        snprintf(text, sizeof text, "off");
    else if (strncmp(text, "listen ", 7) == 0)
        memmove(text, text + 7, strlen(text + 7) + 1);
    snprintf(buf, size, "listen=%s", text);
}

static VOID StatusHistory(CHAR *buf, ULONG size) {
    CHAR text[STATUS_PART_SIZE];
    HistoryStatusText(text, sizeof text);
    snprintf(buf, size, "history=%s", text);
}

static VOID StatusSyslog(CHAR *buf, ULONG size) {
    CHAR text[STATUS_LINE_SIZE / 2];
    if (!SyslogInDescribe(text, sizeof text))
        snprintf(text, sizeof text, "off");
    snprintf(buf, size, "syslog=%s", text);
}

static const STATUSFIELD statusFields[] = {
    StatusPid,    StatusMode,   StatusClients, StatusRate,   StatusFile,
    StatusForward, StatusListen, StatusHistory, StatusSyslog,
};

/* The connected users' names for a "users" request, one a line. */
struct StatusUsers {
    CHAR *buf;
    ULONG size;
    ULONG used;
};

static BOOL StatusAddUser(PCSZ userName, PVOID context) {
    StatusUsers *u = (StatusUsers *)context;
    if (u->used + strlen(userName) + 2 > u->size)
        return FALSE;
    CHAR *at = u->buf + u->used;
    snprintf(at, u->size - u->used, "%s\n", userName);
    for (CHAR *c = at; *c != '\n'; c++)
        if (*c == '\r')
            *c = ' ';
    u->used += (ULONG)strlen(at);
    return TRUE;
}

/* The status thread's procedure (DosStatusServe). */
static VOID StatusAnswer(PCSZ request, CHAR *answer, ULONG size) {
    if (request == NULL) {
        StatusSample();
        return;
    }
    answer[0] = '\0';
    if (strcmp(request, "status") == 0) {
        CHAR field[STATUS_LINE_SIZE];
        ULONG used = 0;
        for (STATUSFIELD f : statusFields) {
            f(field, sizeof field);
            StatusClean(field);
            int n = snprintf(answer + used, size - used, "%s%s", used ? "\t" : "", field);
            if (n < 0 || (ULONG)n >= size - used)
                break;
            used += (ULONG)n;
        }
        snprintf(answer + used, size - used, "\n");
    } else if (strcmp(request, "users") == 0) {
        StatusUsers u = {answer, size, 0};
        WalkConnectedUsers(StatusAddUser, &u);
    } else {
        snprintf(answer, size, "error=unknown request\n");
    }
}

VOID AppStatusStart(VOID) {
    CHAR why[300];
    if (DosStatusServe(StatusAnswer, STATUS_TICK_MS, why, sizeof why) != NO_ERROR) {
        CHAR line[400];
        snprintf(line, sizeof line, "qelm: --status cannot reach this logger: %s", why);
        SayLine(SAY_WARNING, line);
    }
}

/* ---- Asking the running logger ------------------------------------------ */

/* The value of field name in a status line, into value; FALSE without it. */
BOOL AppStatusField(PCSZ line, PCSZ name, CHAR *value, size_t size) {
    size_t len = strlen(name);
    for (PCSZ p = line; p != NULL && *p; p = strchr(p, '\t') ? strchr(p, '\t') + 1 : NULL) {
        if (strncmp(p, name, len) != 0 || p[len] != '=')
            continue;
        PCSZ v = p + len + 1;
        size_t n = strcspn(v, "\t\n");
        if (n >= size)
            n = size - 1;
        memcpy(value, v, n);
        value[n] = '\0';
        return TRUE;
    }
    return FALSE;
}

BOOL AppAskStatus(CHAR *line, size_t size) {
    return DosStatusAsk("status", line, (ULONG)size) == NO_ERROR ? TRUE : FALSE;
}

VOID AppStatusCommand(VOID) {
    CHAR line[STATUS_LINE_SIZE];
    static const struct {
        PCSZ name;   /* field */
        PCSZ format; /* how --status says it */
    } parts[] = {
        {"pid", "pid %s"},        {"mode", "%s"},         {"clients", "%s clients"},
        {"rate", "%s records/s"}, {"file", "file %s"},    {"forward", "forwarding %s"},
        {"listen", "listener %s"}, {"history", "history %s"},  {"syslog", "syslog %s"},
    };

    if (!AppAskStatus(line, sizeof line)) {
        printf("qelm: no logger runs\n");
        fflush(stdout);
        DosExit(EXIT_PROCESS, STATUS_EXIT_NONE);
    }
    printf("qelm:");
    BOOL first = TRUE;
    for (const auto &p : parts) {
        CHAR value[STATUS_LINE_SIZE];
        if (!AppStatusField(line, p.name, value, sizeof value))
            continue;
        printf(first ? " " : ", ");
        printf(p.format, value);
        first = FALSE;
    }
    printf("\n");
    fflush(stdout);
    DosExit(EXIT_PROCESS, 0);
    abort(); /* DosExit(EXIT_PROCESS) does not return */
}

/* The listener found another logger: a service says which one runs (its
 * own stderr, one line); a windowed copy beside a service says so once the
 * terminal is handed back; beside another window, nothing, as ever. */
static VOID StatusOtherLogger(VOID) {
    CHAR status[STATUS_LINE_SIZE], pid[32] = "", mode[32] = "";
    CHAR line[200];
    BOOL known = AppAskStatus(status, sizeof status) && AppStatusField(status, "pid", pid, sizeof pid) &&
                 AppStatusField(status, "mode", mode, sizeof mode);

    if (appOptions.service) {
        if (known)
            snprintf(line, sizeof line, "qelm: a logger runs already here (pid %s, %s); this one ends", pid, mode);
        else
            snprintf(line, sizeof line, "qelm: a logger runs already here; this one ends");
        SayLine(SAY_INFO, line);
    } else if (known && strcmp(mode, "service") == 0) {
        snprintf(line, sizeof line, "qelm: the logger runs as a service (pid %s); qelm --view watches it", pid);
        DosNotice(line);
    }
}

VOID AppStatusHooks(VOID) {
    ServerState.otherLoggerHook = StatusOtherLogger;
}
