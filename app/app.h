/*
 * The logger application: start-up, the main window with its message area,
 * the message loop and the orderly shutdown (startup.cpp); the main window
 * procedure with its command table (mainwnd.cpp); the About box (about.cpp).
 *
 * Everything here runs on the main thread.  The pipe server (server/) and
 * the sinks (output/) read the window handles of AppState from their own
 * threads; start-up fills it completely before the server starts and never
 * writes it afterwards.
 */
#ifndef QELM_APP_APP_H
#define QELM_APP_APP_H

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
 * every path ends the process with exit code 0. */
[[noreturn]] VOID AppMain(int argc, char **argv);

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

/* Takes the forwarding URLs of QELM_FORWARD and of every "--forward URL"
 * (or "--forward=URL") out of argv, which keeps its other arguments in
 * order, and opens their spools.  Returns the new argument count.  A URL
 * or spool that is refused ends the process with one line on stderr and
 * exit code 2. */
int AppTakeForwardOptions(int argc, char **argv);
/* Says why on stderr in one line ("qelm: ...") and ends with exit code 2. */
[[noreturn]] VOID AppRefuseStart(const CHAR *why);

/* ---- mainwnd.cpp --------------------------------------------------------- */

/* Window procedure of class "PClass", the main frame's client. */
MRESULT MainWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

/* ---- about.cpp ----------------------------------------------------------- */

/* Dialog procedure of the About box (template 5): only OK closes it. */
MRESULT AboutDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

#endif
