/*
 * The logger as a service (--service): the same pipe server, log file,
 * forwarding and network listener as the windowed logger, with no window
 * system and no terminal.  The main thread waits for signals instead of
 * window messages: SIGTERM and SIGINT end the run in the windowed
 * logger's order, SIGHUP reopens the log file by its name (log rotation).
 * It tells the service manager how it is (DosServiceNotify: READY=1 once
 * the first pipe instance serves, STATUS= every second, WATCHDOG=1 when
 * asked for, STOPPING=1) and says its own lines on stderr, one write each,
 * with a level prefix ("<3>", "<4>", "<6>") when stderr is the journal.
 *
 * The signals are blocked before any thread starts, so every thread
 * inherits the mask and only the main thread's wait takes them.
 */
#include "app/app.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "output/output.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "server/server.h"

#define SERVICE_TICK_MS 1000 /* STATUS= at most this often; the watchdog's half if shorter */
#define SERVICE_LINE_SIZE 1024

/* The service's state, one record for the process. */
static struct {
    BOOL journal;        /* stderr is the journal's stream: lines carry "<N>" */
    std::mutex sayLock;  /* one line at a time on stderr */
    sigset_t signals;    /* SIGTERM, SIGINT, SIGHUP: blocked, taken by the wait */
    std::atomic<BOOL> serving; /* READY=1 was sent (listener thread); STATUS= may follow */
    CHAR lastStatus[200]; /* the STATUS= text last sent; main thread only */
} ServiceState;

/* JOURNAL_STREAM names stderr's device and inode when the journal is its
 * other end; a stderr redirected since is not the journal. */
static BOOL ServiceStderrIsJournal(VOID) {
    const CHAR *js = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (js == NULL || sscanf(js, "%llu:%llu", &dev, &ino) != 2 || fstat(STDERR_FILENO, &st) != 0)
        return FALSE;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}

/* Lines of other parts that come with their words only (forwarding's say
 * their level): the level is read from them (the first entry whose words
 * the line holds). */
static USHORT ServiceGuessLevel(PCSZ line) {
    static const struct {
        PCSZ words;
        USHORT level;
    } guesses[] = {
        {"made again", SAY_INFO}, {"Error ", SAY_ERROR}, {"cannot", SAY_ERROR},
    };
    for (const auto &g : guesses)
        if (strstr(line, g.words) != NULL)
            return g.level;
    return SAY_WARNING;
}

/* OutputWindows.sayLine: one line on stderr, "qelm: " before it when the
 * line does not begin so, line ends inside it made spaces. */
static VOID ServiceSay(USHORT level, PCSZ line) {
    CHAR text[SERVICE_LINE_SIZE];
    int n;

    if (level == SAY_GUESS)
        level = ServiceGuessLevel(line);
    const CHAR *prefix = strncmp(line, "qelm: ", 6) == 0 ? "" : "qelm: ";
    if (ServiceState.journal)
        n = snprintf(text, sizeof text - 1, "<%u>%s%s", (unsigned)level, prefix, line);
    else
        n = snprintf(text, sizeof text - 1, "%s%s", prefix, line);
    if (n < 0)
        return;
    if ((size_t)n > sizeof text - 2)
        n = (int)sizeof text - 2;
    for (int i = 0; i < n; i++)
        if (text[i] == '\n' || text[i] == '\r')
            text[i] = ' ';
    text[n++] = '\n';
    std::lock_guard<std::mutex> guard(ServiceState.sayLock);
    for (const CHAR *p = text; n > 0;) {
        ssize_t w = write(STDERR_FILENO, p, (size_t)n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; /* a stderr that is gone takes nothing: serving goes on */
        p += w;
        n -= (int)w;
    }
}

/* "STATUS=..." when it changed since the last one sent. */
static VOID ServiceSendStatus(VOID) {
    CHAR state[200];
    USHORT clients = WalkConnectedUsers(NULL, NULL);
    ULONG rate = AppStatusRate();
    snprintf(state, sizeof state, "STATUS=%u client%s, %lu records/s", (unsigned)clients, clients == 1 ? "" : "s",
             (unsigned long)rate);
    if (strcmp(state, ServiceState.lastStatus) == 0)
        return;
    snprintf(ServiceState.lastStatus, sizeof ServiceState.lastStatus, "%s", state);
    DosServiceNotify(state);
}

/* ServerState.servingHook, on the listener thread: the first pipe instance
 * is there, so clients are served from now on. */
static VOID ServiceServing(VOID) {
    CHAR line[SERVICE_LINE_SIZE + 600], listen[200], file[LOG_FILE_NAME_SIZE], urls[512];

    AppStatusStart();
    if (!ListenStatusText(listen, sizeof listen))
        snprintf(listen, sizeof listen, "no network listener");
    if (OutputSettings.logToFile.load(std::memory_order_relaxed))
        QueryLogFileName(file);
    else
        snprintf(file, sizeof file, "off");
    ULONG n = ForwardUrlList(urls, sizeof urls);
    snprintf(line, sizeof line, "qelm: serving as pid %ld; %s; log file %s; forwarding %s", (long)getpid(), listen,
             file, n ? urls : "off");
    SayLine(SAY_INFO, line);
    DosServiceNotify("READY=1");
    ServiceState.serving.store(TRUE);
}

/* A file descriptor 0, 1 or 2 that is not open would be taken by the
 * first socket or file, and the lines for stderr would go there. */
static VOID ServiceStandardHandles(VOID) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

VOID AppServiceBegin(VOID) {
    ServiceStandardHandles();
    sigemptyset(&ServiceState.signals);
    sigaddset(&ServiceState.signals, SIGTERM);
    sigaddset(&ServiceState.signals, SIGINT);
    sigaddset(&ServiceState.signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ServiceState.signals, NULL);
    signal(SIGPIPE, SIG_IGN); /* a stderr pipe whose reader left must not end the service */
    ServiceState.journal = ServiceStderrIsJournal();
    WinNoDisplay();
    OutputWindows.hwndList = NULLHANDLE;
    OutputWindows.hwndFrame = NULLHANDLE;
    OutputWindows.statusLineShown = NULL;
    OutputWindows.sayLine = ServiceSay;
    OutputSettings.screenScroll = 0; /* no message area: records go to the file, forwarding, the status */
}

/* SIGHUP: the log file again by its name. */
static VOID ServiceReopen(VOID) {
    CHAR name[LOG_FILE_NAME_SIZE], line[LOG_FILE_NAME_SIZE + 80];
    if (ReopenLogFile() != 0)
        return; /* the failure was said */
    if (!OutputSettings.logToFile.load(std::memory_order_relaxed))
        return;
    QueryLogFileName(name);
    snprintf(line, sizeof line, "qelm: SIGHUP: the log file %s is opened again", name);
    SayLine(SAY_INFO, line);
}

VOID AppServiceRun(VOID) {
    ULONG watchdogMs = DosServiceWatchdogMs();
    ULONG tickMs = SERVICE_TICK_MS;
    if (watchdogMs != 0 && watchdogMs / 2 < tickMs)
        tickMs = watchdogMs / 2 ? watchdogMs / 2 : 1;
    int signo = 0;

    AppStartServing(ServiceServing);
    for (;;) {
        struct timespec wait = {(time_t)(tickMs / 1000), (long)(tickMs % 1000) * 1000000L};
        signo = sigtimedwait(&ServiceState.signals, NULL, &wait);
        if (signo == SIGTERM || signo == SIGINT)
            break;
        if (signo == SIGHUP)
            ServiceReopen();
        if (watchdogMs != 0)
            DosServiceNotify("WATCHDOG=1");
        if (ServiceState.serving.load())
            ServiceSendStatus();
    }

    CHAR line[80];
    DosServiceNotify("STOPPING=1");
    snprintf(line, sizeof line, "qelm: %s: stopping", signo == SIGINT ? "SIGINT" : "SIGTERM");
    SayLine(SAY_INFO, line);
    CloseLogFileAtExit();
    AppStopServing();
    SayLine(SAY_INFO, "qelm: stopped");
    DosExit(EXIT_PROCESS, 0);
    abort();
}
