// Entry field editing and buttons, driven with WM_CHAR and the mouse, read
// back through the window text, the messages and the headless screen.
#include <string>
#include <vector>

#include "tests/window/controls_fixture.h"

namespace {

using qelm::ctltest::ControlTest;
using qelm::ctltest::SendChar;
using qelm::ctltest::SendText;
using qelm::ctltest::SendVk;
namespace wt = qelm::win::testing;
using Mouse = qelm::term::InputEvent::Mouse;

// Drives entry fields and buttons with keys, messages and injected mouse events, checks what they
// report, draw and send, and checks how static text is drawn. EntryTest focuses a fresh field,
// whose text and selection are read back through TextOf and Sel. ButtonTest gives its controls an
// owner window whose procedure, OwnerProc, logs notifications in g_heard for comparison with an
// expected list. Injected mouse events take effect only when the queue is pumped, so Pump comes
// before such checks.
std::string TextOf(HWND h)
{
    char buf[600];
    WinQueryWindowText(h, sizeof buf, buf);
    return buf;
}

// The low half of the reply is the selection's start, the high half its end. Equal halves mean a
// bare cursor, as in {2, 2} after typing "ab".
std::pair<int, int> Sel(HWND h)
{
    MRESULT r = WinSendMsg(h, EM_QUERYSEL, nullptr, nullptr);
    return {SHORT1FROMMR(r), SHORT2FROMMR(r)};
}

struct Heard {
    USHORT msg;
    USHORT id;
    USHORT code;
    bool operator==(const Heard&) const = default;
};
// A global, because a window procedure is a plain function with no fixture to reach. It outlives a
// test, so ButtonTest::SetUp empties it.
std::vector<Heard> g_heard;

MRESULT OwnerProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_COMMAND || msg == WM_HELP)
        g_heard.push_back({msg, SHORT1FROMMP(mp1), SHORT1FROMMP(mp2)});
    // WM_CONTROL packs the control's id in the low half of mp1 and the notification code in the
    // high half. Other codes are skipped, so the expected lists hold clicks alone.
    if (msg == WM_CONTROL && SHORT2FROMMP(mp1) == BN_CLICKED)
        g_heard.push_back({msg, SHORT1FROMMP(mp1), BN_CLICKED});
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class EntryTest : public ControlTest {
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        // 12 cells with a margin: 10 text columns on row 0 from column 1.
        ef = Make(WC_ENTRYFIELD, "qelm.log", ES_MARGIN | ES_AUTOSCROLL, 0, 0, 12, 1, 11);
        ASSERT_NE(ef, 0u);
        WinSetFocus(HWND_DESKTOP, ef);
    }
    HWND ef = 0;
};

TEST_F(EntryTest, FocusSelectsAllAndTypingReplacesIt)
{
    EXPECT_EQ(Sel(ef), std::make_pair(0, 8));
    SendText(ef, "ab");
    EXPECT_EQ(TextOf(ef), "ab");
    EXPECT_EQ(Sel(ef), std::make_pair(2, 2));

    // A text set from outside replaces the copy; the next focus selects it.
    WinSetWindowText(ef, "QELM.LOG");
    // ef already has the focus; taking it away first makes the next call a real change of focus,
    // which selects the new text.
    WinSetFocus(HWND_DESKTOP, NULLHANDLE);
    WinSetFocus(HWND_DESKTOP, ef);
    SendVk(ef, VK_END);
    SendChar(ef, '!');
    EXPECT_EQ(TextOf(ef), "QELM.LOG!");
}

struct EditCase {
    const char* name;
    const char* start;
    std::vector<USHORT> keys; // VK_* below 0x100, typed characters as 0x100 + c
    const char* text;
    int cursor;
};
// Going through unsigned char keeps bytes above 0x7F positive where char is signed: '\xe9' becomes
// 0x1E9. Typed characters fill 0x100 to 0x1FF, clear of the VK_ codes and the shift and ctrl bits.
constexpr USHORT C(char c) { return static_cast<USHORT>(0x100 + static_cast<unsigned char>(c)); }

// Each case begins with its whole text selected by the focus. In the shift+left case End puts the
// cursor at 4, two shifted steps select 2 to 4, and 'Z' replaces "cd", leaving the cursor at 3.
const EditCase kEdits[] = {
    {"backspace at the end", "abc", {VK_END, VK_BACKSPACE}, "ab", 2},
    {"backspace at the start does nothing", "abc", {VK_HOME, VK_BACKSPACE}, "abc", 0},
    {"delete under the cursor", "abc", {VK_HOME, VK_DELETE}, "bc", 0},
    {"delete at the end does nothing", "abc", {VK_END, VK_DELETE}, "abc", 3},
    {"backspace removes the selection", "abc", {VK_BACKSPACE}, "", 0},
    {"insert in the middle", "ac", {VK_HOME, VK_RIGHT, C('b')}, "abc", 2},
    {"overwrite after Insert", "abc", {VK_HOME, VK_INSERT, C('X'), C('Y')}, "XYc", 2},
    {"left collapses the selection to its start", "abc", {VK_LEFT, C('_')}, "_abc", 1},
    {"shift+left selects, typing replaces", "abcd", {VK_END, VK_LEFT | 0x8000, VK_LEFT | 0x8000, C('Z')}, "abZ", 3},
    {"ctrl+left goes by words", "one two", {VK_END, VK_LEFT | 0x4000, C('_')}, "one _two", 5},
    {"space and cp437 bytes are typed", "", {C(' '), C('\xe9'), C('\xb0')}, " \xe9\xb0", 3},
};

class EntryEdits : public EntryTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EntryEdits, Keys)
{
    const EditCase& c = GetParam();
    WinSetWindowText(ef, c.start);
    WinSetFocus(HWND_DESKTOP, NULLHANDLE);
    WinSetFocus(HWND_DESKTOP, ef);
    for (USHORT k : c.keys) {
        if (k >= 0x100 && k < 0x200) {
            SendChar(ef, static_cast<char>(k - 0x100));
            continue;
        }
        // 0x8000 and 0x4000 are marks of this table alone: they become KC_ flags here and are
        // masked off the key code below.
        USHORT extra = (k & 0x8000 ? KC_SHIFT : 0) | (k & 0x4000 ? KC_CTRL : 0);
        SendVk(ef, k & 0xFF, extra);
    }
    EXPECT_EQ(TextOf(ef), c.text);
    EXPECT_EQ(Sel(ef).second, c.cursor);
}

// Test names may hold only letters, digits and underscores, so anything else becomes '_'. Case
// names must still differ after that.
INSTANTIATE_TEST_SUITE_P(Table, EntryEdits, ::testing::ValuesIn(kEdits), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST_F(EntryTest, TextLimitStopsTyping)
{
    SendVk(ef, VK_BACKSPACE);
    for (int i = 0; i < 40; ++i)
        SendChar(ef, 'a');
    EXPECT_EQ(TextOf(ef).size(), 32u); // the default limit

    WinSendMsg(ef, EM_SETTEXTLIMIT, MPFROMSHORT(5), nullptr);
    WinSetWindowText(ef, "");
    SendText(ef, "1234567");
    EXPECT_EQ(TextOf(ef), "12345");
    // At the limit, typing over a selection still works.
    WinSendMsg(ef, EM_SETSEL, MPFROM2SHORT(1, 3), nullptr);
    // Positions 1 to 3 hold "23"; replacing them takes the text from 5 characters to 4, within the
    // limit.
    SendChar(ef, 'x');
    EXPECT_EQ(TextOf(ef), "1x45");
}

TEST_F(EntryTest, ScrollsToKeepTheCursorInView)
{
    EXPECT_EQ(Cells(0, 0, 12), " qelm.log   ");
    SendVk(ef, VK_END);
    // The cursor ends at 15 and needs a cell of its own, so 9 characters fit before it and the
    // view starts at character 6, the 'o' of "log".
    SendText(ef, ".backup");
    // "qelm.log.backup" is 15 characters; 10 columns show its end and the cursor cell.
    EXPECT_EQ(Cells(0, 0, 12), "◄og.backup  ");
    SendVk(ef, VK_HOME);
    EXPECT_EQ(Cells(0, 0, 12), " qelm.log.b►");
}

TEST_F(EntryTest, ClickPlacesTheCursor)
{
    Pump();
    wt::InjectMouse(Mouse::Press, 1, 4, 0); // the fourth character: "m"
    wt::InjectMouse(Mouse::Release, 1, 4, 0);
    Pump();
    // Column 4 less the one margin column gives position 3, and the click has dropped the
    // selection made by the focus.
    EXPECT_EQ(Sel(ef), std::make_pair(3, 3));
    SendChar(ef, '_');
    EXPECT_EQ(TextOf(ef), "qel_m.log");
}

class ButtonTest : public ControlTest {
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        g_heard.clear();
        WinRegisterClass(hab, "CtlOwner", OwnerProc, 0, 0);
        owner = Make("CtlOwner", "", 0, 0, 10, 40, 10);
    }
    HWND owner = 0;
};

TEST_F(ButtonTest, CheckBoxTogglesAndTellsItsOwner)
{
    HWND cb = Make(WC_BUTTON, "Log File On/Off", BS_AUTOCHECKBOX, 0, 0, 24, 1, 12, owner);
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_QUERYCHECK, nullptr, nullptr)), 0);
    EXPECT_EQ(Cells(0, 0, 19), "[ ] Log File On/Off");
    WinSetFocus(HWND_DESKTOP, cb);
    SendChar(cb, ' ');
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_QUERYCHECK, nullptr, nullptr)), 1);
    EXPECT_EQ(Cells(0, 0, 3), "[X]");
    wt::InjectMouse(Mouse::Press, 1, 6, 0);
    wt::InjectMouse(Mouse::Release, 1, 6, 0);
    Pump();
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_QUERYCHECK, nullptr, nullptr)), 0);
    // BM_SETCHECK answers the previous state and takes any nonzero as checked.
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_SETCHECK, MPFROMSHORT(7), nullptr)), 0);
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_QUERYCHECK, nullptr, nullptr)), 1);
    // Enter is not the check box's: it goes on to the owner, unchanged.
    SendVk(cb, VK_ENTER);
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(cb, BM_QUERYCHECK, nullptr, nullptr)), 1);
    // One entry for the space and one for the mouse click. Setting the state with BM_SETCHECK
    // tells the owner nothing, and Enter adds no entry.
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_CONTROL, 12, BN_CLICKED}, {WM_CONTROL, 12, BN_CLICKED}}));
    USHORT code = SHORT1FROMMR(WinSendMsg(cb, WM_QUERYDLGCODE, nullptr, nullptr));
    EXPECT_EQ(code & (DLGC_CHECKBOX | DLGC_PUSHBUTTON), DLGC_CHECKBOX);
}

TEST_F(ButtonTest, PushButtonsPostCommandOrHelp)
{
    HWND ok = Make(WC_BUTTON, "Ok", BS_PUSHBUTTON | BS_DEFAULT, 0, 2, 10, 1, 6, owner);
    HWND help = Make(WC_BUTTON, "~Help", BS_PUSHBUTTON | BS_HELP, 12, 2, 10, 1, 2, owner);
    EXPECT_EQ(Cells(2, 0, 10), "[   Ok   ]");
    EXPECT_EQ(wt::ScreenCell(4, 2).attr, qelm::win::CurrentTheme().button_default);
    WinSetFocus(HWND_DESKTOP, ok);
    EXPECT_EQ(Cells(2, 0, 10), "►   Ok   ◄");
    SendVk(ok, VK_ENTER);
    WinSendMsg(help, BM_CLICK, nullptr, nullptr);
    wt::InjectMouse(Mouse::Press, 1, 3, 2);
    wt::InjectMouse(Mouse::Release, 1, 3, 2);
    // Pressed over the button but released elsewhere: no command.
    wt::InjectMouse(Mouse::Press, 1, 3, 2);
    wt::InjectMouse(Mouse::Release, 1, 30, 5);
    Pump();
    // Enter, BM_CLICK and the full mouse click give one entry each, in that order; the press
    // released at column 30 gives none.
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, 6, CMDSRC_PUSHBUTTON}, {WM_HELP, 2, CMDSRC_PUSHBUTTON},
                                           {WM_COMMAND, 6, CMDSRC_PUSHBUTTON}}));
    EXPECT_TRUE(WinSendMsg(help, WM_MATCHMNEMONIC, MPFROMSHORT('H'), nullptr));
    EXPECT_FALSE(WinSendMsg(ok, WM_MATCHMNEMONIC, MPFROMSHORT('o'), nullptr));
    USHORT code = SHORT1FROMMR(WinSendMsg(ok, WM_QUERYDLGCODE, nullptr, nullptr));
    EXPECT_EQ(code & (DLGC_PUSHBUTTON | DLGC_DEFAULT), DLGC_PUSHBUTTON | DLGC_DEFAULT);
    WinSendMsg(ok, BM_SETDEFAULT, MPFROMSHORT(FALSE), nullptr);
    code = SHORT1FROMMR(WinSendMsg(ok, WM_QUERYDLGCODE, nullptr, nullptr));
    EXPECT_EQ(code & DLGC_DEFAULT, 0);
}

// A button whose pixel edges are off the cell grid (a dialog template's
// 12 units high at 2 units from the bottom) covers the cells the core
// rounds it to; a click on any of them presses it.
TEST_F(ButtonTest, PushButtonOffTheCellGridTakesAClickOnEveryRowItCovers)
{
    LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    // Measured from the screen's top, the button runs from pixel 100 to 124, which is row 6.25 to
    // 7.75 in 16-pixel cells. Make cannot place it so, because it multiplies whole cells.
    HWND ok = WinCreateWindow(HWND_DESKTOP, WC_BUTTON, "OK", BS_PUSHBUTTON | BS_DEFAULT | WS_VISIBLE, 8,
                              static_cast<SHORT>(cy - 8 * 16 + 4), 76, 24, owner, HWND_TOP, 1, nullptr, nullptr);
    ASSERT_NE(ok, 0u);
    // Created without Make, so it has to be listed here for TearDown to destroy it.
    made.push_back(ok);
    Pump();
    wt::RunPendingPaint();
    std::vector<std::string> rows = wt::ScreenText();
    std::vector<int> covered;
    // A row counts as covered when column 3 has the default button's background and column 40,
    // right of the button, has another. Reading this off the screen ties the clicks to the rows
    // really drawn.
    for (int r = 0; r < static_cast<int>(rows.size()); ++r)
        if (wt::ScreenCell(3, r).attr.bg == qelm::win::CurrentTheme().button_default.bg &&
            wt::ScreenCell(3, r).attr.bg != wt::ScreenCell(40, r).attr.bg)
            covered.push_back(r);
    // With no row found, the loop below would check nothing and pass.
    ASSERT_FALSE(covered.empty());
    for (int r : covered) {
        SCOPED_TRACE(r);
        g_heard.clear();
        wt::InjectMouse(Mouse::Press, 1, 3, r);
        wt::InjectMouse(Mouse::Release, 1, 3, r);
        Pump();
        EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, 1, CMDSRC_PUSHBUTTON}}));
    }
}

TEST_F(ButtonTest, StaticTextAlignment)
{
    Make(WC_STATIC, "Qelm", SS_TEXT | DT_CENTER, 0, 0, 10, 1, 0xFFFF, owner);
    Make(WC_STATIC, "Ver", SS_TEXT | DT_RIGHT, 0, 1, 10, 1, 0xFFFF, owner);
    Make(WC_STATIC, "~File", SS_TEXT | DT_MNEMONIC | DT_VCENTER, 0, 2, 10, 3, 0xFFFF, owner);
    EXPECT_EQ(Cells(0, 0, 10), "   Qelm   ");
    EXPECT_EQ(Cells(1, 0, 10), "       Ver");
    // The control spans rows 2 to 4, and DT_VCENTER puts its one line on row 3. The '~' is not
    // drawn; it underlines the 'F'.
    EXPECT_EQ(Cells(3, 0, 5), "File ");
    EXPECT_TRUE(wt::ScreenCell(0, 3).attr.flags & qelm::term::kUnderline);
    EXPECT_FALSE(wt::ScreenCell(1, 3).attr.flags & qelm::term::kUnderline);
}

} // namespace
