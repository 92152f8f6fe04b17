/*
 * Start-up and shutdown of the logger, on the main thread.
 *
 * Start-up registers with the window system, makes the main frame with its
 * "PClass" client and the message area inside, titles the frame and the
 * task-list entry, takes the log file name from the environment and the
 * command line, and starts the pipe server.  The message loop then runs
 * until WM_QUIT (Exit, F3, closing the window, or SIGHUP/SIGTERM, which the
 * window layer turns into WM_CLOSE), and the shutdown releases everything
 * in a fixed order.  That, and a second copy, end the process with exit
 * code 0; a refused command line ends it with 2; a failure to start with 1
 * and one line on stderr that stays visible after the exit (the server says
 * its own, server/startfail).
 */
#include "app/app.h"
#include "app/view.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "history/history.h"
#include "output/output.h"
#include "platform/doscalls.h"
#include "platform/resource.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "server/server.h"

#define MAIN_CLASS "PClass"
#define MESSAGE_AREA_ID 3
#define FRAME_FLAGS                                                                                     \
    (FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON |          \
     FCF_SHELLPOSITION | FCF_TASKLIST | FCF_ICON | FCF_ACCELTABLE)

struct AppState appState;

/* ---- The log file name -------------------------------------------------- */

VOID AppUpperCase(CHAR *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z')
            *s = (CHAR)(*s - 'a' + 'A');
}

/* Copies value into name when it fits; FALSE (name unchanged) when not. */
static BOOL AppCopyName(CHAR *name, const CHAR *value) {
    size_t len = strlen(value);
    if (len > LOG_FILE_NAME_SIZE - 1)
        return FALSE;
    memcpy(name, value, len + 1);
    return TRUE;
}

USHORT AppTakeLogFileName(const CHAR *env, int argc, char **argv, CHAR *name) {
    USHORT refused = 0;

    if (env != NULL && !AppCopyName(name, env))
        refused |= APP_NAME_ENV_REFUSED;
    if (argc > 1 && !AppCopyName(name, argv[1]))
        refused |= APP_NAME_ARG_REFUSED;
    AppUpperCase(name);
    return refused;
}

/* Tells the user, in the message area only, which name was refused and
 * which file the logger will use instead. */
static VOID AppReportRefusedName(USHORT refused, const CHAR *name) {
    static const struct {
        USHORT bit;
        const CHAR *source;
    } sources[] = {
        {APP_NAME_ENV_REFUSED, "VUXLOGFILE"},
        {APP_NAME_ARG_REFUSED, "The log file name argument"},
    };
    CHAR line[LOG_FILE_NAME_SIZE + 100];

    for (const auto &s : sources) {
        if (!(refused & s.bit))
            continue;
        snprintf(line, sizeof line, "%s is longer than %d characters and is ignored; the log file is %s",
                 s.source, LOG_FILE_NAME_SIZE - 1, name);
        AppendLine(appState.hwndList, line);
    }
}

/* ---- The steps both modes share ------------------------------------------ */

VOID AppApplyOutputOptions(VOID) {
    CHAR name[LOG_FILE_NAME_SIZE];
    USHORT refused;

    QueryLogFileName(name);
    refused = AppTakeLogFileName(getenv("VUXLOGFILE"), appOptions.argc, appOptions.argv, name);
    SetLogFileName(name);
    AppReportRefusedName(refused, name);
    if (appOptions.idLogging)
        OutputSettings.idLogging = 1;
    if (appOptions.noScreen)
        OutputSettings.screenScroll = 0;
    if (appOptions.logFile != NULL) {
        /* As the dialog's Ok with Log File on: the file opened now, its
         * content kept unless --truncate. */
        SetLogFileName(appOptions.logFile);
        OutputSettings.truncateLog = appOptions.truncate ? 1 : 0;
        OutputSettings.logToFile = 1;
        OpenLogFile(appState.hwndFrame);
    }
}

/* The history's lines while it runs: the message area's way (EmitLine,
 * so they reach the history too), or, as a service, the service's. */
static VOID AppHistoryLine(PCSZ line) {
    if (OutputWindows.sayLine != NULL)
        SayLine(SAY_GUESS, line);
    else
        EmitLine(line);
}

/* The caller's serving hook, which AppServing calls after the history's start. */
static VOID (*AppServingHook)(VOID);

/* The server serves (the listener thread, before its first instance takes
 * a client): this logger is the only one, and the history may be taken.
 * A second copy, which ends before this, never touches it. */
static VOID AppServing(VOID) {
    HistorySetNotify(AppHistoryLine, DosNotice);
    HistoryStart();
    if (AppServingHook != NULL)
        AppServingHook();
}

VOID AppStartServing(VOID (*servingHook)(VOID)) {
    ForwardStart();
    AppServingHook = servingHook;
    ServerState.servingHook = AppServing;
    AppStatusHooks();
    StartLoggerServer();
}

VOID AppStopServing(VOID) {
    ShutdownPipeServer();
    HistViewShutdown(); /* a search of the history ends first */
    SyslogInShutdown(); /* the frame is gone: a send of its thread is answered at once */
    HistoryShutdown();
    ForwardShutdown();
    DosStatusStop();
}

/* ---- Forwarding --------------------------------------------------------- */

/* The URLs of QELM_FORWARD join those of --forward (options.cpp), none
 * may lead back into the syslog input, and their spools are opened, before
 * anything takes the terminal: a refusal is one line on stderr and exit
 * code 2, like a refused option. */
static VOID AppOpenForwarding(VOID) {
    CHAR err[480];
    const CHAR *env = getenv("QELM_FORWARD");

    if ((env != NULL && !ForwardAddUrls(env, err, sizeof err)) || !SyslogInCheckForwarding(err, sizeof err) ||
        !ForwardOpen(err, sizeof err)) {
        fprintf(stderr, "qelm: %s\n", err);
        DosExit(EXIT_PROCESS, 2);
    }
}

/* ---- The syslog input ---------------------------------------------------- */

/* The URLs of QELM_SYSLOG join those of --syslog: a refused one is one line
 * and exit code 2, like a refused option.  Who may send is checked here
 * too, before the terminal is taken (exit code 1, as for QELM_LISTEN); the
 * sockets are opened with the pipe server's first instance
 * (server/startfail.cpp), so a second copy ends without a word. */
static VOID AppTakeSyslogUrls(VOID) {
    CHAR err[480];
    const CHAR *env = getenv("QELM_SYSLOG");

    if (env != NULL && !SyslogInAddUrls(env, err, sizeof err)) {
        fprintf(stderr, "qelm: QELM_SYSLOG: %s\n", err);
        DosExit(EXIT_PROCESS, 2);
    }
}

/* ---- Start-up failures -------------------------------------------------- */

/* A start-up failure ends the process with this code; a second copy, and
 * every end after a start, with 0. */
#define APP_START_FAILURE_EXIT_CODE 1

/* The box goes with the screen when the terminal is handed back, so the
 * text is also said in a line that stays visible after the exit. */
[[noreturn]] static VOID AppFailureExit(const CHAR *text, const CHAR *caption) {
    CHAR line[APP_ERROR_TEXT_SIZE + 16];
    snprintf(appState.errorText, sizeof appState.errorText, "%s", text);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, appState.errorText, caption, 1, MB_OK | MB_MOVEABLE);
    snprintf(line, sizeof line, "qelm: %s", appState.errorText);
    DosNotice(line);
    WinDestroyMsgQueue(appState.hmq);
    WinTerminate(appState.hab);
    DosExit(EXIT_PROCESS, APP_START_FAILURE_EXIT_CODE);
    abort(); /* DosExit(EXIT_PROCESS) does not return */
}

/* ---- Steps -------------------------------------------------------------- */

/* Before anything starts: --help and --version are answered on stdout
 * (exit 0), a refused argument in one line on stderr (exit 2). */
static VOID AppReadCommandLine(int argc, char **argv) {
    CHAR why[512];

    switch (AppParseOptions(argc, argv, &appOptions, why, sizeof why)) {
    case APP_OPTIONS_ANSWERED:
        AppPrintAnswer(stdout, appOptions.answer);
        DosExit(EXIT_PROCESS, 0);
        break;
    case APP_OPTIONS_BAD:
        fprintf(stderr, "%s\n", why);
        DosExit(EXIT_PROCESS, 2);
        break;
    }
}

static VOID AppSetTaskListTitle(VOID) {
    SWCNTRL swctl;
    HSWITCH hsw = WinQuerySwitchHandle(appState.hwndFrame, (PID)getpid());

    memset(&swctl, 0, sizeof swctl);
    WinQuerySwitchEntry(hsw, &swctl);
    memcpy(swctl.szSwtitle, appState.title, sizeof swctl.szSwtitle);
    WinChangeSwitchEntry(hsw, &swctl);
}

static VOID AppCreateMessageArea(VOID) {
    RECTL rcl;

    WinQueryWindowRect(appState.hwndClient, &rcl);
    appState.hwndList = WinCreateWindow(
        appState.hwndClient, WC_LISTBOX, "", WS_VISIBLE | WS_SYNCPAINT, (SHORT)-appState.cxBorder,
        (SHORT)-appState.cyBorder, (SHORT)((rcl.xRight - rcl.xLeft) + 2 * appState.cxBorder),
        (SHORT)((rcl.yTop - rcl.yBottom) + 2 * appState.cyBorder), appState.hwndClient, HWND_TOP,
        MESSAGE_AREA_ID, NULL, NULL);
}

static VOID AppSetFocus(VOID) {
    if (WinQueryWindow(HWND_DESKTOP, QW_TOP, FALSE) == appState.hwndFrame)
        WinSetFocus(HWND_DESKTOP, appState.hwndList);
    else
        WinSetWindowULong(appState.hwndFrame, QWL_HWNDFOCUSSAVE, appState.hwndList);
}

/* The log file is closed for good: a record that the reader thread still
 * delivers cannot reopen it behind the shutdown. */
static VOID AppShutdown(VOID) {
    CHAR why[PATH_MAX + 100];

    CloseLogFileAtExit();
    why[0] = '\0';
    if (appOptions.view)
        AppViewerStop(); /* its thread sends to the area: it ends before the frame */
    else
        AppSaveWindowState(why, sizeof why); /* the logger's place, not a viewer's */
    WinDestroyWindow(appState.hwndFrame);
    if (!appOptions.view)
        AppStopServing();
    WinDestroyMsgQueue(appState.hmq);
    WinTerminate(appState.hab);
    if (why[0] != '\0')
        fprintf(stderr, "%s\n", why); /* the terminal is given back: it stays on it */
}

VOID AppMain(int argc, char **argv) {
    ULONG flCreate = FRAME_FLAGS;
    QMSG qmsg;
    CHAR why[512];
    struct AppPlacement placement;

    AppReadCommandLine(argc, argv);
    if (appOptions.view)
        AppViewerBegin(); /* the logger's settings in the environment are not its own */
    else
        AppTakeSyslogUrls();
    if (appOptions.status)
        AppStatusCommand();
    if (appOptions.service)
        AppServiceBegin();
    if (!appOptions.view)
        AppOpenForwarding();
    RegisterProgramResources();

    /* A listener that would not be opened is said before the window system
     * takes the screen, so the line stays visible. */
    if (!appOptions.view && (!ListenCheckSettings(why, sizeof why) || !SyslogInCheckSettings(why, sizeof why))) {
        fprintf(stderr, "qelm: %s\n", why);
        DosExit(EXIT_PROCESS, APP_START_FAILURE_EXIT_CODE);
    }
    if (appOptions.service) {
        AppApplyOutputOptions();
        AppServiceRun();
    }

    appState.hab = WinInitialize(0);
    if (appState.hab == NULLHANDLE)
        DosExit(EXIT_PROCESS, APP_START_FAILURE_EXIT_CODE); /* the window layer has said why on stderr */
    appState.hmq = WinCreateMsgQueue(appState.hab, 0);
    if (appState.hmq == NULLHANDLE) {
        WinTerminate(appState.hab);
        DosNotice("qelm: cannot start: no message queue for the main thread");
        DosExit(EXIT_PROCESS, APP_START_FAILURE_EXIT_CODE);
    }

    appState.cxBorder = (SHORT)WinQuerySysValue(HWND_DESKTOP, SV_CXBORDER);
    appState.cyBorder = (SHORT)WinQuerySysValue(HWND_DESKTOP, SV_CYBORDER);

    if (WinRegisterClass(appState.hab, MAIN_CLASS, MainWindowProc, CS_SIZEREDRAW, 0) != TRUE)
        AppFailureExit("An error occurred in the WinRegisterClass call.\n",
                       "         Main routine WinRegisterClass error            ");

    appState.hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_SYNCPAINT, &flCreate, MAIN_CLASS, NULL, 0,
                                            NULLHANDLE, ID_RESOURCE, &appState.hwndClient);
    if (appState.hwndFrame == NULLHANDLE)
        AppFailureExit("An error occurred in the WinCreateStdWindow call.\n",
                       "         Main routine WinCreateStdWindow error            ");

    WinLoadString(appState.hab, NULLHANDLE, IDS_TITLE, APP_TITLE_SIZE, appState.title);
    WinSetWindowText(appState.hwndFrame, appState.title);
    AppSetTaskListTitle();

    AppPlaceMainFrame(&placement);
    AppCreateMessageArea();
    ClearMessageArea(appState.hwndList);
    AppShowMainFrameState(&placement, appOptions.maximized);
    AppSetFocus();
    ViewStart();

    OutputWindows.hwndList = appState.hwndList;
    OutputWindows.hwndFrame = appState.hwndFrame;
    OutputWindows.statusLineShown = StatusLineShown;
    if (appOptions.view) {
        AppViewerStart();
    } else {
        AppApplyOutputOptions();
        AppStartServing(AppStatusStart);
    }

    while (WinGetMsg(appState.hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(appState.hab, &qmsg);

    AppShutdown();
    DosExit(EXIT_PROCESS, 0);
    abort();
}
