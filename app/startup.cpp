/*
 * Start-up and shutdown of the logger, on the main thread.
 *
 * Start-up registers with the window system, makes the main frame with its
 * "PClass" client and the message area inside, titles the frame and the
 * task-list entry, takes the log file name from the environment and the
 * command line, and starts the pipe server.  The message loop then runs
 * until WM_QUIT (Exit, F3, closing the window, or SIGHUP/SIGTERM, which the
 * window layer turns into WM_CLOSE), and the shutdown releases everything
 * in a fixed order.  Every path ends the process with exit code 0.
 */
#include "app/app.h"
#include "app/view.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

static VOID AppUpperCase(CHAR *s) {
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

/* ---- Start-up failures -------------------------------------------------- */

[[noreturn]] static VOID AppFailureExit(const CHAR *text, const CHAR *caption) {
    snprintf(appState.errorText, sizeof appState.errorText, "%s", text);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, appState.errorText, caption, 1, MB_OK | MB_MOVEABLE);
    WinDestroyMsgQueue(appState.hmq);
    WinTerminate(appState.hab);
    DosExit(EXIT_PROCESS, 0);
    abort(); /* DosExit(EXIT_PROCESS) does not return */
}

/* ---- Steps -------------------------------------------------------------- */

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
    CloseLogFileAtExit();
    WinDestroyWindow(appState.hwndFrame);
    ShutdownPipeServer();
    WinDestroyMsgQueue(appState.hmq);
    WinTerminate(appState.hab);
}

VOID AppMain(int argc, char **argv) {
    ULONG flCreate = FRAME_FLAGS;
    QMSG qmsg;
    CHAR name[LOG_FILE_NAME_SIZE];
    USHORT refused;

    RegisterProgramResources();

    appState.hab = WinInitialize(0);
    if (appState.hab == NULLHANDLE)
        DosExit(EXIT_PROCESS, 0); /* the window layer has said why on stderr */
    appState.hmq = WinCreateMsgQueue(appState.hab, 0);
    if (appState.hmq == NULLHANDLE) {
        WinTerminate(appState.hab);
        DosExit(EXIT_PROCESS, 0);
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

    WinSetWindowPos(appState.hwndFrame, HWND_TOP, 20, 10, 500, 125, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    AppCreateMessageArea();
    ClearMessageArea(appState.hwndList);
    AppSetFocus();
    ViewStart();

    QueryLogFileName(name);
    refused = AppTakeLogFileName(getenv("VUXLOGFILE"), argc, argv, name);
    SetLogFileName(name);
    AppReportRefusedName(refused, name);

    OutputWindows.hwndList = appState.hwndList;
    OutputWindows.hwndFrame = appState.hwndFrame;
    StartLoggerServer();

    while (WinGetMsg(appState.hab, &qmsg, NULLHANDLE, 0, 0))
        WinDispatchMsg(appState.hab, &qmsg);

    AppShutdown();
    DosExit(EXIT_PROCESS, 0);
    abort();
}
