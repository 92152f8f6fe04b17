/*
 * Frames as the application makes them: the message sequence of creation
 * and sizing, accelerators and system keys, the menu bar through F10 and
 * Alt+letter, mouse activation, title bar drags and the wheel, min/max,
 * the task list, signals, and coalesced painting read back from the screen.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>

#include "platform/resource.h"
#include "platform/window/testing.h"
#include "tests/window/core_fixture.h"

namespace qelm::test {
namespace {

namespace wt = qelm::win::testing;
using Mouse = qelm::term::InputEvent::Mouse;

// The tilde marks the letter that picks an item while the menu is open; the key name after the tab
// is only text. The key itself works through kAccels, which repeats the command numbers 8, 9 and
// 15, so a change to one table needs the same change in the other.
const MENUITEMDEF kOptionsItems[] = {
    {MIS_TEXT, 0, 8, "~Clear Message Area\t^C", nullptr},
    {MIS_TEXT, 0, 9, "~Log Messages to File...\t^L", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, nullptr, nullptr},
    {MIS_TEXT, 0, 15, "E~xit \tF3", nullptr},
};
// The item count is written by hand here and in the tables below, and has to follow the length of
// the array it points to.
const MENUTEMPLATE kOptionsMenu = {4, kOptionsItems};
const MENUITEMDEF kBarItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, 4, "~Options", &kOptionsMenu},
    {MIS_HELP, 0, 2, "~Help", nullptr},
};
const MENUTEMPLATE kMenu = {2, kBarItems};
// Commands 5 and 17 have no menu item, so they show that an accelerator works without one. Ctrl+T
// must stay out of this table: a test expects that key to reach the client untranslated.
const ACCEL kAccels[] = {
    {AF_CHAR | AF_CONTROL, 'a', 5}, {AF_CHAR | AF_CONTROL, 'l', 9}, {AF_CHAR | AF_CONTROL, 'c', 8},
    {AF_CHAR | AF_CONTROL, 'u', 17}, {AF_VIRTUALKEY, VK_F3, 15},
};
const ACCELTABLE kAccel = {5, 437, kAccels};
// An XPM image: 4 by 4 pixels, 2 colours, 1 character per pixel, with '.' red and '#' transparent.
const char* const kXpm[] = {"4 4 2 1", ". c #FF0000", "# c None", "..##", "..##", "##..", "##.."};
const POINTERDEF kIcon = {kXpm, kXpm};
const STRINGDEF kStrings[] = {{0, ""}, {1, "Qelm Logger"}};
const STRINGTABLE kStringTable = {2, kStrings};
// The menu, accelerator table and icon share id 1, the resource id that MakeMain passes when it
// creates the frame.
const RESOURCEDEF kRes[] = {
    {RT_MENU, 1, &kMenu}, {RT_ACCELTABLE, 1, &kAccel}, {RT_POINTER, 1, &kIcon}, {RT_STRING, 1, &kStringTable}};
const RESOURCETABLE kTable = {4, kRes};

// A global because a window procedure is a plain function without access to the fixture. It
// outlives each test, so SetUp clears it.
std::vector<Seen> g_seen;
MRESULT ClientProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    // Painting and mouse movement are left out, since how often they arrive is not part of the
    // sequences the tests compare.
    if (msg != WM_PAINT && msg != WM_MOUSEMOVE)
        g_seen.push_back({hwnd, msg, (uintptr_t)mp1, (uintptr_t)mp2});
    // Answered here and kept from the default procedure, so a test can provoke a close and still
    // use the frame afterwards.
    if (msg == WM_CLOSE) return nullptr;
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// The longest line fits the buffer: 4 hex digits for the message, 16 for each parameter and 23
// characters of fixed text make 59, plus the terminator.
std::string Describe(const std::vector<Seen>& v) {
    std::string s;
    for (auto& m : v) {
        char buf[64];
        snprintf(buf, sizeof buf, "  msg 0x%04X mp1 0x%lX mp2 0x%lX\n", m.msg, (unsigned long)m.mp1, (unsigned long)m.mp2);
        s += buf;
    }
    return s;
}

// Expected messages: 0 in mp1/mp2 of the table means "any".
struct Want {
    USHORT msg;
    uintptr_t mp1;
    uintptr_t mp2;
};
// Both length and order must match, so one extra message fails the comparison. Because 0 is the
// wildcard, a FALSE in a table also accepts any value. The window handle is not compared.
void ExpectSequence(const std::vector<Seen>& got, const std::vector<Want>& want, const char* what) {
    bool ok = got.size() == want.size();
    // The loop runs only when the sizes are equal, which keeps want[i] in range, and it stops at
    // the first mismatch.
    for (size_t i = 0; ok && i < got.size(); ++i)
        ok = got[i].msg == want[i].msg && (!want[i].mp1 || got[i].mp1 == want[i].mp1) &&
             (!want[i].mp2 || got[i].mp2 == want[i].mp2);
    if (!ok) {
        // The wanted entries are turned into Seen records so that Describe prints both lists in
        // the same form and they can be compared line by line.
        std::vector<Seen> w;
        for (auto& x : want) w.push_back({0, x.msg, x.mp1, x.mp2});
        ADD_FAILURE() << what << ": got\n" << Describe(got) << "want\n" << Describe(w);
    }
}

// Adds the resources and a recording client class to the headless set-up. The usual pattern in a
// test is MakeMain, then Take to discard the creation messages, then inject input and look at what
// the next Take returns.
class FrameTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Has to come before MakeMain, which looks up its resources in the same module, 0. The
        // tables are static, so they stay valid for the whole run.
        WinSetModuleResources(0, &kTable);
        ASSERT_TRUE(WinRegisterClass(hab_, "PClass", ClientProc, CS_SIZEREDRAW, 0));
        g_seen.clear();
    }
    // The frame is created hidden and then sized, moved and shown in one call, so the client sees
    // one WM_SIZE from creation and one with the final size. These messages stay in g_seen until a
    // Take.
    HWND MakeMain() {
        ULONG fcf = 0x0000CC3F;
        frame_ = WinCreateStdWindow(HWND_DESKTOP, WS_SYNCPAINT, &fcf, "PClass", nullptr, 0, 0, 1, &client_);
        WinSetWindowText(frame_, "Qelm Logger");
        WinSetWindowPos(frame_, HWND_TOP, 20, 10, 500, 125, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        return frame_;
    }
    // Runs the queue until it is empty (and the posted work is done).
    void Drain() {
        QMSG m;
        // The bound keeps a window that goes on posting to itself from turning the drain into an
        // endless loop.
        for (int i = 0; i < 10000 && WinPeekMsg(hab_, &m, 0, 0, 0, PM_REMOVE); ++i) WinDispatchMsg(hab_, &m);
    }
    // Drains first, so that injected input has reached ClientProc before the record is copied, and
    // then empties the record so the next call returns only newer messages.
    std::vector<Seen> Take() {
        Drain();
        auto v = g_seen;
        g_seen.clear();
        return v;
    }
    // Pending painting is done first, otherwise the rows would still show the screen as it was
    // before the latest change. The search goes row by row, so text that wraps is not found.
    bool ScreenHas(const std::string& s) {
        wt::RunPendingPaint();
        for (auto& row : wt::ScreenText())
            if (row.find(s) != std::string::npos) return true;
        return false;
    }
    HWND frame_ = 0, client_ = 0;
};

TEST_F(FrameTest, CreationSizingAndDestroyInOrder) {
    MakeMain();
    ASSERT_NE(frame_, 0u);
    RECTL r;
    WinQueryWindowRect(client_, &r);
    // 500 x 125 pixels less a border cell each side, a title row and a menu row.
    EXPECT_EQ(r.xRight, 500 - 16);
    // In numbers: 125 less 32 for the two border rows and 32 for the title and menu rows leaves
    // 61. The width is 500 - 16 = 484.
    EXPECT_EQ(r.yTop, 125 - 2 * 16 - 2 * 16);
    EXPECT_EQ(WinQueryWindow(HWND_DESKTOP, QW_TOP, FALSE), frame_);
    EXPECT_EQ(WinWindowFromID(frame_, FID_CLIENT), client_);
    EXPECT_NE(WinWindowFromID(frame_, FID_MENU), 0u);
    EXPECT_NE(WinWindowFromID(frame_, FID_SYSMENU), 0u);
    EXPECT_NE(WinWindowFromID(frame_, FID_TITLEBAR), 0u);
    // Destroyed before Take so that WM_DESTROY is part of the record. The rectangle was read
    // earlier because the second WM_SIZE is checked against it: 484 in the low half and 61 in the
    // high half of mp2, 0x3D01E4.
    WinDestroyWindow(frame_);
    ExpectSequence(Take(),
                   {{WM_CREATE, 0, 0},
                    {WM_SIZE, 0, 0},
                    {WM_SIZE, 0, (uintptr_t)MPFROM2SHORT(r.xRight, r.yTop)},
                    {WM_SETFOCUS, 0, TRUE},
                    {WM_DESTROY, 0, 0}},
                   "client");
    EXPECT_FALSE(WinIsWindow(hab_, client_));
}

TEST_F(FrameTest, AcceleratorsAndSystemKeysBecomeCommands) {
    MakeMain();
    // Discards the creation messages, so each case below is compared with what its own key caused.
    Take();
    struct Case {
        uint16_t fs, ch, vk;
        std::vector<Want> want;
    } cases[] = {
        {KC_CHAR | KC_CTRL, 'a', 0, {{WM_COMMAND, 5, (uintptr_t)MPFROM2SHORT(CMDSRC_ACCELERATOR, 0)}}},
        {KC_CHAR | KC_CTRL, 'c', 0, {{WM_COMMAND, 8, 0}}},
        {KC_CHAR | KC_CTRL, 'u', 0, {{WM_COMMAND, 17, 0}}},
        {KC_VIRTUALKEY, 0, VK_F3, {{WM_COMMAND, 15, 0}}},
        // Ctrl+T has no entry: the key reaches the client as it is.
        {KC_CHAR | KC_CTRL, 't', 0, {{WM_CHAR, 0, 0}}},
        {KC_CHAR, 'c', 0, {{WM_CHAR, 0, 0}}},
        {KC_VIRTUALKEY | KC_ALT, 0, VK_F4, {{WM_CLOSE, 0, 0}}},
    };
    for (auto& c : cases) {
        wt::InjectKey(c.fs, c.ch, c.vk);
        char what[48];
        // A zero character would end the label early in the failure message, so a blank stands in
        // for it.
        snprintf(what, sizeof what, "key fs 0x%X ch %c vk 0x%X", c.fs, c.ch ? c.ch : ' ', c.vk);
        ExpectSequence(Take(), c.want, what);
    }
}

TEST_F(FrameTest, MenuBarByMnemonicAndF10SendsTheItemsCommand) {
    MakeMain();
    Take();
    HWND menu = WinWindowFromID(frame_, FID_MENU);
    wt::InjectKey(KC_CHAR | KC_ALT, 'o', 0); // opens Options
    // Drain and not Take: the focus message caused by opening the menu must stay in the record, as
    // the sequence below begins with it.
    Drain();
    EXPECT_EQ(wt::FocusWindow(), menu);
    wt::InjectChar('c'); // Clear Message Area
    // The client loses the focus to the menu and has it back before the command.
    ExpectSequence(Take(),
                   {{WM_SETFOCUS, menu, FALSE}, {WM_SETFOCUS, menu, TRUE},
                    {WM_COMMAND, 8, (uintptr_t)MPFROM2SHORT(CMDSRC_MENU, 0)}},
                   "Alt+O C");
    wt::InjectVirtualKey(VK_F10);
    Drain();
    EXPECT_EQ(wt::FocusWindow(), menu);
    wt::InjectVirtualKey(VK_ESC);
    Drain();
    EXPECT_EQ(wt::FocusWindow(), client_);
}

TEST_F(FrameTest, MouseActivatesMovesAndScrolls) {
    MakeMain();
    // The list is one cell larger than the client on each side: 484 + 16 = 500 wide and 61 + 32 =
    // 93 high, starting at -8, -16. Its own edge thus falls outside the client area.
    HWND list = WinCreateWindow(client_, WC_LISTBOX, "", WS_VISIBLE, -8, -16, 500, 61 + 32, client_, HWND_TOP, 3,
                                nullptr, nullptr);
    for (int i = 0; i < 30; ++i) WinSendMsg(list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("line"));
    // Puts the list in the middle of its 30 lines, so there is room to scroll up.
    WinSendMsg(list, LM_SETTOPINDEX, MPFROMSLONG(20), nullptr);
    ULONG fcf = FCF_TITLEBAR | FCF_SIZEBORDER;
    HWND other = WinCreateStdWindow(HWND_DESKTOP, WS_VISIBLE, &fcf, nullptr, "Other", 0, 0, 0, nullptr);
    // At x = 400 this frame begins at column 50, well clear of column 10, where the clicks below
    // land. It takes the activation first, so that the click has something to change.
    WinSetWindowPos(other, HWND_TOP, 400, 200, 160, 96, SWP_SIZE | SWP_MOVE | SWP_SHOW | SWP_ACTIVATE);
    Drain();
    EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP, FALSE), other);
    // The main frame spans columns 3..64 and rows 17..23 of the 80 x 25 screen.
    wt::InjectMouse(Mouse::Press, 1, 10, 21);
    wt::InjectMouse(Mouse::Release, 1, 10, 21);
    Drain();
    EXPECT_EQ(WinQueryActiveWindow(HWND_DESKTOP, FALSE), frame_);
    EXPECT_EQ(WinQueryWindow(HWND_DESKTOP, QW_TOP, FALSE), frame_);
    // The wheel over the list scrolls it.
    LONG top0 = SLONGFROMMR(WinSendMsg(list, LM_QUERYTOPINDEX, nullptr, nullptr));
    wt::InjectMouse(Mouse::WheelUp, 0, 10, 21);
    Drain();
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(list, LM_QUERYTOPINDEX, nullptr, nullptr)), top0 - 1);
    // Drag the title bar (row 18) two cells right and one up.
    SWP before, after;
    WinQueryWindowPos(frame_, &before);
    // The button is held through the move, and the release ends the drag. Both later events use
    // the new position, column 32 and row 17.
    wt::InjectMouse(Mouse::Press, 1, 30, 18);
    wt::InjectMouse(Mouse::Move, 1, 32, 17);
    wt::InjectMouse(Mouse::Release, 1, 32, 17);
    Drain();
    WinQueryWindowPos(frame_, &after);
    // Two columns of 8 pixels are 16. One row up is plus 16, because window y grows upwards while
    // screen rows count downwards. The unchanged width shows that the frame was moved and not
    // resized.
    EXPECT_EQ(after.x - before.x, 16);
    EXPECT_EQ(after.y - before.y, 16);
    EXPECT_EQ(after.cx, before.cx);
}

TEST_F(FrameTest, MinimizeMaximizeRestore) {
    MakeMain();
    SWP swp;
    WinSetWindowPos(frame_, 0, 0, 0, 0, 0, SWP_MAXIMIZE);
    WinQueryWindowPos(frame_, &swp);
    EXPECT_EQ(swp.cx, WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN));
    EXPECT_EQ(swp.cy, WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN));
    EXPECT_TRUE(swp.fs & SWP_MAXIMIZE);
    // Goes straight from maximized to minimized. The restore further down must still return to 20,
    // 10 and 500 x 125, not to the maximized size.
    WinSetWindowPos(frame_, 0, 0, 0, 0, 0, SWP_MINIMIZE);
    WinQueryWindowPos(frame_, &swp);
    EXPECT_TRUE(swp.fs & SWP_MINIMIZE);
    EXPECT_EQ(swp.cy, 32);
    EXPECT_TRUE(ScreenHas("Qelm Logger")); // the title beside the icon
    WinSetWindowPos(frame_, 0, 0, 0, 0, 0, SWP_RESTORE);
    WinQueryWindowPos(frame_, &swp);
    EXPECT_EQ(swp.x, 20);
    EXPECT_EQ(swp.y, 10);
    EXPECT_EQ(swp.cx, 500);
    EXPECT_EQ(swp.cy, 125);
}

// Alt+Space opens the system menu, the one way to it without a mouse; its
// letters then maximize, restore and minimize the frame, minimized too.
TEST_F(FrameTest, SystemMenuFromTheKeys) {
    MakeMain();
    Take();
    // The steps build on each other: each letter acts on the state the previous one left, so the
    // second restore starts from a minimized frame. Reordering them changes what is tested.
    const struct {
        char letter;
        bool maximized, minimized;
    } steps[] = {{'x', true, false}, {'r', false, false}, {'n', false, true}, {'r', false, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.letter);
        wt::InjectKey(KC_VIRTUALKEY | KC_CHAR | KC_ALT, ' ', VK_SPACE);
        Drain();
        // The word appears on the screen only while the system menu is open, so it serves as the
        // sign for open and closed.
        EXPECT_TRUE(ScreenHas("Maximize")) << "the system menu did not open";
        wt::InjectChar(step.letter);
        Drain();
        SWP swp;
        WinQueryWindowPos(frame_, &swp);
        EXPECT_EQ((swp.fs & SWP_MAXIMIZE) != 0, step.maximized);
        EXPECT_EQ((swp.fs & SWP_MINIMIZE) != 0, step.minimized);
        EXPECT_FALSE(ScreenHas("Maximize")) << "the system menu stayed open";
    }
    Take();
    // Both keys are queued without a drain between them, so the letter must find the menu that the
    // key before it opens.
    wt::InjectKey(KC_VIRTUALKEY | KC_CHAR | KC_ALT, ' ', VK_SPACE);
    wt::InjectChar('c');
    std::vector<Seen> seen = Take();
    // Looks for the close anywhere in the record, since opening and leaving the menu can add focus
    // messages around it.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const Seen& m) { return m.msg == WM_CLOSE; }))
        << Describe(seen);
}

// The system menu offers what the state allows, and its selection starts on
// an item that can be chosen: Enter right after opening does something.
TEST_F(FrameTest, SystemMenuItemsFollowTheFrameState) {
    MakeMain();
    Take();
    HWND sys = WinWindowFromID(frame_, FID_SYSMENU);
    auto disabled = [&](USHORT cmd) {
        // Asks for one attribute bit of one command, with TRUE to search submenus as well. A
        // nonzero answer means the item is disabled.
        return SHORT1FROMMR(WinSendMsg(sys, MM_QUERYITEMATTR, MPFROM2SHORT(cmd, TRUE), MPFROMSHORT(MIA_DISABLED))) != 0;
    };
    const struct {
        const char* state;
        USHORT swp;
        bool restore, move_size, minimize, maximize; // enabled
    } cases[] = {
        {"normal", 0, false, true, true, true},           // Enter chooses Move
        {"maximized", SWP_MAXIMIZE, true, false, true, false}, // Enter chooses Restore
        {"minimized", SWP_MINIMIZE, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Each case starts from the normal state, so the outcome does not depend on the case
        // before. For "normal" no second call follows.
        WinSetWindowPos(frame_, 0, 0, 0, 0, 0, SWP_RESTORE);
        if (c.swp) WinSetWindowPos(frame_, 0, 0, 0, 0, 0, c.swp);
        Drain();
        wt::InjectKey(KC_VIRTUALKEY | KC_CHAR | KC_ALT, ' ', VK_SPACE);
        Drain();
        EXPECT_EQ(!disabled(SC_RESTORE), c.restore);
        EXPECT_EQ(!disabled(SC_MOVE), c.move_size);
        EXPECT_EQ(!disabled(SC_SIZE), c.move_size);
        EXPECT_EQ(!disabled(SC_MINIMIZE), c.minimize);
        EXPECT_EQ(!disabled(SC_MAXIMIZE), c.maximize);
        SWP before;
        WinQueryWindowPos(frame_, &before);
        // Takes whatever item the menu selected on opening, which is the point of the test: no
        // arrow key is sent first.
        wt::InjectVirtualKey(VK_ENTER);
        Drain();
        wt::InjectVirtualKey(VK_LEFT); // moves the frame only in move mode
        // Ends move mode in the normal case. In the other two the first Enter has already restored
        // the frame, and these keys leave its position alone.
        wt::InjectVirtualKey(VK_ENTER);
        Drain();
        SWP after;
        WinQueryWindowPos(frame_, &after);
        EXPECT_EQ(after.fs & (SWP_MAXIMIZE | SWP_MINIMIZE), 0) << "Enter did not choose Restore or Move";
        if (!c.swp) {
            // One step of move mode is one column, so x goes from 20 to 12.
            EXPECT_EQ(after.x, before.x - 8) << "Enter did not choose Move";
        }
        EXPECT_FALSE(ScreenHas("Maximize")) << "the system menu stayed open";
    }
    // Move from an accelerator or a post is refused while maximized too.
    WinSetWindowPos(frame_, 0, 0, 0, 0, 0, SWP_MAXIMIZE);
    // A posted command does not pass through the menu, so the disabled item cannot stop it and the
    // frame itself has to refuse. If it entered move mode, the arrow key would shift x away from
    // 0.
    WinPostMsg(frame_, WM_SYSCOMMAND, MPFROMSHORT(SC_MOVE), nullptr);
    Drain();
    wt::InjectVirtualKey(VK_LEFT);
    Drain();
    SWP swp;
    WinQueryWindowPos(frame_, &swp);
    EXPECT_EQ(swp.x, 0);
    EXPECT_TRUE(swp.fs & SWP_MAXIMIZE);
}

TEST_F(FrameTest, TaskListEntryAndSignalsReachTheMainFrame) {
    MakeMain();
    HSWITCH h = WinQuerySwitchHandle(frame_, (PID)getpid());
    ASSERT_NE(h, 0u);
    SWCNTRL sw;
    ASSERT_EQ(WinQuerySwitchEntry(h, &sw), 0);
    EXPECT_EQ(sw.hwnd, frame_);
    char title[61];
    // Loads string 1 from the table that SetUp attached to module 0.
    WinLoadString(hab_, 0, 1, sizeof title, title);
    strcpy(sw.szSwtitle, title);
    EXPECT_EQ(WinChangeSwitchEntry(h, &sw), 0);
    WinQuerySwitchEntry(h, &sw);
    EXPECT_STREQ(sw.szSwtitle, "Qelm Logger");
    Take();
    qelm::term::InputEvent ev;
    // The signal is injected as an input event and not raised, so the test process itself is never
    // signalled. It must reach the client as a single WM_CLOSE.
    ev.kind = qelm::term::InputEvent::Kind::Signal;
    ev.signo = SIGTERM;
    wt::InjectEvent(ev);
    ExpectSequence(Take(), {{WM_CLOSE, 0, 0}}, "SIGTERM");
}

TEST_F(FrameTest, ManyInvalidationsCostOnePaintPass) {
    MakeMain();
    HWND list = WinCreateWindow(client_, WC_LISTBOX, "", WS_VISIBLE, -8, -16, 500, 61 + 32, client_, HWND_TOP, 3,
                                nullptr, nullptr);
    // Finishes the painting left over from creation, so that the count taken next is a settled
    // starting point.
    wt::RunPendingPaint();
    unsigned before = wt::PaintPassCount();
    // Lines from another thread, as the reader sends them, with no loop running here.
    std::thread reader([&] {
        // A thread joins the window system and makes its own queue before it sends, and gives both
        // back in reverse order at the end.
        HAB hab = WinInitialize(0);
        HMQ hmq = WinCreateMsgQueue(hab, 0);
        char line[32];
        for (int i = 0; i < 500; ++i) {
            snprintf(line, sizeof line, "record %d", i);
            LONG n = SLONGFROMMR(WinSendMsg(list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line)));
            WinSendMsg(list, LM_SETTOPINDEX, MPFROMSLONG(n - 1), MPFROMLONG(1));
            WinInvalidateRect(list, nullptr, FALSE);
        }
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    });
    // This thread is blocked here and dispatches nothing, so the reader's 1000 sends have to
    // complete without its loop. If one waited for it, the join would hang until the watchdog
    // aborts the process.
    reader.join();
    EXPECT_EQ(wt::PaintPassCount(), before); // nothing paints outside the loop
    ASSERT_TRUE(PumpUntil([&] { return wt::PaintPassCount() > before; }));
    Drain();
    // The drain before this gives a second pass the chance to happen; 500 invalidations must still
    // add exactly one.
    EXPECT_EQ(wt::PaintPassCount(), before + 1);
    EXPECT_TRUE(ScreenHas("record 499"));
    EXPECT_TRUE(ScreenHas("Qelm Logger"));
}

} // namespace
} // namespace qelm::test

namespace qelm::test {
namespace {

// Shutdown while the reader floods the message area: every send after the
// frame is gone returns 0 at once, and nothing touches a freed list.
TEST_F(FrameTest, ReaderKeepsSendingWhileTheMainWindowIsDestroyed) {
    MakeMain();
    HWND list = WinCreateWindow(client_, WC_LISTBOX, "", WS_VISIBLE, -8, -16, 500, 61 + 32, client_, HWND_TOP, 3,
                                nullptr, nullptr);
    std::atomic<int> sent{0};
    std::atomic<bool> refused{false};
    std::thread reader([&] {
        HAB hab = WinInitialize(0);
        HMQ hmq = WinCreateMsgQueue(hab, 0);
        while (!refused) {
            MRESULT r = WinSendMsg(list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("flood"));
            // Both conditions are needed: a zero answer can also be the index of a line inserted
            // into an empty list. If the window goes between the send and this check, a nonzero
            // answer just leads to one more round.
            if (!WinIsWindow(hab, list) && r == nullptr) refused = true;
            // Keeps the list near 250 lines however long the flood lasts: at 251 the first line is
            // deleted. It also mixes queries and deletions into the race with the destruction.
            if (SLONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)) > 250)
                WinSendMsg(list, LM_DELETEITEM, MPFROMSHORT(0), nullptr);
            ++sent;
        }
        // Sends on to a handle known to be dead. Each call has to return without waiting, or the
        // join below never finishes.
        for (int i = 0; i < 1000; ++i) WinSendMsg(list, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("late"));
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    });
    while (sent < 200) std::this_thread::yield();
    // By now at least 200 rounds are done and the reader is still sending, so the destruction
    // falls in the middle of the flood.
    EXPECT_TRUE(WinDestroyWindow(frame_));
    reader.join();
    EXPECT_TRUE(refused);
}

} // namespace
} // namespace qelm::test
