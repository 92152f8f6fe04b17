/*
 * A small windowed program for the end-to-end test in a real terminal: a
 * maximized frame with a menu bar, an accelerator, a list in its client and
 * a dialog with an entry field, a check box and two buttons.  Choosing
 * Greet opens the dialog; Ok adds "Hello, <name>!" to the list (upper case
 * when Loud is checked).  Exit or F3 ends it; it prints DEMO-EXIT once the
 * terminal is restored.
 *
 * With the argument "exit-from-thread" a second thread floods the list
 * while the main thread paints, then ends the process with DosExit(9) in the
 * middle of that, as a second copy of a server does from its listener.
 */
#include <cctype>
#include <cstdio>
#include <cstring>

#include <thread>

#include "platform/doscalls.h"
#include "platform/resource.h"
#include "platform/winsys.h"

namespace {

const MENUITEMDEF kOptionsItems[] = {
    {MIS_TEXT, 0, 30, "~Greet...\t^G", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, nullptr, nullptr},
    {MIS_TEXT, 0, 15, "E~xit \tF3", nullptr},
};
const MENUTEMPLATE kOptionsMenu = {3, kOptionsItems};
const MENUITEMDEF kBarItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, 4, "~Options", &kOptionsMenu},
    {MIS_HELP, 0, 2, "~Help", nullptr},
};
const MENUTEMPLATE kMenu = {2, kBarItems};
const ACCEL kAccels[] = {{AF_CHAR | AF_CONTROL, 'g', 30}, {AF_VIRTUALKEY, VK_F3, 15}};
const ACCELTABLE kAccel = {2, 437, kAccels};
const DLGITEMDEF kDlgItems[] = {
    {WC_FRAME, 40, nullptr, 0x14000090, 20, 40, 150, 60, 0},
    {WC_STATIC, 0xFFFF, "Name:", 0x80010001, 8, 40, 40, 8, 0},
    {WC_ENTRYFIELD, 41, "", 0x8002000C, 56, 40, 80, 8, 0},
    {WC_BUTTON, 42, "Loud", 0x80020002, 8, 24, 60, 9, 0},
    {WC_BUTTON, 6, "Ok", 0x80020400, 8, 4, 38, 12, 0},
    {WC_BUTTON, 10, "Cancel", 0x80020000, 56, 4, 38, 12, 0},
};
const DLGTEMPLATE kDlg = {6, kDlgItems};
const RESOURCEDEF kRes[] = {{RT_MENU, 1, &kMenu}, {RT_ACCELTABLE, 1, &kAccel}, {RT_DIALOG, 40, &kDlg}};
const RESOURCETABLE kTable = {3, kRes};

HWND g_list = 0;
char g_name[64] = "";
bool g_loud = false;

MRESULT GreetDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG: WinSendDlgItemMsg(hwnd, 41, EM_SETTEXTLIMIT, MPFROMSHORT(40), nullptr); return MRFROMSHORT(FALSE);
    case WM_COMMAND:
        if (SHORT1FROMMP(mp1) == 6) {
            WinQueryDlgItemText(hwnd, 41, sizeof g_name, g_name);
            g_loud = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, 42, BM_QUERYCHECK, nullptr, nullptr)) != 0;
            WinDismissDlg(hwnd, TRUE);
        } else if (SHORT1FROMMP(mp1) == 10 || SHORT1FROMMP(mp1) == DID_CANCEL) {
            WinDismissDlg(hwnd, FALSE);
        }
        return nullptr;
    default: return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
}

MRESULT ClientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_SIZE:
        if (g_list) {
            RECTL r;
            WinQueryWindowRect(hwnd, &r);
            WinSetWindowPos(g_list, HWND_TOP, -8, -16, (SHORT)(r.xRight + 16), (SHORT)(r.yTop + 32),
                            SWP_SIZE | SWP_MOVE | SWP_SHOW);
        }
        return nullptr;
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case 30:
            if (WinDlgBox(HWND_DESKTOP, hwnd, GreetDlgProc, 0, 40, nullptr) == TRUE) {
                char line[96];
                snprintf(line, sizeof line, "Hello, %s!", g_name);
                if (g_loud)
                    for (char* p = line; *p; ++p) *p = (char)toupper((unsigned char)*p);
                WinSendMsg(g_list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line));
            }
            break;
        case 15: WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr); break;
        }
        return nullptr;
    case WM_HELP:
        WinMessageBox(HWND_DESKTOP, hwnd, "Choose Options, then Greet", "HELP", 0, MB_OK | MB_INFORMATION);
        return nullptr;
    case WM_PAINT: {
        HPS hps = WinBeginPaint(hwnd, 0, nullptr);
        GpiErase(hps);
        WinEndPaint(hps);
        return nullptr;
    }
    default: return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// Lines from another thread keep the main thread painting; the exit comes
// while frames are being written.
void FloodThenExit() {
    HAB hab = WinInitialize(0);
    char line[64];
    for (int i = 0; i < 3000; ++i) {
        snprintf(line, sizeof line, "flood line %d", i);
        WinSendMsg(g_list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line));
    }
    (void)hab;
    DosExit(EXIT_PROCESS, 9);
}

} // namespace

int main(int argc, char** argv) {
    bool exit_from_thread = argc > 1 && strcmp(argv[1], "exit-from-thread") == 0;
    WinSetModuleResources(0, &kTable);
    HAB hab = WinInitialize(0);
    if (!hab) return 1;
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "Demo", ClientProc, CS_SIZEREDRAW, 0);
    ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINMAX | FCF_TASKLIST | FCF_ACCELTABLE;
    HWND client = 0;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "Demo", "Window Demo", 0, 0, 1, &client);
    RECTL r;
    WinQueryWindowRect(client, &r);
    g_list = WinCreateWindow(client, WC_LISTBOX, "", WS_VISIBLE, -8, -16, (SHORT)(r.xRight + 16),
                             (SHORT)(r.yTop + 32), client, HWND_TOP, 3, nullptr, nullptr);
    WinSendMsg(g_list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("Begin..."));
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_MAXIMIZE | SWP_ACTIVATE);
    WinSetFocus(HWND_DESKTOP, g_list);
    if (exit_from_thread) std::thread(FloodThenExit).detach();
    QMSG m;
    while (WinGetMsg(hab, &m, 0, 0, 0)) WinDispatchMsg(hab, &m);
    WinDestroyWindow(frame);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    printf("DEMO-EXIT\n");
    return 0;
}
