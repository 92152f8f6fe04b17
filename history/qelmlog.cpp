/*
 * qelm-log: prints the history's records (oldest first) and exits, or with
 * -f goes on printing new ones until interrupted.  It only reads the
 * segment files, through the same cursor as every other reader, so it works
 * with or without a logger running and never holds one up.
 *
 * Exit status: 0 done (also when nothing matched); 1 no history, or it
 * cannot be read (one line says why); 2 a command line it refuses.  A
 * reader that goes away (| head, a pager quit) ends it quietly.
 */
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "history/histtime.h"
#include "history/logmatch.h"
#include "history/logprint.h"
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_writer.h"

#ifndef QELM_VERSION
#define QELM_VERSION "unknown"
#endif

#define LOG_USAGE "usage: qelm-log [OPTION]..."
#define LOG_FOLLOW_POLL_MS 10 /* how often -f looks for new records */

using qelm::kernel::HistoryCursor;
using qelm::kernel::HistoryRecord;

/* What the command line asked for. */
struct LogRequest {
    long lines;                  /* -n: the last so many, -1: all */
    BOOL follow;                 /* -f */
    BOOL noPager;                /* --no-pager */
    BOOL haveRun;                /* --run given */
    long run;                    /* 0 this run, -1 the one before; N > 0 the Nth from the oldest */
    std::string dir;             /* -D, else the state directory's */
    LogSelection select;         /* what a record must be to be printed */
    LogOutput output;            /* how it is printed */
};

static volatile sig_atomic_t LogInterrupted;

static VOID LogOnSignal(int)
{
    LogInterrupted = 1;
}

static VOID LogHelp(VOID)
{
    fputs(LOG_USAGE "\n"
          "Prints the records the logger kept in its history, oldest first.\n"
          "\n"
          "  -n, --lines N        only the last N records (with -f: first)\n"
          "      --since TIME     records that arrived at TIME or later\n"
          "      --until TIME     records that arrived before TIME\n"
          "                       (19:02, 19:02:11, 2027-01-03 19:02, -10m, today, yesterday)\n"
          "      --run N          one run of the logger: 0 the last, -1 the one before, 1 the oldest\n"
          "  -u, --user NAME      records of this user (repeatable)\n"
          "      --pid N          records of this process id\n"
          "      --level LEVEL    records of this level or worse (emerg ... debug)\n"
          "  -g, --grep TEXT      records whose text holds TEXT (ASCII case ignored),\n"
          "                       or, as re:PATTERN, matches a regular expression (RE2)\n"
          "  -f, --follow         go on printing new records until interrupted\n"
          "  -o, --output FORMAT  short (default), raw, json or syslog\n"
          "      --time WHICH     short's and syslog's time: arrival (default), or sent,\n"
          "                       the record's own (a syslog stamp; ~ marks an arrival)\n"
          "      --all-lines      a record's inner line ends start new lines (not shown as \xe2\x8f\x8e)\n"
          "      --no-pager       never page (the default when not on a terminal)\n"
          "  -D, --directory DIR  read the history in DIR\n"
          "  -h, --help           show this text and exit\n"
          "      --version        show the version and exit\n"
          "\n"
          "Exit status: 0 done (also when nothing matched); 1 no history, or it cannot\n"
          "be read; 2 a command line that cannot be used.\n",
          stdout);
}

static int LogRefuse(const std::string &why)
{
    fprintf(stderr, "qelm-log: %s (" LOG_USAGE ", see qelm-log --help)\n", why.c_str());
    return 2;
}

static BOOL LogNumber(const char *text, long *out)
{
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return FALSE;
    *out = n;
    return TRUE;
}

enum { OPT_SINCE = 256, OPT_UNTIL, OPT_RUN, OPT_PID, OPT_LEVEL, OPT_ALL_LINES, OPT_NO_PAGER, OPT_VERSION, OPT_TIME };

/* Reads argv into req; returns -1 to go on, else the exit status. */
static int LogReadCommandLine(int argc, char **argv, LogRequest *req)
{
    static const struct option longs[] = {
        {"lines", required_argument, NULL, 'n'},   {"since", required_argument, NULL, OPT_SINCE},
        {"until", required_argument, NULL, OPT_UNTIL}, {"run", required_argument, NULL, OPT_RUN},
        {"user", required_argument, NULL, 'u'},    {"pid", required_argument, NULL, OPT_PID},
        {"level", required_argument, NULL, OPT_LEVEL}, {"grep", required_argument, NULL, 'g'},
        {"follow", no_argument, NULL, 'f'},        {"output", required_argument, NULL, 'o'},
        {"all-lines", no_argument, NULL, OPT_ALL_LINES}, {"no-pager", no_argument, NULL, OPT_NO_PAGER},
        {"directory", required_argument, NULL, 'D'}, {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, OPT_VERSION}, {"time", required_argument, NULL, OPT_TIME},
        {NULL, 0, NULL, 0},
    };
    int64_t now = qelm::kernel::HistoryNowNs();
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":n:u:g:fo:D:h", longs, NULL)) != -1) {
        std::string why;
        switch (c) {
        case 'n':
            if (!LogNumber(optarg, &req->lines) || req->lines < 0)
                return LogRefuse("-n needs a count, not '" + std::string(optarg) + "'");
            break;
        case OPT_SINCE:
        case OPT_UNTIL: {
            int64_t at;
            if (!HistoryParseTime(optarg, now, &at))
                return LogRefuse(std::string(c == OPT_SINCE ? "--since" : "--until") + ": not a time: '" + optarg +
                                 "'");
            (c == OPT_SINCE ? req->select.since : req->select.until) = at;
            break;
        }
        case OPT_RUN:
            if (!LogNumber(optarg, &req->run))
                return LogRefuse("--run needs a number such as 0 or -1, not '" + std::string(optarg) + "'");
            req->haveRun = TRUE;
            break;
        case 'u':
            req->select.users.push_back(optarg);
            break;
        case OPT_PID: {
            long pid;
            if (!LogNumber(optarg, &pid) || pid < 0)
                return LogRefuse("--pid needs a process id, not '" + std::string(optarg) + "'");
            req->select.pid = pid;
            break;
        }
        case OPT_LEVEL:
            if ((req->select.level = LogLevelByName(optarg)) == 0)
                return LogRefuse("--level needs emerg, alert, crit, err, warning, notice, info or debug, not '" +
                                 std::string(optarg) + "'");
            break;
        case 'g':
            if (!LogPatternSet(&req->select.pattern, optarg, why))
                return LogRefuse("-g: " + why);
            break;
        case 'f':
            req->follow = TRUE;
            break;
        case 'o':
            if (!LogOutputByName(optarg, &req->output.format))
                return LogRefuse("-o needs short, raw, json or syslog, not '" + std::string(optarg) + "'");
            break;
        case OPT_TIME:
            if (strcmp(optarg, "arrival") != 0 && strcmp(optarg, "sent") != 0)
                return LogRefuse("--time needs arrival or sent, not '" + std::string(optarg) + "'");
            req->output.sentTime = strcmp(optarg, "sent") == 0;
            break;
        case OPT_ALL_LINES:
            req->output.allLines = TRUE;
            break;
        case OPT_NO_PAGER:
            req->noPager = TRUE;
            break;
        case 'D':
            req->dir = optarg;
            break;
        case 'h':
            LogHelp();
            return 0;
        case OPT_VERSION:
            printf("qelm-log (Qelm Logger) %s\n", QELM_VERSION);
            return 0;
        case ':':
            return LogRefuse(std::string("option ") + argv[optind - 1] + " needs a value");
        default:
            return LogRefuse(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return LogRefuse(std::string("unexpected argument '") + argv[optind] + "'");
    return -1;
}

/* Seeks c to where the printing starts: the run's first record, the first
 * at --since, or the oldest; then, with -n, back over the last N that
 * match.  FALSE when nothing is there. */
static BOOL LogSeekStart(HistoryCursor *c, LogRequest *req)
{
    BOOL on;
    if (req->haveRun) {
        std::vector<uint64_t> runs = c->Runs();
        long count = (long)runs.size();
        long index = req->run > 0 ? req->run - 1 : count - 1 + req->run;
        if (index < 0 || index >= count)
            return FALSE;
        req->select.runFirst = runs[(size_t)index];
        on = c->SeekNumber(req->select.runFirst);
        if (on && req->select.since > 0 && c->Record().timeNs < req->select.since)
            on = c->SeekTime(req->select.since);
    } else if (req->select.since > 0) {
        on = c->SeekTime(req->select.since);
    } else {
        on = c->SeekOldest();
    }
    if (!on || req->lines < 0)
        return on;

    /* The last N: from the end of the selection back, N matches. */
    if (req->lines == 0)
        return FALSE;
    uint64_t startNumber = c->Record().number;
    if (req->select.until > 0) {
        if (!c->SeekTime(req->select.until))
            on = c->SeekNewest();
        else
            on = c->Prev();
    } else {
        on = c->SeekNewest();
    }
    long found = 0;
    uint64_t first = 0;
    while (on && c->Record().number >= startNumber) {
        if (LogSelected(&req->select, c->RunFirst(), c->Record())) {
            first = c->Record().number;
            if (++found == req->lines)
                break;
        }
        on = c->Prev();
    }
    return found > 0 && c->SeekNumber(first);
}

int main(int argc, char **argv)
{
    LogRequest req;
    req.lines = -1;
    req.follow = FALSE;
    req.noPager = FALSE;
    req.haveRun = FALSE;
    req.run = 0;
    int status = LogReadCommandLine(argc, argv, &req);
    if (status >= 0)
        return status;

    if (req.dir.empty() && !qelm::kernel::HistoryDirName(req.dir)) {
        fputs("qelm-log: no history: neither XDG_STATE_HOME nor HOME names a directory\n", stderr);
        return 1;
    }
    HistoryCursor c;
    std::string why;
    if (!c.Open(req.dir, why)) {
        fprintf(stderr, "qelm-log: no history: %s\n", why.c_str());
        return 1;
    }

    signal(SIGINT, LogOnSignal);
    signal(SIGTERM, LogOnSignal);
    signal(SIGPIPE, SIG_IGN); /* a reader gone is a failed write, which ends the printing */
    if (!LogOutputOpen(&req.output, !req.noPager && !req.follow)) {
        fputs("qelm-log: cannot start the pager\n", stderr);
        return 1;
    }

    BOOL on = LogSeekStart(&c, &req);
    BOOL ok = TRUE;
    qelm::kernel::HistoryFinder find;
    BOOL skip = LogPatternFinder(&req.select.pattern, &find);
    for (; on && ok && !LogInterrupted; on = skip ? c.NextCandidate(find, &req.select.pattern) : c.Next()) {
        const HistoryRecord &r = c.Record();
        if (req.select.until > 0 && r.timeNs >= req.select.until)
            break;
        if (req.haveRun && c.RunFirst() != req.select.runFirst)
            break;
        if (LogSelected(&req.select, c.RunFirst(), r))
            ok = LogPrint(&req.output, r);
    }

    if (req.follow && ok && !LogInterrupted) {
        /* From where the printing stopped, what arrives from now on; with
         * -n 0, only that. */
        ok = LogFlush(&req.output);
        if (!c.Valid() && req.lines == 0)
            c.SeekNewest();
        while (ok && !LogInterrupted) {
            BOOL got = FALSE;
            if (!c.Valid()) {
                got = c.SeekOldest();
                if (got && LogSelected(&req.select, c.RunFirst(), c.Record()))
                    ok = LogPrint(&req.output, c.Record());
            }
            while (ok && c.Valid() && c.Next()) {
                got = TRUE;
                if (LogSelected(&req.select, c.RunFirst(), c.Record()))
                    ok = LogPrint(&req.output, c.Record());
            }
            if (got)
                ok = ok && LogFlush(&req.output);
            else
                poll(NULL, 0, LOG_FOLLOW_POLL_MS);
        }
    }
    ok = LogOutputClose(&req.output) && ok;
    if (c.Damaged() != 0)
        fprintf(stderr, "qelm-log: %llu damaged record%s skipped\n", (unsigned long long)c.Damaged(),
                c.Damaged() == 1 ? "" : "s");
    (void)ok; /* a reader that went away is a quiet end */
    return 0;
}
