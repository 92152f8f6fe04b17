/*
 * The logger application: start-up, the main window with its message area,
 * the message loop and the orderly shutdown (startup.cpp); the command line
 * (options.cpp); the main frame's place kept between runs (winstate.cpp);
 * the main window procedure with its command table (mainwnd.cpp); the About
 * box (about.cpp).
 *
 * Everything here runs on the main thread.  The pipe server (server/) and
 * the sinks (output/) read the window handles of AppState from their own
 * threads; start-up fills it completely before the server starts and never
 * writes it afterwards.
 */
#ifndef QELM_APP_APP_H
#define QELM_APP_APP_H

#include <stddef.h>
#include <stdio.h>

#include "platform/os2types.h"

#define APP_TITLE_SIZE 61       /* 60 characters and the zero byte */
#define APP_ERROR_TEXT_SIZE 80  /* holds either start-up error text */

/* The main thread's window state: all zero at load, filled by start-up. */
struct AppState {
    /* Window system */
    HAB hab;                 /* anchor block of the main thread */
    HMQ hmq;                 /* message queue of the main thread */

    /* Windows */
    HWND hwndFrame;          /* the main frame window */
    HWND hwndClient;         /* its client, of class "PClass" */
    HWND hwndList;           /* the message area: list window, child of the client, id 3 */

    /* System values, read once */
    SHORT cxBorder;          /* SV_CXBORDER: width of a window border, pixels */
    SHORT cyBorder;          /* SV_CYBORDER: height of a window border, pixels */

    /* Texts */
    CHAR title[APP_TITLE_SIZE];           /* window title from string 1 */
    CHAR errorText[APP_ERROR_TEXT_SIZE];  /* text of the start-up error box */
};

extern struct AppState appState;

/* ---- startup.cpp --------------------------------------------------------- */

/* The whole run: start-up, the message loop, the shutdown.  Never returns:
 * the process ends with exit code 0, 1 when it could not start, or 2 for a
 * refused command line. */
[[noreturn]] VOID AppMain(int argc, char **argv);

/* The steps both modes share.  AppApplyOutputOptions: the log file name
 * (built-in, VUXLOGFILE, the first argument, --log) and the options'
 * settings, the file opened when --log asks.  AppStartServing: forwarding,
 * the hooks, the pipe server (servingHook: called once the first instance
 * serves, or NULL).  AppStopServing: the server, forwarding and the status
 * socket, after the log file's close. */
VOID AppApplyOutputOptions(VOID);
VOID AppStartServing(VOID (*servingHook)(VOID));
VOID AppStopServing(VOID);

/* Which sources of the log file name were refused as too long. */
#define APP_NAME_ENV_REFUSED 0x0001  /* VUXLOGFILE */
#define APP_NAME_ARG_REFUSED 0x0002  /* the first argument */

/* Takes the log file name into name (LOG_FILE_NAME_SIZE bytes, holding the
 * built-in default): VUXLOGFILE's value (env, may be NULL) replaces it, the
 * first argument replaces that, and the result is upper-cased (ASCII a to z
 * only).  A value longer than 259 characters is refused and the name from
 * before stays: a cut name would name some other file.  Returns the
 * APP_NAME_* bits of the refused sources, 0 when none was. */
USHORT AppTakeLogFileName(const CHAR *env, int argc, char **argv, CHAR *name);

/* Upper-cases s in place (ASCII a to z only), as every file name the user
 * gives is used. */
VOID AppUpperCase(CHAR *s);

/* ---- options.cpp --------------------------------------------------------- */

/* What the command line asked for. */
struct AppOptions {
    int argc;         /* the program name and the plain arguments ... */
    char **argv;      /* ... moved to the front of the caller's argv, in order */
    BOOL maximized;   /* --maximized, -m: start maximized, whatever was saved */
    const CHAR *logFile; /* --log FILE: file output on from the start; NULL: as the dialog left it */
    BOOL truncate;    /* --truncate: --log's file starts anew (else its content is kept) */
    BOOL idLogging;   /* --id-logging: identity lines on */
    BOOL noScreen;    /* --no-screen: screen output off */
    BOOL service;     /* --service: no window, no terminal (service.cpp) */
    BOOL status;      /* --status: describe the running logger and exit (status.cpp) */
    BOOL view;        /* --view: the window over the history, beside any logger (viewer.cpp) */
    USHORT answer;    /* APP_ANSWER_*: what to print instead of running, 0 none */
};

extern struct AppOptions appOptions;

#define APP_ANSWER_HELP 1     /* --help: the usage */
#define APP_ANSWER_VERSION 2  /* --version */

/* One option: --name, and -letter when letter is not 0.  valueName is NULL
 * for a flag, else the word for its value in the usage (the value follows
 * as the next argument or after '=').  apply records it in the options;
 * FALSE refuses the value, with the reason in why when it gives one. */
typedef BOOL (*PFNAPPOPTION)(struct AppOptions *opts, const CHAR *value, CHAR *why, size_t whySize);
struct AppOptionDef {
    const CHAR *name;
    CHAR letter;
    const CHAR *valueName;
    PFNAPPOPTION apply;
    const CHAR *help;    /* one line of the usage */
};

#define APP_OPTIONS_RUN 0       /* start the logger */
#define APP_OPTIONS_ANSWERED 1  /* print AppPrintAnswer's text and exit 0 */
#define APP_OPTIONS_BAD 2       /* refused: print why (one line) and exit 2 */

/* Reads argv into opts (argv is rearranged: the plain arguments move to its
 * front).  why (whySize bytes) gets the one-line reason of APP_OPTIONS_BAD. */
USHORT AppParseOptions(int argc, char **argv, struct AppOptions *opts, CHAR *why, size_t whySize);

/* The same with another table of count entries (tests). */
USHORT AppParseOptionTable(const struct AppOptionDef *table, size_t count, int argc, char **argv,
                           struct AppOptions *opts, CHAR *why, size_t whySize);

/* Prints the text of an APP_ANSWER_* value. */
VOID AppPrintAnswer(FILE *out, USHORT answer);

/* ---- service.cpp --------------------------------------------------------- */

/* --service, first thing: standard handles made sure of, the signals
 * blocked for every thread to come, no window system, the own lines to
 * stderr. */
VOID AppServiceBegin(VOID);
/* The service's run once the command line and forwarding are read: serves
 * until SIGTERM or SIGINT; ends the process with 0. */
[[noreturn]] VOID AppServiceRun(VOID);

/* ---- viewer.cpp ---------------------------------------------------------- */

/* --view, first thing: a reader of the history, never a logger (a refused
 * combination of options ends the process with 2). */
VOID AppViewerBegin(VOID);
/* Whether this process is a viewer. */
BOOL AppViewer(VOID);
/* Once the window exists: the logger's own items greyed, the follower
 * started.  AppViewerStop: the follower (and a search) ended, before the
 * frame goes. */
VOID AppViewerStart(VOID);
VOID AppViewerStop(VOID);
/* Options > Connected Users in a viewer: the running logger's. */
VOID AppViewerUsers(VOID);
/* The status line's segment: a viewer, and of which logger. */
BOOL ViewerStatusText(CHAR *buf, ULONG size);

/* ---- status.cpp ---------------------------------------------------------- */

/* Serves the status socket (once the logger holds its semaphore). */
VOID AppStatusStart(VOID);
/* Sets the server's hook for a copy that finds another logger running. */
VOID AppStatusHooks(VOID);
/* --status: asks the running logger, prints one line, ends the process
 * with 0, or 3 when no logger answers. */
[[noreturn]] VOID AppStatusCommand(VOID);
/* Records per second over the last seconds (the status thread samples). */
ULONG AppStatusRate(VOID);
/* The running logger's status line ("name=value" fields, tabs between);
 * FALSE when none answers. */
BOOL AppAskStatus(CHAR *line, size_t size);
/* The value of field name in such a line; FALSE when it has none. */
BOOL AppStatusField(PCSZ line, PCSZ name, CHAR *value, size_t size);

/* ---- winstate.cpp -------------------------------------------------------- */

#define APP_SHOW_NORMAL 0
#define APP_SHOW_MAXIMIZED 1
#define APP_SHOW_MINIMIZED 2

/* The main frame's place as it is kept between runs. */
struct AppWindowState {
    SHORT x, y;     /* lower left corner of the normal place, pixels */
    SHORT cx, cy;   /* size of the normal place, pixels */
    USHORT show;    /* APP_SHOW_*: shown normal, maximized or minimized */
};

/* Where start-up puts the main frame, and what it says about it. */
struct AppPlacement {
    struct AppWindowState ws;  /* the saved state clipped to the screen, or the default */
    CHAR line[256];            /* for the message area: why a saved state was ignored; "" */
};

/* The state file's path: $XDG_STATE_HOME/qelm/window, or under
 * $HOME/.local/state; FALSE when neither names a directory. */
BOOL AppWindowStatePath(CHAR *path, size_t size);

/* Reads a state file's text into ws; FALSE with the reason in why when it
 * is not a good one. */
BOOL AppParseWindowState(const CHAR *text, struct AppWindowState *ws, CHAR *why, size_t whySize);

/* Writes ws as a state file's text; returns its length as snprintf does. */
int AppFormatWindowState(const struct AppWindowState *ws, CHAR *text, size_t size);

/* Start-up, in place of the fixed placement: shows the frame at its saved
 * normal place (clipped to the screen) or at (20, 10), 500 x 125. */
VOID AppPlaceMainFrame(struct AppPlacement *p);

/* Once the message area exists: maximizes (always, when maximized is TRUE)
 * or minimizes the frame as saved, and appends p's line when it has one. */
VOID AppShowMainFrameState(const struct AppPlacement *p, BOOL maximized);

/* The orderly exit, while the frame still exists: saves its state.  FALSE
 * with a one-line reason in why when that failed. */
BOOL AppSaveWindowState(CHAR *why, size_t whySize);

/* ---- mainwnd.cpp --------------------------------------------------------- */

/* Window procedure of class "PClass", the main frame's client. */
MRESULT MainWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

/* ---- about.cpp ----------------------------------------------------------- */

/* Dialog procedure of the About box (template 5): only OK closes it. */
MRESULT AboutDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

#endif
