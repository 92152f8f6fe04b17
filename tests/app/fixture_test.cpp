/*
 * The shared fixture of app_fixture.h (named _test.cpp so that it joins
 * the area's test program).  Start-up's window steps are
 * repeated here with the real resources and MainWindowProc, so that the
 * dialogs and commands run against the real main window and message area.
 */
#include "tests/app/app_fixture.h"

#include <sstream>

namespace app_test {

bool Exists(const std::string &path) {
    // Succeeds for a directory as well as for a file.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

namespace {

// WinDlgBox takes a plain function pointer, which can capture nothing, so RunDialog passes the
// script and the procedure through these variables. They hold one dialog at a time: a script must
// not call RunDialog itself.
DialogScript *currentScript;
PFNWP currentProc;
bool scriptRan;
const USHORT kRunScript = WM_USER + 1;

// Wraps the dialog procedure under test: WM_INITDLG goes to it first, then
// the script runs from the dialog's own queue, as a person's keys would.
MRESULT ScriptedDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_INITDLG) {
        MRESULT r = currentProc(hwnd, msg, mp1, mp2);
        // Posted, not sent: the message is handled only after WM_INITDLG has returned and the
        // modal loop fetches it, so the script sees a fully set up dialog.
        WinPostMsg(hwnd, kRunScript, MPVOID, MPVOID);
        return r;
    }
    if (msg == kRunScript) {
        scriptRan = true;
        (*currentScript)(hwnd);
        // A script that presses no closing button would leave WinDlgBox looping for good. The
        // failure is recorded and the dialog dismissed, so that the test run goes on.
        if (WinIsWindow(appState.hab, hwnd) && WinIsWindowVisible(hwnd)) {
            ADD_FAILURE() << "the dialog is still open after its script";
            WinDismissDlg(hwnd, FALSE);
        }
        return 0;
    }
    return currentProc(hwnd, msg, mp1, mp2);
}

// The resources, the message queue and the window class are set up once for the process and shared
// by all tests, while SetUp makes new windows for each test. The flag is set before the steps, so
// a failed step is not tried again by the next test.
void JoinOnce() {
    static bool joined = false;
    if (joined)
        return;
    joined = true;
    RegisterProgramResources();
    appState.hab = WinInitialize(0);
    ASSERT_NE(appState.hab, NULLHANDLE);
    appState.hmq = WinCreateMsgQueue(appState.hab, 0);
    ASSERT_NE(appState.hmq, NULLHANDLE);
    appState.cxBorder = (SHORT)WinQuerySysValue(HWND_DESKTOP, SV_CXBORDER);
    appState.cyBorder = (SHORT)WinQuerySysValue(HWND_DESKTOP, SV_CYBORDER);
    ASSERT_TRUE(WinRegisterClass(appState.hab, "PClass", MainWindowProc, CS_SIZEREDRAW, 0));
}

} // namespace

void AppTest::SetUp() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qelm-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    boxLog_ = qelm_test::UseTestEnvironment(dir_);
    char here[4096];
    cwd_ = getcwd(here, sizeof here) ? here : "/";
    // Log file names in the tests are relative, such as QELM.LOG, so the working directory decides
    // that they land in dir_.
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    JoinOnce();
    OutputResetForTest();
    ULONG flags = FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON |
                  FCF_SHELLPOSITION | FCF_TASKLIST | FCF_ICON | FCF_ACCELTABLE;
    appState.hwndList = NULLHANDLE;
    appState.hwndFrame = WinCreateStdWindow(HWND_DESKTOP, WS_SYNCPAINT, &flags, "PClass", NULL, 0, NULLHANDLE,
                                            ID_RESOURCE, &appState.hwndClient);
    ASSERT_NE(appState.hwndFrame, NULLHANDLE);
    WinSetWindowPos(appState.hwndFrame, HWND_TOP, 20, 10, 500, 125, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    RECTL rcl;
    WinQueryWindowRect(appState.hwndClient, &rcl);
    // The list box is one border larger than the client area on each side, which puts its own
    // border out of sight. With a border of 1 and a client width of 400 it starts at -1 and is 402
    // wide.
    appState.hwndList = WinCreateWindow(
        appState.hwndClient, WC_LISTBOX, "", WS_VISIBLE | WS_SYNCPAINT, (SHORT)-appState.cxBorder,
        (SHORT)-appState.cyBorder, (SHORT)(rcl.xRight - rcl.xLeft + 2 * appState.cxBorder),
        (SHORT)(rcl.yTop - rcl.yBottom + 2 * appState.cyBorder), appState.hwndClient, HWND_TOP, 3, NULL, NULL);
    ASSERT_NE(appState.hwndList, NULLHANDLE);
    ClearMessageArea(appState.hwndList);
    // Output finds its windows through this record, so the handles can be stored only once both
    // windows exist.
    OutputWindows.hwndList = appState.hwndList;
    OutputWindows.hwndFrame = appState.hwndFrame;
}

// Google Test calls this even when an ASSERT ended SetUp early, hence the check for a frame that
// was never made. Output is reset while its windows still exist.
void AppTest::TearDown() {
    OutputResetForTest();
    if (appState.hwndFrame != NULLHANDLE)
        WinDestroyWindow(appState.hwndFrame);
    appState.hwndFrame = appState.hwndClient = appState.hwndList = NULLHANDLE;
    (void)!chdir(cwd_.c_str());
    // The working directory has been left by now, so the tree can be removed along with whatever
    // the test wrote in it.
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
}

void AppTest::RunDialog(PFNWP proc, USHORT idTemplate, DialogScript script) {
    // Points at this call's own parameter. That is enough because WinDlgBox returns only when the
    // dialog has ended, and the pointer is cleared below.
    currentScript = &script;
    currentProc = proc;
    scriptRan = false;
    WinDlgBox(HWND_DESKTOP, appState.hwndClient, ScriptedDlgProc, NULLHANDLE, idTemplate, NULL);
    // Catches a dialog that never came up, where the checks inside the script would otherwise be
    // skipped without a failure.
    EXPECT_TRUE(scriptRan) << "dialog " << idTemplate << " never ran its script";
    currentScript = nullptr;
}

std::vector<std::string> AppTest::Items() { return qelm_test::ListItems(appState.hwndList); }

// Boxes logged as "owner|caption|text|style", one a line, a line feed of
// the text written as the two characters \n.
std::vector<Box> AppTest::Boxes() {
    std::vector<Box> boxes;
    std::istringstream in(ReadFile(boxLog_));
    std::string line;
    while (std::getline(in, line)) {
        size_t p1 = line.find('|');
        size_t p2 = line.find('|', p1 + 1);
        // Searched from the right, so the text may itself contain bars. In "12|HELP|a|b|30" the
        // bars used are at 2, 7 and 11, which gives the text "a|b" and the style 0x30. With only
        // two bars p3 equals p2 and the line is skipped.
        size_t p3 = line.rfind('|');
        if (p1 == std::string::npos || p2 == std::string::npos || p3 <= p2)
            continue;
        Box b;
        b.owner = std::stoul(line.substr(0, p1));
        b.caption = line.substr(p1 + 1, p2 - p1 - 1);
        for (size_t i = p2 + 1; i < p3; i++) {
            // The bound p3 keeps the look ahead inside the text: a backslash just before the last
            // bar is taken as it is. The extra step of i passes over the n.
            if (line[i] == '\\' && i + 1 < p3 && line[i + 1] == 'n') {
                b.text += '\n';
                i++;
            } else {
                b.text += line[i];
            }
        }
        // The style is read as hexadecimal, the owner above as decimal.
        b.style = (USHORT)std::stoul(line.substr(p3 + 1), nullptr, 16);
        boxes.push_back(b);
    }
    return boxes;
}

bool AppTest::PumpUntil(const std::function<bool()> &pred) { return qelm_test::PumpUntil(pred); }

} // namespace app_test
