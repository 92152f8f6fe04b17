/*
 * The logger's command line: one table of options, read before anything
 * else starts.  An option is `--name`, `--name=value` or `--name value`,
 * or its one-letter form `-x` (`-x value`); `--` ends the options.  Every
 * other argument is plain: the first plain one names the log file
 * (startup.cpp takes it from there), the rest are ignored as before.  An
 * unknown argument that begins with `--` is refused rather than taken for
 * a file name.  A new option is one entry in appOptionTable and, where it
 * keeps a value, one field of AppOptions.
 */
#include "app/app.h"
#include "history/history.h"
#include "output/output.h"
#include "server/server.h"

#include <stdio.h>
#include <string.h>

#ifndef QELM_VERSION
#define QELM_VERSION "unknown"
#endif

struct AppOptions appOptions;

/* ---- What each option does ---------------------------------------------- */

static BOOL AppOptHelp(struct AppOptions *opts, const CHAR *, CHAR *, size_t) {
    opts->answer = APP_ANSWER_HELP;
    return TRUE;
}

static BOOL AppOptVersion(struct AppOptions *opts, const CHAR *, CHAR *, size_t) {
    opts->answer = APP_ANSWER_VERSION;
    return TRUE;
}

static BOOL AppOptMaximized(struct AppOptions *opts, const CHAR *, CHAR *, size_t) {
    opts->maximized = TRUE;
    return TRUE;
}

/* Forwarding keeps its URLs itself (output/forward.cpp). */
static BOOL AppOptForward(struct AppOptions *, const CHAR *value, CHAR *why, size_t whySize) {
    CHAR err[480];
    if (ForwardAddUrl(value, err, sizeof err))
        return TRUE;
    snprintf(why, whySize, "qelm: %s", err);
    return FALSE;
}

/* The syslog input keeps its URLs itself (server/syslogin.cpp). */
static BOOL AppOptSyslog(struct AppOptions *, const CHAR *value, CHAR *why, size_t whySize) {
    CHAR err[480];
    if (SyslogInAddUrl(value, err, sizeof err))
        return TRUE;
    snprintf(why, whySize, "qelm: %s", err);
    return FALSE;
}

/* The history keeps its bound itself (history/history.cpp). */
static BOOL AppOptHistory(struct AppOptions *, const CHAR *value, CHAR *why, size_t whySize) {
    return HistorySetSize(value, why, (ULONG)whySize);
}

static BOOL AppOptLog(struct AppOptions *opts, const CHAR *value, CHAR *why, size_t whySize) {
    if (value[0] == '\0' || strlen(value) > LOG_FILE_NAME_SIZE - 1) {
        snprintf(why, whySize, "qelm: the --log file name must have 1 to %d characters", LOG_FILE_NAME_SIZE - 1);
        return FALSE;
    }
    opts->logFile = value;
    return TRUE;
}

/* A flag of AppOptions, switched on. */
template <BOOL AppOptions::*flag> static BOOL AppOptFlag(struct AppOptions *opts, const CHAR *, CHAR *, size_t) {
    opts->*flag = TRUE;
    return TRUE;
}

/* The table: the usage text is made from it, in this order. */
static const struct AppOptionDef appOptionTable[] = {
    {"help", 'h', NULL, AppOptHelp, "show this help and exit"},
    {"version", 0, NULL, AppOptVersion, "show the version and exit"},
    {"maximized", 'm', NULL, AppOptMaximized, "start with the window maximized, whatever was saved"},
    {"forward", 0, "URL", AppOptForward, "also send every record to a syslog receiver: tcp://, tls://, relp:// or udp://HOST:PORT"},
    {"syslog", 0, "URL", AppOptSyslog, "also take syslog messages: udp://, tcp://, tls://[ADDR:]PORT or unix:PATH"},
    {"log", 0, "FILE", AppOptLog, "write the records to FILE from the start, after its content"},
    {"truncate", 0, NULL, AppOptFlag<&AppOptions::truncate>, "with --log: start the file anew"},
    {"id-logging", 0, NULL, AppOptFlag<&AppOptions::idLogging>, "an identity line before each record"},
    {"no-screen", 0, NULL, AppOptFlag<&AppOptions::noScreen>, "do not show the records in the message area"},
    {"service", 0, NULL, AppOptFlag<&AppOptions::service>, "run with no window or terminal, until SIGTERM (SIGHUP reopens the log)"},
    {"status", 0, NULL, AppOptFlag<&AppOptions::status>, "describe the running logger in one line and exit (3: none runs)"},
    {"view", 0, NULL, AppOptFlag<&AppOptions::view>, "watch the running logger, or the past runs, through its history"},
    {"history", 0, "SIZE", AppOptHistory, "keep at most SIZE of history on disk (default 1G; 0: none)"},
};

#define APP_OPTION_COUNT (sizeof appOptionTable / sizeof appOptionTable[0])

/* ---- Reading the command line ------------------------------------------- */

/* The entry of table whose long name is the len bytes at name, or NULL. */
static const struct AppOptionDef *AppFindLong(const struct AppOptionDef *table, size_t count, const CHAR *name,
                                              size_t len) {
    for (size_t i = 0; i < count; i++)
        if (strlen(table[i].name) == len && memcmp(table[i].name, name, len) == 0)
            return &table[i];
    return NULL;
}

static const struct AppOptionDef *AppFindLetter(const struct AppOptionDef *table, size_t count, CHAR letter) {
    for (size_t i = 0; i < count; i++)
        if (table[i].letter != 0 && table[i].letter == letter)
            return &table[i];
    return NULL;
}

/* An argument that only the table can make sense of: -x for a letter of the
 * table, and anything beginning with "--". */
static const struct AppOptionDef *AppMatch(const struct AppOptionDef *table, size_t count, const CHAR *arg,
                                           const CHAR **inlineValue, BOOL *isOption) {
    *inlineValue = NULL;
    *isOption = FALSE;
    if (arg[0] != '-' || arg[1] == '\0')
        return NULL;
    if (arg[1] != '-') {
        const struct AppOptionDef *def = arg[2] == '\0' ? AppFindLetter(table, count, arg[1]) : NULL;
        *isOption = def != NULL;
        return def; /* any other "-..." stays a plain argument, as before */
    }
    *isOption = TRUE;
    const CHAR *name = arg + 2;
    const CHAR *eq = strchr(name, '=');
    size_t len = eq != NULL ? (size_t)(eq - name) : strlen(name);
    if (eq != NULL)
        *inlineValue = eq + 1;
    return AppFindLong(table, count, name, len);
}

static VOID AppPrintUsage(FILE *out) {
    CHAR left[64];

    fprintf(out, "Usage: qelm [OPTION]... [LOG-FILE-NAME]\n"
                 "Shows the records that clients send to this user's logger, in this terminal,\n"
                 "and writes them to LOG-FILE-NAME when Log File is switched on (default\n"
                 "QELM.LOG, or $VUXLOGFILE).\n\n");
    for (size_t i = 0; i < APP_OPTION_COUNT; i++) {
        const struct AppOptionDef *d = &appOptionTable[i];
        int n = d->letter ? snprintf(left, sizeof left, "-%c, --%s", d->letter, d->name)
                          : snprintf(left, sizeof left, "    --%s", d->name);
        if (d->valueName != NULL && n > 0 && (size_t)n < sizeof left)
            snprintf(left + n, sizeof left - (size_t)n, " %s", d->valueName);
        fprintf(out, "  %-22s %s\n", left, d->help);
    }
    fprintf(out, "  %-22s %s\n", "--", "end of options: the next argument is the log file name");
}

VOID AppPrintAnswer(FILE *out, USHORT answer) {
    if (answer == APP_ANSWER_HELP)
        AppPrintUsage(out);
    else if (answer == APP_ANSWER_VERSION)
        fprintf(out, "qelm (Qelm Logger) %s\n", QELM_VERSION);
}

USHORT AppParseOptions(int argc, char **argv, struct AppOptions *opts, CHAR *why, size_t whySize) {
    return AppParseOptionTable(appOptionTable, APP_OPTION_COUNT, argc, argv, opts, why, whySize);
}

USHORT AppParseOptionTable(const struct AppOptionDef *table, size_t count, int argc, char **argv,
                           struct AppOptions *opts, CHAR *why, size_t whySize) {
    BOOL optionsEnded = FALSE;
    int plain = 1;

    memset(opts, 0, sizeof *opts);
    why[0] = '\0';
    for (int i = 1; i < argc; i++) {
        const CHAR *arg = argv[i];
        const CHAR *value;
        BOOL isOption = FALSE;
        const struct AppOptionDef *def = optionsEnded ? NULL : AppMatch(table, count, arg, &value, &isOption);

        if (!optionsEnded && strcmp(arg, "--") == 0) {
            optionsEnded = TRUE;
            continue;
        }
        if (optionsEnded || !isOption) {
            argv[plain++] = argv[i]; /* plain arguments move to the front, in order */
            continue;
        }
        if (def == NULL) {
            snprintf(why, whySize, "qelm: unknown option '%s' (see qelm --help)", arg);
            return APP_OPTIONS_BAD;
        }
        if (def->valueName == NULL && value != NULL) {
            snprintf(why, whySize, "qelm: option '--%s' takes no value", def->name);
            return APP_OPTIONS_BAD;
        }
        if (def->valueName != NULL && value == NULL) {
            if (i + 1 >= argc) {
                snprintf(why, whySize, "qelm: option '--%s' needs a %s", def->name, def->valueName);
                return APP_OPTIONS_BAD;
            }
            value = argv[++i];
        }
        if (!def->apply(opts, value, why, whySize)) {
            if (why[0] == '\0')
                snprintf(why, whySize, "qelm: bad value for '--%s': %s", def->name, value ? value : "");
            return APP_OPTIONS_BAD;
        }
        if (opts->answer != 0)
            return APP_OPTIONS_ANSWERED;
    }
    opts->argc = plain;
    opts->argv = argv;
    if (plain < argc)
        argv[plain] = NULL;
    return APP_OPTIONS_RUN;
}
