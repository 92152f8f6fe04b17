/*
 * MainWindowProc, the procedure of the "PClass" client of the main frame.
 *
 * It keeps the message area fitted to the client area with its own border
 * just outside it (view.cpp places it, and the status line below it when
 * that is shown), paints the client, turns the menu and accelerator
 * commands into actions and ends the main message loop on Exit and on
 * close.  It keeps no state: it reads the handles of AppState.  The message
 * area itself and the log file belong to output/, the connected-users
 * report to server/, the dialogs to dialogs/, the View commands and keys to
 * view.cpp.
 */
#include "app/app.h"
#include "app/view.h"

#include "dialogs/dialogs.h"
#include "output/output.h"
#include "platform/winsys.h"
#include "resources/resources.h"
#include "server/server.h"

/* The Help menu's box and F1: every key on one screen. */
static const CHAR mainHelpText[] =
    "Select options menu or scroll messages.\n"
    "\n"
    "Up Down PgUp PgDn Home  move over the lines; the view pauses\n"
    "p      pause / resume          End   follow the newest\n"
    "/  ?   search from the newest / from the oldest (re: a pattern)\n"
    "n  N   next older / newer match   Esc  clear the search\n"
    "f      filter...                  a    show all\n"
    "t  T   timestamps / sender's      k    colour by client\n"
    "e      program colours            E  W older error / warning\n"
    "g      jump to a time (19:02, -10m, 2027-01-03 19:02)\n"
    "w      save view as...            c    copy line\n"
    "s      status line                F1   this help\n"
    "Ctrl+C clear   Ctrl+L log file   Ctrl+U users   Ctrl+A about\n"
    "q  F3  exit";

static VOID MainPaint(HWND hwnd) {
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, NULL);
    GpiErase(hps);
    WinEndPaint(hps);
    WinSendMsg(appState.hwndList, WM_PAINT, MPVOID, MPVOID);
}

static VOID MainRunDialog(HWND hwnd, PFNWP proc, USHORT idTemplate) {
    WinDlgBox(HWND_DESKTOP, hwnd, proc, NULLHANDLE, idTemplate, NULL);
}

/* The command table: ids without an entry (here or among the View
 * commands) do nothing. */
static VOID MainCommand(HWND hwnd, USHORT id) {
    switch (id) {
    case IDM_ABOUT:
        MainRunDialog(hwnd, AboutDlgProc, IDD_ABOUT);
        break;
    case IDM_CLEAR:
        HistViewClear();
        ClearMessageArea(appState.hwndList);
        break;
    case IDM_LOGOPTIONS: /* the logger's: greyed in a viewer */
        if (!AppViewer())
            MainRunDialog(hwnd, LogOptionsDlgProc, IDD_LOGOPTIONS);
        break;
    case IDM_EXIT:
        WinPostMsg(appState.hwndFrame, WM_QUIT, MPVOID, MPVOID);
        break;
    case IDM_USERS:
        if (AppViewer())
            AppViewerUsers();
        else
            ConnectedUsersReport();
        break;
    case IDM_TEST:
        if (!AppViewer())
            MainRunDialog(hwnd, ServerNameDlgProc, IDD_SERVERNAME);
        break;
    default:
        ViewCommand(id);
        break;
    }
}

MRESULT MainWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_SIZE:
        ViewFitClient();
        return 0;
    case WM_CHAR:
        if (ViewKey(mp1, mp2))
            return MRFROMSHORT(TRUE);
        break;
    case WM_VSCROLL: /* the message area's wheel, while the history is kept */
        ViewScroll(mp2);
        return 0;
    case WM_TIMER:
        if (SHORT1FROMMP(mp1) == VIEW_TIMER_ID)
            ViewTick();
        else if (SHORT1FROMMP(mp1) == HISTSEARCH_TIMER_ID)
            HistSearchDone(LONGFROMMP(mp2));
        else if (SHORT1FROMMP(mp1) == HISTSAVE_TIMER_ID)
            HistSaveDone();
        return 0;
    case WM_COMMAND:
        MainCommand(hwnd, SHORT1FROMMP(mp1));
        return 0;
    case WM_HELP:
        if (SHORT1FROMMP(mp1) == IDM_HELP)
            WinMessageBox(HWND_DESKTOP, hwnd, mainHelpText, "HELP", 0, MB_OK | MB_INFORMATION);
        return 0;
    case WM_PAINT:
        MainPaint(hwnd);
        return 0;
    case WM_CLOSE:
        WinPostMsg(hwnd, WM_QUIT, MPVOID, MPVOID);
        return 0;
    case WM_ERASEBACKGROUND:
        return MRFROMSHORT(TRUE);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
