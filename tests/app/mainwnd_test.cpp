/*
 * MainWindowProc against the real main window: the command table, the help
 * box, the two ways to end the loop, the message area's fit and Clear.
 */
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

// Tests here send messages straight to the client window, and WinSendMsg returns only once the
// window procedure has run, so the results can be read on the next line. Text lands in the list
// and is read with Items, message boxes are read with Boxes, and requests to end the loop wait in
// the queue until DrainQuits collects them. A test that looks at quits drains the queue first, so
// that whatever was pending before its command is not counted.
class MainWindow : public AppTest {
protected:
    // Takes every queued message; returns the WM_QUITs' target windows.
    std::vector<HWND> DrainQuits() {
        std::vector<HWND> quits;
        QMSG qmsg;
        // WinPeekMsg returns FALSE on an empty queue, where WinGetMsg would wait, and it hands
        // over WM_QUIT like any other message, so more than one quit can be collected.
        while (WinPeekMsg(appState.hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE)) {
            if (qmsg.msg == WM_QUIT)
                quits.push_back(qmsg.hwnd);
            else
                WinDispatchMsg(appState.hab, &qmsg);
        }
        return quits;
    }
    MRESULT Command(USHORT id) {
        return WinSendMsg(appState.hwndClient, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_MENU, 0));
    }
};

TEST_F(MainWindow, CommandsWithoutEntryDoNothing) {
    AppendLine(appState.hwndList, "a line that must stay");
    DrainQuits();
    const std::vector<std::string> before = Items();
    const USHORT ids[] = {0, 1, 2, 3, 4, 6, 7, 10, 11, 12, 13, 14, 16, 18, 19, 21, 0x8004, 0xFFFF};
    for (USHORT id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(LONGFROMMR(Command(id)), 0u);
        EXPECT_EQ(Items(), before);
        EXPECT_TRUE(DrainQuits().empty());
        EXPECT_TRUE(WinIsWindow(appState.hab, appState.hwndFrame));
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(MainWindow, HelpBoxOnlyForTheHelpItem) {
    // Both calls return 0, so only the box tells the help item from another id.
    EXPECT_EQ(LONGFROMMR(WinSendMsg(appState.hwndClient, WM_HELP, MPFROMSHORT(3), MPVOID)), 0u);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(LONGFROMMR(WinSendMsg(appState.hwndClient, WM_HELP, MPFROMSHORT(IDM_HELP), MPVOID)), 0u);
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "HELP");
    // A match of rfind at position 0 means the text starts with this line.
    EXPECT_EQ(boxes[0].text.rfind("Select options menu or scroll messages.\n", 0), 0u) << boxes[0].text;
    for (const char *key : {"PgUp", "End", "/  ?", "n  N", "Esc", "f ", "a ", "t ", "k ", "w ", "c ", "s ", "F1",
                            "Ctrl+C", "Ctrl+L", "Ctrl+U", "Ctrl+A", "q  F3"})
        EXPECT_NE(boxes[0].text.find(key), std::string::npos) << key;
    EXPECT_EQ(boxes[0].owner, appState.hwndClient);
    EXPECT_EQ(boxes[0].style, MB_OK | MB_INFORMATION);
}

TEST_F(MainWindow, ExitQuitsTheFrameAndCloseQuitsTheClient) {
    DrainQuits();
    EXPECT_EQ(LONGFROMMR(Command(IDM_EXIT)), 0u);
    // Comparing the whole vector demands exactly one quit as well as the right target.
    EXPECT_EQ(DrainQuits(), std::vector<HWND>{appState.hwndFrame});

    EXPECT_EQ(LONGFROMMR(WinSendMsg(appState.hwndClient, WM_CLOSE, MPVOID, MPVOID)), 0u);
    EXPECT_EQ(DrainQuits(), std::vector<HWND>{appState.hwndClient});
    EXPECT_TRUE(WinIsWindow(appState.hab, appState.hwndFrame)) << "closing destroyed the frame";
}

TEST_F(MainWindow, ClearLeavesOnlyBegin) {
    for (int i = 0; i < 310; i++)
        AppendLine(appState.hwndList, ("line " + std::to_string(i)).c_str());
    Command(IDM_CLEAR);
    EXPECT_EQ(Items(), std::vector<std::string>{"Begin..."});
    // The second Clear starts from a list that already holds Begin..., which shows that the line
    // is replaced and not added again.
    Command(IDM_CLEAR);
    EXPECT_EQ(Items(), std::vector<std::string>{"Begin..."});
}

TEST_F(MainWindow, ConnectedUsersReportWithNoServer) {
    Command(IDM_USERS);
    std::vector<std::string> expected{"Begin...", "** Connected Users ***", "", "No Connected Users", ""};
    EXPECT_EQ(Items(), expected);
}

TEST_F(MainWindow, MessageAreaOverhangsTheClientByOneBorder) {
    WinSetWindowPos(appState.hwndFrame, HWND_TOP, 0, 0, 640, 320, SWP_SIZE | SWP_MOVE | SWP_SHOW);
    // The returned quits are ignored; the call is there to dispatch what the resize left in the
    // queue before positions are read.
    DrainQuits();
    RECTL client;
    SWP list;
    WinQueryWindowRect(appState.hwndClient, &client);
    ASSERT_TRUE(WinQueryWindowPos(appState.hwndList, &list));
    // The origin is the lower left corner, so negative x and y push the list past the client's
    // left and bottom edges. With a border of 1 and a client 600 wide, the list starts at -1 and
    // is 602 wide, leaving one unit over on either side.
    EXPECT_EQ(list.x, -appState.cxBorder);
    EXPECT_EQ(list.y, -appState.cyBorder);
    EXPECT_EQ(list.cx, client.xRight - client.xLeft + 2 * appState.cxBorder);
    EXPECT_EQ(list.cy, client.yTop - client.yBottom + 2 * appState.cyBorder);
    // With a border of 0 the four checks above would also pass for a list that just fills the
    // client.
    EXPECT_GT(appState.cxBorder, 0);
}

TEST_F(MainWindow, EraseBackgroundAsksTheFrameToErase) {
    EXPECT_EQ(LONGFROMMR(WinSendMsg(appState.hwndClient, WM_ERASEBACKGROUND, MPVOID, MPVOID)), 1u);
}

} // namespace
} // namespace app_test
