/*
 * Dialogs driven by keys through the real input routing and the real
 * controls: tab order and first focus on a template shaped like the log
 * options dialog, Enter on the default button or the focused push button,
 * Esc as DID_CANCEL, Space on a check box; WM_QUIT inside the modal loop;
 * cross-thread sends answered while a dialog or a message box is open.
 */
#include <atomic>

#include "platform/resource.h"
#include "platform/window/builtin.h"
#include "platform/window/testing.h"
#include "tests/common/sys_util.h"
#include "tests/window/core_fixture.h"

namespace qelm::test {
namespace {

namespace wt = qelm::win::testing;

const DLGITEMDEF kOptionsItems[] = {
    {WC_FRAME, 9, nullptr, 0x14000090, 10, 17, 209, 91, 0},
    {WC_STATIC, 0xFFFF, "Log File: ", 0x80010101, 6, 74, 50, 10, 0},
    {WC_ENTRYFIELD, 11, "qelm.log", 0x8002000C, 63, 76, 100, 8, 0},
    {WC_BUTTON, 14, "Truncate Log File before proceeding", 0x80020002, 10, 58, 171, 10, 0},
    {WC_BUTTON, 16, "ID Logging On/Off", 0x80020002, 10, 41, 95, 9, 0},
    {WC_BUTTON, 12, "Log File On/Off", 0x80020002, 10, 24, 91, 9, 0},
    {WC_BUTTON, 13, "Screen Scroll On/Off", 0x80020002, 106, 24, 103, 9, 0},
    {WC_BUTTON, 6, "Ok", 0x80020400, 7, 4, 38, 12, 0},
    {WC_BUTTON, 10, "Cancel", 0x80020400, 51, 4, 38, 12, 0},
    {WC_BUTTON, 2, "Help", 0x80020500, 97, 4, 38, 12, 0},
};
const DLGTEMPLATE kOptions = {sizeof kOptionsItems / sizeof kOptionsItems[0], kOptionsItems};
// Shaped like the server name box: controls close to the top and right.
// (The statics have ids of their own here, so the test can find them.)
const DLGITEMDEF kServerItems[] = {
    {WC_FRAME, 7, nullptr, 0x14000090, 63, 67, 148, 55, 0},
    {WC_STATIC, 100, "Server Name:", 0x80010000, 8, 40, 60, 8, 0},
    {WC_ENTRYFIELD, 8, "", 0x8002000C, 79, 40, 59, 8, 0},
    {WC_BUTTON, 6, "OK", 0x80020400, 11, 13, 38, 13, 0},
    {WC_BUTTON, 10, "Cancel", 0x80020000, 54, 13, 38, 13, 0},
    {WC_BUTTON, 2, "Help", 0x80020100, 101, 13, 38, 13, 0},
};
const DLGTEMPLATE kServer = {sizeof kServerItems / sizeof kServerItems[0], kServerItems};
// Shaped like the About box: the OK button 2 units above the bottom.
const DLGITEMDEF kAboutItems[] = {
    {WC_FRAME, 5, "", 0x14000090, 10, 23, 190, 45, 0},
    {WC_STATIC, 100, "Qelm Logging Utility", 0x80000101, 17, 25, 156, 14, 0},
    {WC_STATIC, 101, "Version 1.00", 0x80000101, 55, 17, 82, 8, 0},
    {WC_BUTTON, 1, "OK", 0x80020400, 5, 2, 38, 12, 0},
};
const DLGTEMPLATE kAbout = {sizeof kAboutItems / sizeof kAboutItems[0], kAboutItems};
const RESOURCEDEF kRes[] = {{RT_DIALOG, 9, &kOptions}, {RT_DIALOG, 7, &kServer}, {RT_DIALOG, 5, &kAbout}};
const RESOURCETABLE kTable = {3, kRes};

// One key and what must hold once the dialog has handled it.
struct KeyStep {
    const char* what;
    uint16_t vk;       // 0: a plain character
    char ch;
    uint16_t fs_extra;
    USHORT focus_id;   // the focus afterwards
    const char* event; // the command or help the procedure got, "" for none
};

const KeyStep kSteps[] = {
    {"first focus", 0, 0, 0, 11, ""},
    {"Tab", VK_TAB, 0, 0, 14, ""},
    {"Space toggles", VK_SPACE, 0, 0, 14, ""},
    {"Tab", VK_TAB, 0, 0, 16, ""},
    {"Tab", VK_TAB, 0, 0, 12, ""},
    {"Tab", VK_TAB, 0, 0, 13, ""},
    {"Enter on a check box presses Ok", VK_ENTER, 0, 0, 13, "C6"},
    {"Tab", VK_TAB, 0, 0, 6, ""},
    {"Tab", VK_TAB, 0, 0, 10, ""},
    {"Enter on Cancel presses Cancel", VK_ENTER, 0, 0, 10, "C10"},
    {"Tab", VK_TAB, 0, 0, 2, ""},
    {"Enter on Help sends WM_HELP", VK_ENTER, 0, 0, 2, "H2"},
    {"Tab wraps", VK_TAB, 0, 0, 11, ""},
    {"Shift+Tab wraps back", VK_BACKTAB, 0, KC_SHIFT, 2, ""},
    {"Esc is DID_CANCEL", VK_ESC, 0, 0, 2, "C2"},
};

// The dialog records what reaches it; a driver thread types like a user and
// waits for each key's effect before the next.
struct Script {
    std::mutex mu;
    std::string events;
    HWND dlg = 0;
} g_script;

USHORT FocusId() {
    HWND f = wt::FocusWindow();
    return f ? WinQueryWindowUShort(f, QWS_ID) : 0;
}

std::string Events() {
    std::lock_guard<std::mutex> g(g_script.mu);
    return g_script.events;
}

using qelm_test::WaitFor;

MRESULT OptionsProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG: {
        std::lock_guard<std::mutex> g(g_script.mu);
        g_script.dlg = hwnd;
        return MRFROMSHORT(FALSE);
    }
    case WM_COMMAND:
    case WM_HELP: {
        std::lock_guard<std::mutex> g(g_script.mu);
        g_script.events += (msg == WM_COMMAND ? "C" : "H") + std::to_string(SHORT1FROMMP(mp1));
        return nullptr;
    }
    case WM_USER: WinDismissDlg(hwnd, 77); return nullptr;
    default: return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
}

class DialogTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        WinSetModuleResources(0, &kTable);
        std::lock_guard<std::mutex> g(g_script.mu);
        g_script.events.clear();
        g_script.dlg = 0;
    }
};

TEST_F(DialogTest, KeyboardNavigationFollowsTheTemplate) {
    std::vector<std::string> failures;
    std::thread user([&] {
        if (!WaitFor([] { return FocusId() == 11; })) failures.push_back("first focus: " + std::to_string(FocusId()));
        HWND dlg;
        {
            std::lock_guard<std::mutex> g(g_script.mu);
            dlg = g_script.dlg;
        }
        HWND check14 = WinWindowFromID(dlg, 14);
        for (const KeyStep& s : kSteps) {
            if (!s.vk) continue; // the first row is the state before any key
            ULONG check_before = LONGFROMMR(WinSendMsg(check14, BM_QUERYCHECK, nullptr, nullptr));
            wt::InjectVirtualKey(s.vk, s.fs_extra);
            auto toggled = [&] {
                return s.vk != VK_SPACE || LONGFROMMR(WinSendMsg(check14, BM_QUERYCHECK, nullptr, nullptr)) != check_before;
            };
            bool ok = WaitFor([&] { return FocusId() == s.focus_id && Events() == s.event && toggled(); });
            if (!ok)
                failures.push_back(std::string(s.what) + ": focus " + std::to_string(FocusId()) + " events '" +
                                   Events() + "', want " + std::to_string(s.focus_id) + " '" + s.event + "'");
            std::lock_guard<std::mutex> g(g_script.mu);
            g_script.events.clear();
        }
        WinPostMsg(dlg, WM_USER, nullptr, nullptr);
    });
    USHORT r = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, OptionsProc, 0, 9, nullptr);
    user.join();
    EXPECT_EQ(r, 77);
    for (auto& f : failures) ADD_FAILURE() << f;
}

MRESULT QuitProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_INITDLG) {
        WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr);
        return MRFROMSHORT(FALSE);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

TEST_F(DialogTest, QuitInsideTheModalLoopEndsItAndStaysQueued) {
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, QuitProc, 0, 9, nullptr), DID_ERROR);
    QMSG m;
    EXPECT_FALSE(WinGetMsg(hab_, &m, 0, 0, 0));
    EXPECT_EQ(m.msg, WM_QUIT);
}

TEST_F(DialogTest, QueryDlgItemTextCutsToTheBuffer) {
    static HWND dlg_seen;
    struct L {
        static MRESULT Proc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
            if (msg == WM_INITDLG) {
                dlg_seen = hwnd;
                WinSetDlgItemText(hwnd, 11, "ABCDEFGHIJ");
                WinDismissDlg(hwnd, 5);
                char buf[5] = "zzzz";
                USHORT n = WinQueryDlgItemText(hwnd, 11, sizeof buf, buf);
                EXPECT_EQ(n, 4);
                EXPECT_STREQ(buf, "ABCD");
                EXPECT_EQ(WinQueryDlgItemText(hwnd, 999, sizeof buf, buf), 0);
                EXPECT_STREQ(buf, "");
                return MRFROMSHORT(FALSE);
            }
            return WinDefDlgProc(hwnd, msg, mp1, mp2);
        }
    };
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, L::Proc, 0, 9, nullptr), 5);
    EXPECT_FALSE(WinIsWindow(hab_, dlg_seen));
}

// ---- Cross-thread sends while a modal window runs ----------------------------------

std::atomic<int> g_user_calls{0};
MRESULT CountProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_USER + 5) return MRFROMLONG(++g_user_calls);
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

struct SendWhileModal {
    HWND target = 0;
    std::atomic<int> answered{0};
    std::thread t;
    void Start() {
        t = std::thread([this] {
            HAB hab = WinInitialize(0);
            HMQ hmq = WinCreateMsgQueue(hab, 0);
            for (int i = 0; i < 20; ++i)
                if (WinSendMsg(target, WM_USER + 5, nullptr, nullptr)) ++answered;
            // All answered while the main thread sat in its modal loop: close it.
            wt::InjectVirtualKey(VK_ESC);
            WinDestroyMsgQueue(hmq);
            WinTerminate(hab);
        });
    }
};

MRESULT CancelProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == DID_CANCEL) {
        WinDismissDlg(hwnd, 3);
        return nullptr;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

// Where a template leaves a margin of half a cell or more between a control
// and the frame's edge, a row or column stays free between that control and
// the one-cell border: nothing sits against the border.
struct Gaps {
    std::vector<std::string> touching;
} g_layout;

MRESULT LayoutProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg != WM_INITDLG) return WinDefDlgProc(hwnd, msg, mp1, mp2);
    auto* t = static_cast<const DLGTEMPLATE*>(mp2);
    win::WindowCellRect d;
    win::QueryWindowCells(hwnd, &d);
    const DLGITEMDEF& f = t->aItems[0];
    for (USHORT i = 1; i < t->cItems; ++i) {
        const DLGITEMDEF& it = t->aItems[i];
        HWND c = WinWindowFromID(hwnd, it.id);
        win::WindowCellRect r;
        if (it.id == 0xFFFF || !c || !win::QueryWindowCells(c, &r)) continue;
        const struct {
            const char* side;
            int margin_px, half_cell, gap;
        } sides[] = {
            {"left", it.x * 2, 4, r.col - (d.col + 1)},
            {"right", (f.cx - it.x - it.cx) * 2, 4, (d.col + d.cols - 1) - (r.col + r.cols)},
            {"top", (f.cy - it.y - it.cy) * 2, 8, r.row - (d.row + 1)},
            {"bottom", it.y * 2, 8, (d.row + d.rows - 1) - (r.row + r.rows)},
        };
        for (const auto& sd : sides)
            if (sd.margin_px >= sd.half_cell && sd.gap < 1)
                g_layout.touching.push_back(std::string(it.pszText) + " " + sd.side);
    }
    WinPostMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
    return MRFROMSHORT(FALSE);
}

TEST_F(DialogTest, TemplateMarginsSurviveTheCellBorder) {
    for (USHORT id : {9, 7, 5}) {
        SCOPED_TRACE(id);
        g_layout.touching.clear();
        auto* t = static_cast<const DLGTEMPLATE*>(WinQueryResource(0, RT_DIALOG, id));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, LayoutProc, 0, id, const_cast<DLGTEMPLATE*>(t)), DID_CANCEL);
        EXPECT_EQ(g_layout.touching, std::vector<std::string>{});
    }
}

TEST_F(DialogTest, CrossThreadSendsAreAnsweredWhileADialogIsOpen) {
    ASSERT_TRUE(WinRegisterClass(hab_, "Count", CountProc, 0, 0));
    HWND target = WinCreateWindow(HWND_DESKTOP, "Count", "", 0, 0, 0, 1, 1, 0, HWND_TOP, 1, nullptr, nullptr);
    g_user_calls = 0;
    SendWhileModal s;
    s.target = target;
    struct Starter {
        static MRESULT Proc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
            if (msg == WM_INITDLG) {
                WinPostMsg(hwnd, WM_USER, nullptr, nullptr);
                return MRFROMSHORT(FALSE);
            }
            if (msg == WM_USER) {
                static_cast<SendWhileModal*>(WinQueryWindowPtr(hwnd, QWL_USER))->Start();
                return nullptr;
            }
            return CancelProc(hwnd, msg, mp1, mp2);
        }
    };
    // The dialog finds its driver through the creation parameters.
    struct Init {
        static MRESULT Proc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
            if (msg == WM_INITDLG) WinSetWindowPtr(hwnd, QWL_USER, mp2);
            return Starter::Proc(hwnd, msg, mp1, mp2);
        }
    };
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, target, Init::Proc, 0, 9, &s), 3);
    s.t.join();
    EXPECT_EQ(s.answered, 20);
}

TEST_F(DialogTest, CrossThreadSendsAreAnsweredWhileAMessageBoxIsOpen) {
    ASSERT_TRUE(WinRegisterClass(hab_, "Count", CountProc, 0, 0));
    HWND target = WinCreateWindow(HWND_DESKTOP, "Count", "", 0, 0, 0, 1, 1, 0, HWND_TOP, 1, nullptr, nullptr);
    g_user_calls = 0;
    SendWhileModal s;
    s.target = target;
    // The sender starts once the box is up; Esc then does nothing to an
    // OK-only box except end it as OK.
    std::thread starter([&] {
        while (!wt::FocusWindow()) std::this_thread::yield();
        s.Start();
    });
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, target, "Text\nsecond line", "CAPTION", 0, MB_OK | MB_INFORMATION), MBID_OK);
    starter.join();
    s.t.join();
    EXPECT_EQ(s.answered, 20);
}

TEST_F(DialogTest, MessageBoxOnAnotherThreadTakesInputFromTheDisplayThread) {
    // The reader-thread case: the box's thread is not the display thread.
    std::atomic<USHORT> result{0};
    std::thread reader([&] {
        HAB hab = WinInitialize(0);
        HMQ hmq = WinCreateMsgQueue(hab, 0);
        result = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Error 5 opening X.", "LOG FILE ERROR", 0,
                               MB_CANCEL | MB_ICONHAND);
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    });
    ASSERT_TRUE(PumpUntil([] { return wt::FocusWindow() != 0; }));
    // The box is drawn by the display thread's paint pass.
    ASSERT_TRUE(PumpUntil([] {
        wt::RunPendingPaint();
        for (auto& row : wt::ScreenText())
            if (row.find("LOG FILE ERROR") != std::string::npos) return true;
        return false;
    }));
    wt::InjectVirtualKey(VK_ESC); // Cancel exists: Esc picks it
    ASSERT_TRUE(PumpUntil([&] { return result != 0; }));
    reader.join();
    EXPECT_EQ(result, MBID_CANCEL);
}

// Two modal windows on different threads with the same owner (the log
// options dialog on the main thread, a log file box on its own thread): the
// second records the owner too, and the first to end leaves the frame
// disabled and inactive under the other; only the last one enables it.
TEST_F(DialogTest, ModalWindowsOfTwoThreadsNestOnTheirOwner) {
    ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER;
    HWND frame = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, nullptr, "Main", 0, 0, 0, nullptr);
    ASSERT_NE(frame, 0u);
    WinSetWindowPos(frame, HWND_TOP, 0, 0, 400, 200, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    auto enabled = [frame] { return (WinQueryWindowULong(frame, QWL_STYLE) & WS_DISABLED) == 0; };
    auto settle = [this] { PumpUntil([] { return false; }, 200); };
    struct Box {
        std::atomic<HWND> hwnd{0};
        std::atomic<USHORT> result{0};
        std::thread t;
    } first, second;
    auto show = [&, frame](Box& b, const char* caption) {
        b.t = std::thread([&b, frame, caption] {
            HAB hab = WinInitialize(0);
            HMQ hmq = WinCreateMsgQueue(hab, 0);
            b.result = WinMessageBox(HWND_DESKTOP, frame, "text", caption, 0, MB_CANCEL);
            WinDestroyMsgQueue(hmq);
            WinTerminate(hab);
        });
        // The box is up once its Cancel button has the focus.
        EXPECT_TRUE(PumpUntil([&] {
            HWND f = wt::FocusWindow();
            HWND box = f ? WinQueryWindow(f, QW_PARENT, FALSE) : 0;
            if (!box || box == first.hwnd) return false;
            char text[64] = "";
            WinQueryWindowText(box, sizeof text, text);
            if (std::string(text) != caption) return false;
            b.hwnd = box;
            return true;
        }));
    };
    show(first, "DIALOG");
    EXPECT_FALSE(enabled());
    show(second, "LOG FILE ERROR");
    ASSERT_NE(second.hwnd.load(), 0u);
    EXPECT_EQ(WinQueryWindow(second.hwnd, QW_OWNER, FALSE), frame) << "the second box records its owner";

    WinPostMsg(first.hwnd, WM_COMMAND, MPFROMSHORT(MBID_CANCEL), MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0));
    ASSERT_TRUE(PumpUntil([&] { return first.result != 0; }));
    first.t.join();
    settle();
    EXPECT_FALSE(enabled()) << "enabled while the other box is still up";
    EXPECT_NE(WinQueryActiveWindow(HWND_DESKTOP, FALSE), frame) << "activated under the other box";

    WinPostMsg(second.hwnd, WM_COMMAND, MPFROMSHORT(MBID_CANCEL), MPFROM2SHORT(CMDSRC_PUSHBUTTON, 0));
    ASSERT_TRUE(PumpUntil([&] { return second.result != 0; }));
    second.t.join();
    settle();
    EXPECT_TRUE(enabled()) << "the last box to end enables its owner";
    EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP, FALSE), frame);
    WinDestroyWindow(frame);
}

} // namespace
} // namespace qelm::test
