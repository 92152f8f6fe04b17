// The menu bar and its drop-down, worked through the real input routing
// (keys to the focus window, mouse to the window under the cell) with a
// recording owner.
#include <string>
#include <vector>

#include "platform/resource.h"
#include "tests/window/controls_fixture.h"

namespace {

using qelm::ctltest::ControlTest;
namespace wt = qelm::win::testing;
using Mouse = qelm::term::InputEvent::Mouse;

// The table order fixes both the screen row and the arrow order, while the ids follow no order:
// the item at index 2 has id 17. A tilde precedes the mnemonic letter and a tab splits off the
// shortcut text. Moving an entry changes the expected rows, clicks and key sequences below.
const MENUITEMDEF kOptions[] = {
    {MIS_TEXT, 0, 8, "~Clear Message Area\t^C", nullptr},
    {MIS_TEXT, 0, 9, "~Log Messages to File...\t^L", nullptr},
    {MIS_TEXT, 0, 17, "Connected ~Users\t^U", nullptr},
    {MIS_TEXT, 0, 20, "~Test...\t^T", nullptr},
    {MIS_TEXT, 0, 5, "~About...\t^A", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, nullptr, nullptr},
    {MIS_TEXT, 0, 15, "E~xit \tF3", nullptr},
};
// The count must match the array, separator included.
const MENUTEMPLATE kOptionsMenu = {7, kOptions};
// Options carries a submenu, so choosing it opens the drop-down; Help has none, so choosing it
// reports WM_HELP with id 2 at once.
const MENUITEMDEF kBarItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, 4, "~Options", &kOptionsMenu},
    {MIS_HELP, 0, 2, "~Help", nullptr},
};
const MENUTEMPLATE kBar = {2, kBarItems};

struct Heard {
    USHORT msg;
    USHORT id;
    USHORT source;
    // Lets EXPECT_EQ compare whole vectors, so an extra, missing or reordered message fails a
    // test.
    bool operator==(const Heard&) const = default;
};
// Global because the window procedure has no access to the fixture; SetUp empties it so that
// nothing carries over between tests.
std::vector<Heard> g_heard;

MRESULT RecorderProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    if (msg == WM_COMMAND || msg == WM_HELP || msg == WM_SYSCOMMAND)
        g_heard.push_back({msg, SHORT1FROMMP(mp1), SHORT1FROMMP(mp2)});
    // WM_CHAR is answered as handled and not recorded, so an Enter that reaches the owner after
    // menu mode has ended leaves g_heard empty.
    return msg == WM_CHAR ? MRFROMSHORT(TRUE) : WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class MenuTest : public ControlTest {
protected:
    void SetUp() override
    {
        ControlTest::SetUp();
        g_heard.clear();
        WinRegisterClass(hab, "CtlRecorder", RecorderProc, 0, 0);
        // The owner stands in for a frame: the bar is its child on its top row.
        owner = Make("CtlRecorder", "", 0, 0, 1, 60, 20);
        // Window coordinates count from the bottom: in an owner 20 rows high, y = 19 * 16 is the
        // top row. The width is 60 columns of 8 pixels.
        bar = WinCreateWindow(owner, WC_MENU, nullptr, MS_ACTIONBAR | WS_VISIBLE, 0, 19 * 16, 60 * 8, 16, owner,
                              HWND_TOP, FID_MENU, const_cast<MENUTEMPLATE*>(&kBar), nullptr);
        ASSERT_NE(bar, 0u);
        // Gives the focus a known home, which the tests check once menu mode ends.
        WinSetFocus(HWND_DESKTOP, owner);
        Pump();
    }

    void Key(USHORT vk) { wt::InjectVirtualKey(vk); Pump(); }
    void Char(char c) { wt::InjectChar(c); Pump(); }
    void Click(int col, int row)
    {
        wt::InjectMouse(Mouse::Press, 1, col, row);
        wt::InjectMouse(Mouse::Release, 1, col, row);
        Pump();
    }
    bool Start(USHORT ch = 0)
    {
        bool r = WinSendMsg(bar, MM_STARTMENUMODE, MPFROM2SHORT(TRUE, FALSE), MPFROMSHORT(ch)) != nullptr;
        Pump();
        return r;
    }
    // The drop-down row of an item: row 2 is the first, under the bar on row 1.
    std::string DropRow(int item) { return Cells(3 + item, 0, 32); }

    HWND owner = 0, bar = 0;
};

TEST_F(MenuTest, DrawsBarAndDropDownWithMnemonicsAndShortcuts)
{
    EXPECT_EQ(Cells(1, 0, 14), "  Options  Hel");
    const auto& th = qelm::win::CurrentTheme();
    // ScreenCell takes the column first, whereas Cells takes the row first; this is the O of
    // Options.
    auto o = wt::ScreenCell(2, 1);
    EXPECT_EQ(o.attr.fg, th.menu_mnemonic.fg);
    EXPECT_TRUE(o.attr.flags & qelm::term::kUnderline);
    EXPECT_FALSE(wt::ScreenCell(3, 1).attr.flags & qelm::term::kUnderline);

    ASSERT_TRUE(Start());
    EXPECT_EQ(Cells(2, 0, 32), "┌──────────────────────────────┐");
    EXPECT_EQ(DropRow(0), "│ Clear Message Area        ^C │");
    EXPECT_EQ(DropRow(1), "│ Log Messages to File...   ^L │");
    EXPECT_EQ(DropRow(5), "├──────────────────────────────┤");
    EXPECT_EQ(DropRow(6), "│ Exit                      F3 │");
    // Nine rows in all: borders on rows 2 and 10, and the seven entries on rows 3 to 9.
    EXPECT_EQ(Cells(10, 0, 32), "└──────────────────────────────┘");
    EXPECT_EQ(wt::ScreenCell(4, 3).attr, th.menu_hilite); // the first item is selected
    EXPECT_TRUE(wt::ScreenCell(3, 9).attr.flags & qelm::term::kUnderline); // E~xit
    // The bar keeps the focus even while the drop-down is open.
    EXPECT_EQ(wt::FocusWindow(), bar);
}

struct KeyCase {
    const char* name;
    std::vector<USHORT> keys; // VK_* or a character (>= 0x100 means char - 0x100)
    std::vector<Heard> heard;
};

// The offset keeps characters apart from virtual keys in one USHORT: 'u' is 0x75 and becomes
// 0x175.
constexpr USHORT Ch(char c) { return static_cast<USHORT>(0x100 + c); }

// Each sequence starts with the drop-down open and id 8 selected. Five downs go 9, 17, 20, 5 and
// then over the separator to 15. A trailing Enter shows the state left by the earlier keys: it
// chooses the selected item, or is heard by nobody if menu mode is over.
const KeyCase kKeyCases[] = {
    {"enter chooses the first item", {VK_ENTER}, {{WM_COMMAND, 8, CMDSRC_MENU}}},
    {"down skips the separator", {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN, VK_ENTER}, {{WM_COMMAND, 15, CMDSRC_MENU}}},
    {"up wraps to the last item", {VK_UP, VK_ENTER}, {{WM_COMMAND, 15, CMDSRC_MENU}}},
    {"up from exit skips the separator", {VK_UP, VK_UP, VK_ENTER}, {{WM_COMMAND, 5, CMDSRC_MENU}}},
    {"a mnemonic letter chooses at once", {Ch('u')}, {{WM_COMMAND, 17, CMDSRC_MENU}}},
    {"mnemonics ignore case", {Ch('X')}, {{WM_COMMAND, 15, CMDSRC_MENU}}},
    {"a letter of no item does nothing", {Ch('q'), VK_ENTER}, {{WM_COMMAND, 8, CMDSRC_MENU}}},
    {"right moves to help, enter sends WM_HELP", {VK_RIGHT, VK_ENTER}, {{WM_HELP, 2, CMDSRC_MENU}}},
    {"left wraps to help too", {VK_LEFT, VK_ENTER}, {{WM_HELP, 2, CMDSRC_MENU}}},
    {"right and back reopens the drop-down", {VK_RIGHT, VK_LEFT, VK_DOWN, VK_ENTER}, {{WM_COMMAND, 9, CMDSRC_MENU}}},
    {"esc closes the drop-down, down opens it again", {VK_ESC, VK_DOWN, VK_ENTER}, {{WM_COMMAND, 8, CMDSRC_MENU}}},
    {"esc twice leaves menu mode", {VK_ESC, VK_ESC, VK_ENTER}, {}},
    {"f10 leaves menu mode", {VK_F10, VK_ENTER}, {}},
    {"alt alone leaves menu mode", {VK_ALT | 0x8000, VK_ENTER}, {}},
    {"the bar's letter works once the drop-down is closed", {VK_ESC, Ch('h')}, {{WM_HELP, 2, CMDSRC_MENU}}},
};

// WithParamInterface adds only GetParam; TestWithParam would bring in a second testing::Test base
// beside the one from the fixture.
class MenuKeys : public MenuTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MenuKeys, Sequence)
{
    ASSERT_TRUE(Start());
    for (USHORT k : GetParam().keys) {
        // This test must come first, since a value with the 0x8000 bit is also >= 0x100 and would
        // be taken for a character.
        if (k & 0x8000) {
            wt::InjectKey(KC_VIRTUALKEY | KC_LONEKEY, 0, k & 0xFF);
            Pump();
        } else if (k >= 0x100) {
            Char(static_cast<char>(k - 0x100));
        } else {
            Key(k);
        }
    }
    EXPECT_EQ(g_heard, GetParam().heard);
    // Whatever ended menu mode, the focus is back where it was.
    EXPECT_EQ(wt::FocusWindow(), owner);
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP, FALSE), 0u);
}

// Test names may hold only letters, digits and underscores, and must be unique, so two case names
// must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, MenuKeys, ::testing::ValuesIn(kKeyCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST_F(MenuTest, AltMnemonicStartsMenuMode)
{
    EXPECT_FALSE(Start('q')); // no bar item: menu mode does not begin
    EXPECT_EQ(wt::FocusWindow(), owner);

    // Help has no drop-down, so its letter starts menu mode, chooses and ends it within one call:
    // the result is TRUE, yet the focus is already back.
    EXPECT_TRUE(Start('h'));
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_HELP, 2, CMDSRC_MENU}}));
    EXPECT_EQ(wt::FocusWindow(), owner);

    g_heard.clear();
    EXPECT_TRUE(Start('o'));
    // The length is in bytes: the border character takes 3 in UTF-8, the space 1 and the label 15,
    // giving 19.
    EXPECT_EQ(DropRow(2).substr(0, 19), "│ Connected Users");
    Char('t');
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, 20, CMDSRC_MENU}}));
}

TEST_F(MenuTest, MouseOpensChoosesAndClosesOutside)
{
    Click(3, 1); // "Options"
    EXPECT_EQ(DropRow(2).substr(0, 19), "│ Connected Users");
    // Entry 5 is on row 3 + 5 = 8. The menu has to stay open here, as the next click chooses from
    // it.
    Click(10, 8); // the separator: nothing
    EXPECT_TRUE(g_heard.empty());
    Click(10, 5); // "Connected Users"
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, 17, CMDSRC_MENU}}));
    EXPECT_EQ(wt::FocusWindow(), owner);

    g_heard.clear();
    Click(3, 1);
    Click(50, 15); // outside both
    EXPECT_EQ(WinQueryCapture(HWND_DESKTOP, FALSE), 0u);
    EXPECT_EQ(wt::FocusWindow(), owner);
    // The corner of the drop-down was here; blanks show that the area beneath was repainted.
    EXPECT_EQ(Cells(2, 0, 3), "   ");
    Click(11, 1); // "Help"
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_HELP, 2, CMDSRC_MENU}}));
}

// The screen row that shows text, or -1.
int RowShowing(const std::string& text)
{
    // Without this the search could read a screen that lacks the latest changes.
    wt::RunPendingPaint();
    std::vector<std::string> rows = wt::ScreenText();
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r].find(text) != std::string::npos)
            return static_cast<int>(r);
    return -1;
}

// A frame near the bottom of the screen, placed at pixels off the cell grid
// as the logger places its own: the drop-down opens upwards, and a click on
// the row that shows an item chooses that item.
TEST_F(MenuTest, UpwardDropDownOffTheCellGridChoosesTheItemClicked)
{
    const struct {
        const char* label;
        USHORT id;
    } items[] = {{"Clear Message Area", 8}, {"Log Messages to File", 9}, {"Connected Users", 17},
                 {"Test...", 20},           {"About...", 5},             {"Exit", 15}};
    LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    ASSERT_GT(cy, 10 * 16);
    // Neither 20 nor 10 is a multiple of the 8 by 16 cell. The bar ends up 10 + 125 - 48 = 87
    // pixels above the screen bottom, too little for a drop-down of nine rows, or 144 pixels.
    WinSetWindowPos(owner, HWND_TOP, 20, 10, 500, 125, SWP_MOVE | SWP_SIZE);
    WinSetWindowPos(bar, HWND_TOP, 8, 125 - 3 * 16, 484, 16, SWP_MOVE | SWP_SIZE);
    for (const auto& item : items) {
        SCOPED_TRACE(item.label);
        g_heard.clear();
        Pump();
        int bar_row = RowShowing("Options");
        // Leaves room above the bar for all nine rows, and also stops the test when RowShowing
        // returns -1.
        ASSERT_GT(bar_row, 10);
        Click(4, bar_row);
        // The row is read from the screen and not calculated, so the click lands on what a user
        // would see, however pixels round to cells.
        int row = RowShowing(item.label);
        ASSERT_GE(row, 0) << "the drop-down did not open";
        EXPECT_LT(row, bar_row) << "not above the bar";
        Click(6, row);
        EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, item.id, CMDSRC_MENU}}));
        EXPECT_EQ(WinQueryCapture(HWND_DESKTOP, FALSE), 0u);
    }
}

// A drop-down with room neither below nor above its bar is moved up until
// it ends on the screen's last row: every item shows and can be chosen.
TEST_F(MenuTest, DropDownWithRoomNeitherBelowNorAboveStaysOnTheScreen)
{
    int srows = static_cast<int>(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN) / 16);
    ASSERT_GE(srows, 12);
    int n = srows - 4; // its frame is n + 2 rows: fits the screen, not either side of a bar in the middle
    static std::vector<std::string> labels;
    static std::vector<MENUITEMDEF> defs;
    labels.clear();
    defs.clear();
    for (int i = 0; i < n; ++i)
        labels.push_back("Item " + std::to_string(100 + i));
    for (int i = 0; i < n; ++i)
        defs.push_back({MIS_TEXT, 0, static_cast<USHORT>(100 + i), labels[static_cast<size_t>(i)].c_str(), nullptr});
    static MENUTEMPLATE tall;
    tall = {static_cast<USHORT>(n), defs.data()};
    static MENUITEMDEF barItems[1];
    barItems[0] = {MIS_TEXT | MIS_SUBMENU, 0, 4, "~Tall", &tall};
    static const MENUTEMPLATE tallBar = {1, barItems};
    HWND mid = Make("CtlRecorder", "", 0, 0, srows / 2, 40, 1);
    HWND b = WinCreateWindow(mid, WC_MENU, nullptr, MS_ACTIONBAR | WS_VISIBLE, 0, 0, 40 * 8, 16, mid, HWND_TOP,
                             FID_MENU, const_cast<MENUTEMPLATE*>(&tallBar), nullptr);
    ASSERT_NE(b, 0u);
    Pump();
    int bar_row = RowShowing("Tall");
    ASSERT_EQ(bar_row, srows / 2);
    // By keys: a click's release would land on the moved drop-down.
    WinSendMsg(b, MM_STARTMENUMODE, MPFROM2SHORT(TRUE, FALSE), MPFROMSHORT(0));
    Pump();
    int first = RowShowing("Item 100"), last = RowShowing("Item " + std::to_string(100 + n - 1));
    ASSERT_GE(first, 1) << "the first item is not shown";
    ASSERT_GE(last, 0) << "the last item is cut off below the screen";
    EXPECT_EQ(last, srows - 2) << "the frame does not end on the last row";
    Key(VK_UP); // wraps to the last item
    Key(VK_ENTER);
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, static_cast<USHORT>(100 + n - 1), CMDSRC_MENU}}));
    WinDestroyWindow(b);
}

TEST_F(MenuTest, ItemAttributes)
{
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(bar, MM_QUERYITEMCOUNT, nullptr, nullptr)), 2);
    // The separator in the drop-down is the only entry with id 0xFFFF, so the TRUE half must make
    // the query reach into submenus.
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(bar, MM_QUERYITEMATTR, MPFROM2SHORT(0xFFFF, TRUE), MPFROMSHORT(MIA_DISABLED))),
              MIA_DISABLED);
    // A disabled item is skipped by the arrows and its letter does nothing.
    WinSendMsg(bar, MM_SETITEMATTR, MPFROM2SHORT(9, TRUE), MPFROM2SHORT(MIA_DISABLED, MIA_DISABLED));
    ASSERT_TRUE(Start());
    Char('l');
    // From id 8 the selection passes over the disabled 9 and lands on 17.
    Key(VK_DOWN);
    Key(VK_ENTER);
    EXPECT_EQ(g_heard, (std::vector<Heard>{{WM_COMMAND, 17, CMDSRC_MENU}}));
    char text[32];
    // The text comes back raw, with tilde and tab; the 9 counts both but not the terminating null.
    EXPECT_EQ(SHORT1FROMMR(WinSendMsg(bar, MM_QUERYITEMTEXT, MPFROM2SHORT(15, sizeof text), MPFROMP(text))), 9);
    EXPECT_STREQ(text, "E~xit \tF3");
}

} // namespace
