/*
 * The About box and the log options dialog under the real WinDlgBox, with
 * the real sinks and real files in the test's own directory.
 */
#include "tests/app/app_fixture.h"

#include "dialogs/dialogs.h"
#include "platform/window/testing.h"

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

namespace app_test {
namespace {

void Press(HWND dlg, USHORT id) {
    WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0));
}
void SetCheck(HWND dlg, USHORT id, bool on) {
    WinSendDlgItemMsg(dlg, id, BM_SETCHECK, MPFROMSHORT(on ? 1 : 0), MPVOID);
}
bool Checked(HWND dlg, USHORT id) {
    return SHORT1FROMMR(WinSendDlgItemMsg(dlg, id, BM_QUERYCHECK, MPVOID, MPVOID)) != 0;
}
std::string EntryText(HWND dlg, USHORT id) {
    char buf[300];
    WinQueryDlgItemText(dlg, id, sizeof buf, buf);
    return buf;
}
std::string Name() {
    char buf[LOG_FILE_NAME_SIZE];
    QueryLogFileName(buf);
    return buf;
}

TEST_F(AppTest, AboutClosesOnlyOnOk) {
    RunDialog(AboutDlgProc, IDD_ABOUT, [](HWND dlg) {
        Press(dlg, DID_CANCEL); // what Esc produces
        Press(dlg, DID_CANCELBUTTON);
        EXPECT_TRUE(DialogOpen(dlg)) << "a command other than OK closed the About box";
        Press(dlg, DID_OKBUTTON);
    });
}

class LogOptions : public AppTest {
protected:
    // Opens the dialog, lets edit change the controls, then presses button.
    void Run(const DialogScript &edit, USHORT button = DID_OKBUTTON) {
        RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [&](HWND dlg) {
            edit(dlg);
            Press(dlg, button);
        });
    }
    static void FileOn(HWND dlg) { SetCheck(dlg, DID_LOGTOFILE, true); }
};

TEST_F(LogOptions, OpensWithTheCurrentSettings) {
    RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [this](HWND dlg) {
        EXPECT_TRUE(Checked(dlg, DID_TRUNCATELOG));
        EXPECT_TRUE(Checked(dlg, DID_SCREENSCROLL));
        EXPECT_FALSE(Checked(dlg, DID_IDLOGGING));
        EXPECT_FALSE(Checked(dlg, DID_LOGTOFILE));
        EXPECT_EQ(EntryText(dlg, DID_LOGFILENAME), "QELM.LOG");
        // Other commands (Esc's cancel among them) and other help ids leave it open.
        Press(dlg, DID_CANCEL);
        Press(dlg, 7);
        WinSendMsg(dlg, WM_HELP, MPFROMSHORT(3), MPVOID);
        EXPECT_TRUE(DialogOpen(dlg));
        EXPECT_TRUE(Boxes().empty());
        WinSendMsg(dlg, WM_HELP, MPFROMSHORT(DID_HELPBUTTON), MPVOID);
        EXPECT_TRUE(DialogOpen(dlg)) << "Help closed the dialog";
        Press(dlg, DID_CANCELBUTTON);
    });
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "HELP");
    EXPECT_EQ(boxes[0].text, "Enter log file name\nand options associated with logging");
    EXPECT_EQ(boxes[0].style, MB_OK | MB_INFORMATION);
    EXPECT_NE(boxes[0].owner, appState.hwndClient) << "the dialog owns its help box";
}

TEST_F(LogOptions, FileOutputOnWritesTheFile) {
    Run(FileOn);
    EXPECT_EQ(OutputSettings.logToFile, 1);
    EmitLine("hello");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "hello\r\n");
    EXPECT_EQ(Items().back(), "hello");
}

TEST_F(LogOptions, NewNameIsUpperCasedAndOpenedWithFileOutputOff) {
    Run([](HWND dlg) { WinSetDlgItemText(dlg, DID_LOGFILENAME, "new.log"); });
    EXPECT_EQ(Name(), "NEW.LOG");
    EXPECT_EQ(OutputSettings.logToFile, 0);
    EXPECT_TRUE(Exists(dir_ + "/NEW.LOG")) << "a new name is opened at once";
    RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [](HWND dlg) {
        EXPECT_EQ(EntryText(dlg, DID_LOGFILENAME), "NEW.LOG");
        Press(dlg, DID_CANCELBUTTON);
    });
}

TEST_F(LogOptions, ScreenAndIdentitySwitches) {
    Run([](HWND dlg) {
        SetCheck(dlg, DID_SCREENSCROLL, false);
        SetCheck(dlg, DID_IDLOGGING, true);
        SetCheck(dlg, DID_TRUNCATELOG, false);
    });
    EXPECT_EQ(OutputSettings.screenScroll, 0);
    EXPECT_EQ(OutputSettings.idLogging, 1);
    EXPECT_EQ(OutputSettings.truncateLog, 0);
    EmitLine("nowhere");
    EXPECT_EQ(Items(), std::vector<std::string>{"Begin..."});
    RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [](HWND dlg) {
        EXPECT_FALSE(Checked(dlg, DID_TRUNCATELOG)) << "Truncate off did not stay off";
        EXPECT_TRUE(Checked(dlg, DID_IDLOGGING));
        Press(dlg, DID_CANCELBUTTON);
    });
}

TEST_F(LogOptions, TruncateCutsTheOpenFile) {
    Run(FileOn);
    EmitLine("first line");
    EmitLine("second line");
    ASSERT_EQ(ReadFile(dir_ + "/QELM.LOG"), "first line\r\nsecond line\r\n");

    Run([](HWND) {}); // Truncate is checked by default; file output stays on
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "");
    EmitLine("after");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "after\r\n") << "the next line must land at the start";

    Run([](HWND dlg) { SetCheck(dlg, DID_TRUNCATELOG, false); });
    EmitLine("kept");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "after\r\nkept\r\n");
}

TEST_F(LogOptions, TruncateThenNewNameCutsTheOldFileFirst) {
    Run(FileOn);
    EmitLine("old content");
    Run([](HWND dlg) { WinSetDlgItemText(dlg, DID_LOGFILENAME, "second.log"); });
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "");
    EmitLine("to the new file");
    EXPECT_EQ(ReadFile(dir_ + "/SECOND.LOG"), "to the new file\r\n");
}

TEST_F(LogOptions, SameNameInOtherCaseDoesNotReopen) {
    Run(FileOn);
    EmitLine("aaaa");
    // A reopen would start the file afresh at its next line.
    Run([](HWND dlg) {
        WinSetDlgItemText(dlg, DID_LOGFILENAME, "Qelm.Log");
        SetCheck(dlg, DID_TRUNCATELOG, false);
    });
    EmitLine("bbbb");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "aaaa\r\nbbbb\r\n");
    EXPECT_EQ(Name(), "QELM.LOG");
}

TEST_F(LogOptions, FileOutputSwitchedOnAgainReopens) {
    Run(FileOn);
    EmitLine("aaaa");
    Run([](HWND dlg) {
        SetCheck(dlg, DID_LOGTOFILE, false);
        SetCheck(dlg, DID_TRUNCATELOG, false);
    });
    EmitLine("not in the file");
    Run([](HWND dlg) {
        SetCheck(dlg, DID_LOGTOFILE, true);
        SetCheck(dlg, DID_TRUNCATELOG, false);
    });
    EmitLine("bbbb");
    // Truncate unchecked: the reopen keeps what the file holds.
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "aaaa\r\nbbbb\r\n");
    Run([](HWND dlg) {
        SetCheck(dlg, DID_LOGTOFILE, false);
        SetCheck(dlg, DID_TRUNCATELOG, false);
    });
    Run([](HWND dlg) { // Truncate checked: the reopen starts the file anew at its next line
        SetCheck(dlg, DID_LOGTOFILE, true);
        SetCheck(dlg, DID_TRUNCATELOG, true);
    });
    EmitLine("cccc");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "cccc\r\n");
}

// Log File switched on with Truncate unchecked keeps the file's content and
// writes after it, its last line finished first; checked, the file starts
// anew at its first line.  An open that writes nothing changes no byte.
TEST_F(LogOptions, TruncateUncheckedKeepsTheContentAndAppends) {
    const std::string log = dir_ + "/QELM.LOG";
    struct Case {
        const char *what;
        bool exists;
        std::string before;
        bool truncate;
        std::string after; // once "new" is written
    } cases[] = {
        {"whole lines", true, "old line\r\n", false, "old line\r\nnew\r\n"},
        {"last line without its line end", true, "old\r\nno end", false, "old\r\nno end\r\nnew\r\n"},
        {"a lone byte", true, "x", false, "x\r\nnew\r\n"},
        {"ends in CR", true, "half\r", false, "half\r\nnew\r\n"},
        {"ends in LF", true, "unix line\n", false, "unix line\nnew\r\n"},
        {"empty", true, "", false, "new\r\n"},
        {"missing", false, "", false, "new\r\n"},
        {"checked: anew", true, "old line, longer than the new\r\nno end", true, "new\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OutputResetForTest();
        unlink(log.c_str());
        if (c.exists)
            WriteFile(log, c.before);
        auto edit = [&](HWND dlg) {
            SetCheck(dlg, DID_LOGTOFILE, true);
            SetCheck(dlg, DID_TRUNCATELOG, c.truncate);
        };
        Run(edit);
        ASSERT_NE(OutputSettings.logFileHandle, 0);
        EXPECT_EQ(ReadFile(log), c.before) << "the open alone changed the file";
        EmitLine("new");
        EXPECT_EQ(ReadFile(log), c.after);
        EmitLine("more");
        CloseLogFile();
        EXPECT_EQ(ReadFile(log), c.after + "more\r\n");
    }
}

// Another thread keeps emitting while Ok switches file output on.  A line
// that the thread sent after it saw file output on was routed to the file,
// so it must still be in the file afterwards: the reopen of the switch must
// not start the file afresh behind lines that already went to it.
TEST_F(LogOptions, LinesRoutedToTheFileWhileItIsSwitchedOnStayInIt) {
    OutputSettings.screenScroll = 0; // the emitter must not wait for this thread's window
    const std::string log = dir_ + "/QELM.LOG";
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        std::atomic<bool> stop{false};
        std::vector<int> routed; // lines emitted after file output was seen on
        std::thread emitter([&] {
            for (int i = 0; !stop.load() || routed.empty(); i++) {
                bool on = OutputSettings.logToFile.load() != 0;
                EmitLine(("line " + std::to_string(i)).c_str());
                if (on)
                    routed.push_back(i);
            }
        });
        Run([](HWND dlg) {
            SetCheck(dlg, DID_LOGTOFILE, true);
            SetCheck(dlg, DID_TRUNCATELOG, false);
        });
        stop = true;
        emitter.join();

        std::set<std::string> inFile;
        std::istringstream in(ReadFile(log));
        for (std::string line; std::getline(in, line);)
            inFile.insert(line.substr(0, line.size() - 1)); // without the CR
        for (int i : routed)
            ASSERT_TRUE(inFile.count("line " + std::to_string(i))) << "line " << i << " left the file";

        Run([](HWND dlg) {
            SetCheck(dlg, DID_LOGTOFILE, false);
            SetCheck(dlg, DID_TRUNCATELOG, false);
        });
    }
}

// The log options dialog has disabled the main frame when a write error box
// comes up on its own thread: the box still has the frame as its owner, and
// the dialog's end leaves the frame disabled and inactive under the box;
// the box's end gives it back.
TEST_F(LogOptions, AWriteErrorBoxNestsOverTheDialogsFrame) {
    setenv("QELM_MSGBOX_AUTO", "0", 1); // a real box that waits for a key
    OutputSettings.screenScroll = 0;
    OutputSettings.truncateLog = 0;
    OutputSettings.logToFile = 1;
    qelm_test::FullLogFile full(dir_ + "/QELM.LOG");
    HWND frame = appState.hwndFrame;
    auto disabled = [frame] { return (WinQueryWindowULong(frame, QWL_STYLE) & WS_DISABLED) != 0; };
    HWND box = 0;
    RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [&](HWND dlg) {
        std::thread writer([] { EmitLine("cannot be written"); });
        writer.join();
        ASSERT_TRUE(PumpUntil([&] {
            HWND f = qelm::win::testing::FocusWindow();
            box = f ? WinQueryWindow(f, QW_PARENT, FALSE) : 0;
            char caption[32] = "";
            if (box)
                WinQueryWindowText(box, sizeof caption, caption);
            return std::string(caption) == "LOG FILE ERROR";
        }));
        EXPECT_EQ(WinQueryWindow(box, QW_OWNER, FALSE), frame) << "the box is not owned by the frame";
        Press(dlg, DID_CANCELBUTTON);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    PumpUntil([&] { return std::chrono::steady_clock::now() > until; }); // the dialog's end settles
    EXPECT_TRUE(disabled()) << "the dialog's end enabled the frame under the box";
    EXPECT_NE(WinQueryActiveWindow(HWND_DESKTOP, FALSE), frame);
    qelm::win::testing::InjectVirtualKey(VK_ENTER);
    ASSERT_TRUE(PumpUntil([] { return OutputTestWaitBoxes(0); }));
    PumpUntil([&] { return !disabled(); });
    EXPECT_FALSE(disabled()) << "the box's end left the frame disabled";
}

TEST_F(LogOptions, NameThatCannotBeOpenedShowsTheBoxAndLeavesFileOutputOff) {
    HWND dialog = NULLHANDLE;
    Run([&dialog](HWND dlg) {
        dialog = dlg;
        WinSetDlgItemText(dlg, DID_LOGFILENAME, "nodir/x.log");
        SetCheck(dlg, DID_LOGTOFILE, true);
    });
    EXPECT_EQ(OutputSettings.logToFile, 0);
    EXPECT_EQ(Name(), "NODIR/X.LOG");
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "LOG FILE ERROR");
    EXPECT_EQ(boxes[0].owner, dialog) << "the error box belongs to the dialog";
    EXPECT_EQ(boxes[0].style, MB_CANCEL | MB_ICONHAND);
    EXPECT_EQ(boxes[0].text.rfind("Error ", 0), 0u) << boxes[0].text;
    EXPECT_NE(boxes[0].text.find(" opening NODIR/X.LOG.  Try a new name."), std::string::npos) << boxes[0].text;
    EmitLine("screen only");
    EXPECT_EQ(Boxes().size(), 1u) << "a line tried the file again";
    RunDialog(LogOptionsDlgProc, IDD_LOGOPTIONS, [](HWND dlg) {
        EXPECT_FALSE(Checked(dlg, DID_LOGTOFILE));
        EXPECT_EQ(EntryText(dlg, DID_LOGFILENAME), "NODIR/X.LOG");
        Press(dlg, DID_CANCELBUTTON);
    });
}

TEST_F(LogOptions, CancelChangesNothing) {
    Run(FileOn);
    EmitLine("kept");
    Run(
        [](HWND dlg) {
            WinSetDlgItemText(dlg, DID_LOGFILENAME, "changed.log");
            SetCheck(dlg, DID_LOGTOFILE, false);
            SetCheck(dlg, DID_SCREENSCROLL, false);
            SetCheck(dlg, DID_IDLOGGING, true);
            SetCheck(dlg, DID_TRUNCATELOG, false);
        },
        DID_CANCELBUTTON);
    EXPECT_EQ(Name(), "QELM.LOG");
    EXPECT_EQ(OutputSettings.logToFile, 1);
    EXPECT_EQ(OutputSettings.screenScroll, 1);
    EXPECT_EQ(OutputSettings.idLogging, 0);
    EXPECT_EQ(OutputSettings.truncateLog, 1);
    EXPECT_FALSE(Exists(dir_ + "/CHANGED.LOG"));
    EmitLine("still");
    EXPECT_EQ(ReadFile(dir_ + "/QELM.LOG"), "kept\r\nstill\r\n");
}

} // namespace
} // namespace app_test
