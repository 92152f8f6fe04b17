// The list box through its messages, its drawing on the headless screen, and
// sends from a second thread while the owning thread pumps and paints.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/term/cp437.h"
#include "platform/term/text_reader.h"
#include "tests/window/controls_fixture.h"

namespace {

using namespace qelm::ctltest; // ControlTest and the list box queries

SHORT Insert(HWND h, const char* text, LONG where = LIT_END)
{
    return static_cast<SHORT>(SLONGFROMMR(WinSendMsg(h, LM_INSERTITEM, MPFROMSLONG(where), MPFROMP(text))));
}
std::string Text(HWND h, int index, int size = 300)
{
    char buf[512];
    std::memset(buf, '#', sizeof buf);
    LONG n = SLONGFROMMR(WinSendMsg(h, LM_QUERYITEMTEXT, MPFROM2SHORT(index, size), MPFROMP(buf)));
    EXPECT_EQ(n, static_cast<LONG>(std::strlen(buf)));
    return buf;
}

class ListBoxTest : public ControlTest {
protected:
    // 30 x 7 cells at the screen's top-left corner: 5 item rows inside the border.
    HWND MakeList() { return Make(WC_LISTBOX, "", 0, 0, 0, 30, 7); }
};

TEST_F(ListBoxTest, KeepsCopiesAndAnswersQueries)
{
    HWND h = MakeList();
    ASSERT_NE(h, 0u);
    char line[16] = "first";
    EXPECT_EQ(Insert(h, line), 0);
    std::strcpy(line, "changed");
    EXPECT_EQ(Insert(h, "second"), 1);
    EXPECT_EQ(Insert(h, "zero", 0), 0);
    EXPECT_EQ(Text(h, 1), "first");
    EXPECT_EQ(Count(h), 3);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYITEMTEXTLENGTH, MPFROMSHORT(2), nullptr)), 6);

    // Truncated at the buffer: size - 1 characters and the zero.
    EXPECT_EQ(Text(h, 2, 4), "sec");
    EXPECT_EQ(Text(h, 2, 1), "");
    EXPECT_EQ(Text(h, 9), ""); // no such item

    EXPECT_EQ(Insert(h, nullptr), LIT_ERROR);
    EXPECT_EQ(Insert(h, "x", 17), LIT_ERROR);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_DELETEITEM, MPFROMSHORT(7), nullptr)), LIT_ERROR);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_DELETEITEM, MPFROMSHORT(0), nullptr)), 2);
    EXPECT_EQ(Text(h, 0), "first");
    EXPECT_TRUE(WinSendMsg(h, LM_DELETEALL, nullptr, nullptr));
    EXPECT_EQ(Count(h), 0);
    EXPECT_EQ(Top(h), LIT_NONE);
}

// Every line through the real control: the count alternates 299 / 300 once
// full, the items stay in order, and the newest line sits on the bottom row.
TEST_F(ListBoxTest, MessageAreaSequenceKeepsTheNewestLineAtTheBottom)
{
    HWND h = MakeList();
    WinSendMsg(h, LM_DELETEALL, nullptr, nullptr);
    Insert(h, "Begin...");
    LONG last = 1;
    for (int i = 1; i <= 1000; ++i) {
        std::string line = "line " + std::to_string(i);
        AppendLine(h, line.c_str());
        LONG left = Count(h);
        if (i >= 299) {
            ASSERT_EQ(left, last == 299 ? 300 : 299) << "line " << i;
        }
        last = left;
        ASSERT_EQ(Top(h), left > 5 ? left - 5 : 0) << "line " << i;
    }
    LONG n = Count(h);
    EXPECT_EQ(Text(h, n - 1), "line 1000");
    EXPECT_EQ(Text(h, 0), "line " + std::to_string(1000 - n + 1));
    EXPECT_EQ(Cells(5, 1, 9), "line 1000");
    EXPECT_EQ(Cells(1, 1, 8), "line 996");
}

TEST_F(ListBoxTest, DrawsBorderItemsFromTheTopAndClipsLongLines)
{
    HWND h = MakeList();
    Insert(h, "alpha");
    Insert(h, std::string(40, 'x').c_str());
    Insert(h, "\x01\x1b[2J\xb0"); // control bytes and cp437 show as glyphs
    EXPECT_EQ(Cells(0, 0, 3), "┌──");
    EXPECT_EQ(Cells(1, 0, 7), "│alpha ");
    EXPECT_EQ(Cells(2, 0, 30), "│" + std::string(28, 'x') + "│");
    EXPECT_EQ(Cells(3, 1, 6), "☺←[2J░");
    EXPECT_EQ(Cells(6, 0, 1), "└");

    // A top index past the end is clamped: with 3 items in 5 rows it stays 0.
    WinSendMsg(h, LM_SETTOPINDEX, MPFROMSHORT(2), nullptr);
    EXPECT_EQ(Top(h), 0);
    EXPECT_EQ(Cells(1, 1, 5), "alpha");

    // Right scrolls horizontally; Home comes back.
    SendVk(h, VK_RIGHT);
    EXPECT_EQ(Cells(1, 1, 5), "lpha ");
    SendVk(h, VK_HOME);
    EXPECT_EQ(Cells(1, 1, 5), "alpha");
}

// Keys and the wheel scroll; a user who scrolled up is not pulled down by
// new lines, and End hands the view back to the new lines.
TEST_F(ListBoxTest, ScrollingUpHoldsTheViewUntilEnd)
{
    HWND h = MakeList();
    for (int i = 0; i < 20; ++i)
        AppendLine(h, ("l" + std::to_string(i)).c_str());
    EXPECT_EQ(Top(h), 15);

    SendVk(h, VK_UP);
    EXPECT_EQ(Top(h), 14);
    WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEUP));
    EXPECT_EQ(Top(h), 13);
    SendVk(h, VK_PAGEUP);
    EXPECT_EQ(Top(h), 9);
    AppendLine(h, "new");
    EXPECT_EQ(Top(h), 9);
    EXPECT_EQ(Cells(1, 1, 2), "l9");

    SendVk(h, VK_HOME);
    EXPECT_EQ(Top(h), 0);
    SendVk(h, VK_PAGEDOWN);
    EXPECT_EQ(Top(h), 4);

    SendVk(h, VK_END);
    EXPECT_EQ(Top(h), 16);
    AppendLine(h, "newer");
    EXPECT_EQ(Top(h), 17);
    EXPECT_EQ(Cells(5, 1, 5), "newer");

    // Scrolling down onto the last page also follows again.
    WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEUP));
    WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEDOWN));
    AppendLine(h, "newest");
    EXPECT_EQ(Cells(5, 1, 6), "newest");
}

// A held view keeps showing its lines while the oldest are deleted.
TEST_F(ListBoxTest, HeldViewStaysOnItsLinesWhileTheAreaIsFull)
{
    HWND h = MakeList();
    for (int i = 0; i < 300; ++i)
        AppendLine(h, ("l" + std::to_string(i)).c_str());
    WinSendMsg(h, LM_SETTOPINDEX, MPFROMSHORT(0), nullptr);
    for (int i = 0; i < 5; ++i)
        SendVk(h, VK_PAGEDOWN); // 4 rows a page: top 20
    std::string shown = Cells(1, 1, 4);
    for (int i = 0; i < 10; ++i)
        AppendLine(h, "more");
    EXPECT_EQ(Cells(1, 1, 4), shown);
}

// Held on the oldest lines, the view keeps them on screen after the area
// has deleted every one of them; the items go on exactly as unheld.
TEST_F(ListBoxTest, HeldViewKeepsItsRowsAfterTheirItemsLeave)
{
    HWND h = MakeList();
    for (int i = 0; i < 300; ++i)
        AppendLine(h, ("l" + std::to_string(i)).c_str());
    SendVk(h, VK_HOME);
    std::string shown;
    for (int r = 1; r <= 5; ++r)
        shown += Cells(r, 0, 30);
    for (int i = 0; i < 1000; ++i)
        AppendLine(h, ("n" + std::to_string(i)).c_str());
    std::string after;
    for (int r = 1; r <= 5; ++r)
        after += Cells(r, 0, 30);
    EXPECT_EQ(after, shown);
    EXPECT_EQ(Text(h, 0), "n" + std::to_string(1000 - Count(h)));
    LISTVIEW v{};
    ASSERT_TRUE(SHORT1FROMMR(WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v))));
    EXPECT_TRUE(v.held);
    EXPECT_EQ(v.added, 1000u);
    EXPECT_EQ(v.dropped, 5u);

    WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(FALSE), nullptr);
    EXPECT_EQ(Cells(5, 1, 4), "n999");
    ASSERT_TRUE(SHORT1FROMMR(WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v))));
    EXPECT_FALSE(v.held);
    // LM_SETHOLD pauses even at the bottom; a new line then stays off screen.
    WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(TRUE), nullptr);
    AppendLine(h, "unseen");
    EXPECT_EQ(Cells(5, 1, 4), "n999");
    SendVk(h, VK_END);
    EXPECT_EQ(Cells(5, 1, 6), "unseen");
}

// Changes anywhere in the items while a view is held: the rows keep their
// lines, and each row still stands for its own item (a click selects that
// item; a row whose item was deleted selects none and counts as dropped).
struct HeldChange {
    const char* name;
    void (*change)(HWND h);
    const char* shown[5];  // the rows' texts afterwards
    const char* items[5];  // the item each row stands for ("" none)
    ULONG dropped;
};

void DeleteAt(HWND h, int index) { WinSendMsg(h, LM_DELETEITEM, MPFROMSHORT(index), nullptr); }
// A row's first three cells holding text.
std::string Cells3(const char* text)
{
    std::string t(text);
    t.resize(3, ' ');
    return t;
}

const HeldChange kHeldChanges[] = {
    {"insert before the rows", [](HWND h) { Insert(h, "x", 0); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", "a6"}, 0},
    {"insert between two rows", [](HWND h) { Insert(h, "x", 4); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", "a6"}, 0},
    {"insert after the rows", [](HWND h) { Insert(h, "x"); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", "a6"}, 0},
    {"delete before the rows", [](HWND h) { DeleteAt(h, 0); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", "a6"}, 0},
    {"delete a middle row's item", [](HWND h) { DeleteAt(h, 4); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "", "a5", "a6"}, 1},
    {"delete the top row's item, then insert there", [](HWND h) { DeleteAt(h, 2); Insert(h, "x", 2); },
     {"a2", "a3", "a4", "a5", "a6"}, {"", "a3", "a4", "a5", "a6"}, 1},
    {"delete the bottom row's item and one after", [](HWND h) { DeleteAt(h, 6); DeleteAt(h, 6); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", ""}, 1},
    {"delete after the rows", [](HWND h) { DeleteAt(h, 8); },
     {"a2", "a3", "a4", "a5", "a6"}, {"a2", "a3", "a4", "a5", "a6"}, 0},
    {"rewrite a row's item", [](HWND h) { WinSendMsg(h, LM_SETITEMTEXT, MPFROMSHORT(3), MPFROMP("new")); },
     {"a2", "new", "a4", "a5", "a6"}, {"a2", "new", "a4", "a5", "a6"}, 0},
};

class HeldListBoxTest : public ListBoxTest {
protected:
    // a0..a9, held with a2 on the top row.
    HWND MakeHeld()
    {
        HWND h = MakeList();
        for (int i = 0; i < 10; ++i)
            Insert(h, ("a" + std::to_string(i)).c_str());
        WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(TRUE), MPFROMSHORT(2 + 1));
        return h;
    }
    // A click on the row'th item row (0 at the top), as the mouse sends it.
    void ClickRow(HWND h, int row)
    {
        WinSendMsg(h, WM_BUTTON1DOWN, MPFROM2SHORT(16, (7 - 2 - row) * 16 + 8), nullptr);
    }
    std::string Selected(HWND h)
    {
        LONG sel = SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), nullptr));
        return sel == LIT_NONE ? "" : Text(h, sel);
    }
};

TEST_F(HeldListBoxTest, RowsStandForTheirItemsThroughAnyChange)
{
    for (const HeldChange& c : kHeldChanges) {
        for (int r = 0; r < 5; ++r) {
            SCOPED_TRACE(std::string(c.name) + ", row " + std::to_string(r));
            HWND h = MakeHeld();
            c.change(h);
            if (r == 0) {
                for (int k = 0; k < 5; ++k)
                    EXPECT_EQ(Cells(1 + k, 1, 3), Cells3(c.shown[k]));
                LISTVIEW v{};
                WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
                EXPECT_TRUE(v.held);
                EXPECT_EQ(v.dropped, c.dropped);
            }
            ClickRow(h, r);
            EXPECT_EQ(Selected(h), c.items[r]);
            WinDestroyWindow(h);
            made.pop_back();
        }
    }
}

// A held view given more rows fills them with the items after its last row,
// wherever lines were inserted or deleted before; deleting all follows again.
TEST_F(HeldListBoxTest, GrowingAfterAChangeTakesTheItemsThatFollow)
{
    struct {
        const char* name;
        void (*change)(HWND h);
        const char* more[2];
    } cases[] = {
        {"insert between two rows", [](HWND h) { Insert(h, "x", 4); }, {"a7", "a8"}},
        {"delete a middle row's item", [](HWND h) { DeleteAt(h, 4); }, {"a7", "a8"}},
        {"delete the bottom row's item", [](HWND h) { DeleteAt(h, 6); }, {"a7", "a8"}},
        {"insert after the rows", [](HWND h) { Insert(h, "x", 7); }, {"x", "a7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HWND h = MakeHeld();
        c.change(h);
        WinSetWindowPos(h, HWND_TOP, 0, static_cast<SHORT>(WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN) - 9 * 16),
                        30 * 8, 9 * 16, SWP_SIZE | SWP_MOVE);
        EXPECT_EQ(Cells(1, 1, 3), "a2 ");
        EXPECT_EQ(Cells(5, 1, 3), "a6 ");
        EXPECT_EQ(Cells(6, 1, 3), Cells3(c.more[0]));
        EXPECT_EQ(Cells(7, 1, 3), Cells3(c.more[1]));
        WinSendMsg(h, LM_DELETEALL, nullptr, nullptr);
        LISTVIEW v{};
        WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
        EXPECT_FALSE(v.held);
        Insert(h, "after");
        EXPECT_EQ(Cells(1, 1, 5), "after");
        WinDestroyWindow(h);
        made.pop_back();
    }
}

// Every move of a held view goes the way it names over the lines the held
// screen shows, however many lines came meanwhile: in a full area each new
// line deletes the oldest, so after enough of them the top row's item has
// left and nothing older than it is in the list; a move up then stays, and
// setting the view proc anew keeps the screen as it is.
TEST_F(ListBoxTest, HeldMovesGoTheWayTheyNameWhateverArrives)
{
    const struct {
        const char* name;
        int way; // -1 older, +1 newer, 0 stays
        void (*press)(HWND);
    } moves[] = {
        {"Up", -1, [](HWND h) { SendVk(h, VK_UP); }},
        {"PgUp", -1, [](HWND h) { SendVk(h, VK_PAGEUP); }},
        {"Home", -1, [](HWND h) { SendVk(h, VK_HOME); }},
        {"line up", -1, [](HWND h) { WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEUP)); }},
        {"page up", -1, [](HWND h) { WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_PAGEUP)); }},
        {"Down", 1, [](HWND h) { SendVk(h, VK_DOWN); }},
        {"PgDn", 1, [](HWND h) { SendVk(h, VK_PAGEDOWN); }},
        {"line down", 1, [](HWND h) { WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEDOWN)); }},
        {"view proc anew", 0, [](HWND h) { WinSendMsg(h, LM_SETVIEWPROC, nullptr, nullptr); }},
    };
    auto top = [&] { return std::stoi(Cells(1, 2, 6)); };
    for (int arrived : {3, 40, 400}) {
        for (const auto& m : moves) {
            SCOPED_TRACE(std::string(m.name) + " after " + std::to_string(arrived));
            HWND h = MakeList();
            for (int i = 0; i < 300; ++i)
                AppendLine(h, ("l" + std::to_string(1000 + i)).c_str());
            SendVk(h, VK_UP); // pauses one line up
            int before = top();
            for (int i = 0; i < arrived; ++i)
                AppendLine(h, ("l" + std::to_string(1300 + i)).c_str());
            ASSERT_EQ(top(), before);
            m.press(h);
            int after = top();
            bool gone = arrived >= 300; // the top row's item has left
            if (m.way < 0 && gone)
                EXPECT_EQ(after, before);
            else if (m.way < 0)
                EXPECT_LT(after, before);
            else if (m.way > 0)
                EXPECT_GT(after, before);
            else
                EXPECT_EQ(after, before);
            WinDestroyWindow(h);
        }
    }
}

TEST_F(ListBoxTest, TabsAdvanceToTheNextMultipleOfEight)
{
    HWND h = MakeList();
    Insert(h, "a\tb\tc");
    Insert(h, "1234567\t8\t\tx");
    Insert(h, "\tlong\ttail that is cut");
    EXPECT_EQ(Cells(1, 1, 17), "a       b       c");
    EXPECT_EQ(Cells(2, 1, 25), "1234567 8               x");
    EXPECT_EQ(Cells(3, 1, 28), "        long    tail that is");
    EXPECT_EQ(Text(h, 0), "a\tb\tc"); // the item keeps its tabs
    // Scrolled right by 3 columns the tab stops stay where they were.
    for (int i = 0; i < 3; ++i)
        SendVk(h, VK_RIGHT);
    EXPECT_EQ(Cells(1, 1, 14), "     b       c");
    EXPECT_EQ(Cells(3, 1, 10), "     long ");
}

// The owner's view proc: items whose text starts with '-' are hidden, the
// others get a prefix and their second character highlighted.
void OddOut(PLISTROW row)
{
    if (row->length > 0 && row->text[0] == '-') {
        row->hidden = TRUE;
        return;
    }
    std::snprintf(row->prefix, sizeof row->prefix, "%lu:", static_cast<unsigned long>(row->serial));
    row->hilites = 1;
    row->hiliteStart[0] = 1;
    row->hiliteLength[0] = 1;
}

TEST_F(ListBoxTest, ViewProcHidesPrefixesAndHighlights)
{
    HWND h = MakeList();
    WinSendMsg(h, LM_SETVIEWPROC, MPFROMP(reinterpret_cast<PVOID>(OddOut)), nullptr);
    for (int i = 0; i < 12; ++i)
        AppendLine(h, ((i % 2 ? "-" : "k") + std::to_string(i)).c_str());
    // Following: the last five items not hidden, the newest on the bottom row.
    EXPECT_EQ(Cells(1, 1, 5), "2:k2 ");
    EXPECT_EQ(Cells(5, 1, 7), "10:k10 ");
    EXPECT_EQ(qelm::win::testing::ScreenCell(5, 5).attr, qelm::win::CurrentTheme().entry_selection);
    EXPECT_EQ(qelm::win::testing::ScreenCell(4, 5).attr, qelm::win::CurrentTheme().window_text);
    char row[32];
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYVIEWROW, MPFROM2SHORT(4, sizeof row), MPFROMP(row))), 3);
    EXPECT_STREQ(row, "k10");
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYVIEWROW, MPFROM2SHORT(5, sizeof row), MPFROMP(row))), LIT_NONE);
    EXPECT_EQ(Count(h), 12); // the items are all there

    // Held, the rows stay as they were; without the proc all items show.
    WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(TRUE), nullptr);
    AppendLine(h, "k12");
    EXPECT_EQ(Cells(5, 1, 7), "10:k10 ");
    WinSendMsg(h, LM_SETVIEWPROC, nullptr, nullptr);
    WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(FALSE), nullptr);
    EXPECT_EQ(Cells(4, 1, 3), "-11");
    EXPECT_EQ(Cells(5, 1, 3), "k12");
}

TEST_F(ListBoxTest, SelectionMovesWithTheKeys)
{
    HWND h = MakeList();
    for (int i = 0; i < 10; ++i)
        Insert(h, ("i" + std::to_string(i)).c_str());
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), nullptr)), LIT_NONE);
    WinSendMsg(h, LM_SELECTITEM, MPFROMSHORT(3), MPFROMSHORT(TRUE));
    SendVk(h, VK_DOWN);
    SendVk(h, VK_DOWN);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), nullptr)), 5);
    SendVk(h, VK_END);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), nullptr)), 9);
    EXPECT_EQ(Top(h), 5); // scrolled into view
    EXPECT_EQ(Cells(5, 1, 2), "i9");
    EXPECT_EQ(qelm::win::testing::ScreenCell(1, 5).attr, qelm::win::CurrentTheme().entry_selection);
}

// Esc drops the selection and is still left to the owner (a dialog cancels
// on it, the message area's client clears its search).
TEST_F(ListBoxTest, EscDropsTheSelectionAndGoesOnToTheOwner)
{
    HWND h = MakeList();
    for (int i = 0; i < 3; ++i)
        Insert(h, ("i" + std::to_string(i)).c_str());
    for (bool selected : {true, false}) {
        SCOPED_TRACE(selected ? "with a selection" : "without one");
        if (selected)
            WinSendMsg(h, LM_SELECTITEM, MPFROMSHORT(1), MPFROMSHORT(TRUE));
        MRESULT used = WinSendMsg(h, WM_CHAR, qelm::ctltest::CharMp1(KC_VIRTUALKEY), MPFROM2SHORT(0x1B, VK_ESC));
        EXPECT_FALSE(SHORT1FROMMR(used)) << "the list box kept Esc";
        EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, MPFROMSHORT(LIT_NONE), nullptr)), LIT_NONE);
    }
}

// Rows the owner gives (the paused view over the history): drawn in place of
// the items, kept through inserts and deletes, the vertical moves left to the
// owner, until LM_SETHOLD(FALSE) follows the items again.
TEST_F(ListBoxTest, OwnerRowsStayAndTheirMovesGoToTheOwner)
{
    HWND h = MakeList();
    for (int i = 0; i < 20; ++i)
        AppendLine(h, ("l" + std::to_string(i)).c_str(), 12);
    const PCSZ texts[] = {"h1", "h2", "h3"};
    const USHORT lengths[] = {2, 2, 2};
    const ULONG serials[] = {0x80000000UL, 0x80000001UL, 0x80000002UL};
    LISTOWNERROWS q = {3, texts, lengths, serials};
    WinSendMsg(h, LM_SETOWNERROWS, nullptr, MPFROMP(&q));
    EXPECT_EQ(Cells(1, 1, 2) + Cells(3, 1, 2) + Cells(4, 1, 2), "h1h3  ");

    LISTVIEW v = {FALSE, 0, 0};
    WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
    EXPECT_TRUE(v.held && v.owned);
    EXPECT_EQ(v.rows, 3u);
    EXPECT_EQ(v.height, 5u);
    EXPECT_EQ(v.firstSerial, serials[0]);

    for (int i = 0; i < 12; ++i) // every item on the list's own rows goes
        AppendLine(h, ("m" + std::to_string(i)).c_str(), 12);
    static const struct {
        USHORT vk;
        const char* name;
    } keys[] = {{VK_UP, "Up"}, {VK_DOWN, "Down"}, {VK_PAGEUP, "PgUp"}, {VK_PAGEDOWN, "PgDn"},
                {VK_HOME, "Home"}, {VK_END, "End"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.name);
        MRESULT used = WinSendMsg(h, WM_CHAR, CharMp1(KC_VIRTUALKEY), MPFROM2SHORT(0, k.vk));
        EXPECT_FALSE(SHORT1FROMMR(used)) << "the list box moved the owner's rows itself";
    }
    WinSendMsg(h, WM_VSCROLL, nullptr, MPFROM2SHORT(0, SB_LINEUP));
    EXPECT_EQ(Cells(1, 1, 2), "h1");
    char row[8] = "";
    WinSendMsg(h, LM_QUERYVIEWROW, MPFROM2SHORT(2, sizeof row), MPFROMP(row));
    EXPECT_STREQ(row, "h3");

    WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(FALSE), nullptr);
    EXPECT_EQ(Cells(5, 1, 3), "m11");
    v = LISTVIEW{FALSE, 0, 0};
    WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
    EXPECT_FALSE(v.held || v.owned);
}

// LM_SETOWNERMOVES: a following view leaves Up to its owner (who pauses it
// over lines the list does not hold); without it, Up pauses the list itself.
TEST_F(ListBoxTest, OwnerMovesLeaveTheVerticalKeysToTheOwner)
{
    HWND h = MakeList();
    for (int i = 0; i < 20; ++i)
        AppendLine(h, ("l" + std::to_string(i)).c_str());
    for (bool owner : {true, false}) {
        SCOPED_TRACE(owner ? "owner moves" : "the list's own");
        WinSendMsg(h, LM_SETOWNERMOVES, MPFROMSHORT(owner), nullptr);
        MRESULT used = WinSendMsg(h, WM_CHAR, CharMp1(KC_VIRTUALKEY), MPFROM2SHORT(0, VK_UP));
        EXPECT_EQ(SHORT1FROMMR(used) != 0, !owner);
        EXPECT_EQ(Top(h), owner ? 15 : 14);
        LISTVIEW v = {FALSE, 0, 0};
        WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
        EXPECT_EQ(v.held != 0, !owner);
    }
}

// The reader thread's pattern: another thread appends through WinSendMsg
// while this one pumps, paints and queries.  Run under ThreadSanitizer too.
// The list takes the sends on the sender's thread, so the reader starts
// once this thread has done a round, or it could be done before the first.
TEST_F(ListBoxTest, AppendsFromAnotherThreadWhileThisOnePaints)
{
    HWND h = MakeList();
    constexpr int kLines = 3000;
    std::atomic<bool> started{false}, done{false};
    std::thread reader([&] {
        HAB hab2 = WinInitialize(0);
        HMQ hmq2 = WinCreateMsgQueue(hab2, 0);
        while (!started)
            std::this_thread::yield();
        for (int i = 0; i < kLines; ++i)
            AppendLine(h, ("line " + std::to_string(i)).c_str());
        WinDestroyMsgQueue(hmq2);
        WinTerminate(hab2);
        done = true;
    });
    int rounds = 0;
    while (!done) {
        Pump();
        qelm::win::testing::RunPendingPaint();
        // 301 for a moment: between an insert and its deletes.
        EXPECT_LE(Count(h), 301);
        ++rounds;
        started = true;
        std::this_thread::yield();
    }
    reader.join();
    EXPECT_GT(rounds, 0);
    LONG n = Count(h);
    EXPECT_TRUE(n == 299 || n == 300) << n;
    EXPECT_EQ(Text(h, n - 1), "line " + std::to_string(kLines - 1));
    EXPECT_EQ(Text(h, 0), "line " + std::to_string(kLines - n));
    EXPECT_EQ(Cells(5, 1, 9), "line " + std::to_string(kLines - 1));
}

} // namespace

namespace utf8rows {

// Each screen cell of [col, col + n) of a row: its glyph and marks, "<" for
// the right half of a wide glyph.
std::string Glyphs(int row, int col, int n)
{
    std::string out;
    for (int c = col; c < col + n; ++c) {
        qelm::term::Cell cell = qelm::win::testing::ScreenCell(c, row);
        char b[4];
        if (cell.glyph == qelm::term::kWideTail) {
            out += "<";
            continue;
        }
        out.append(b, static_cast<size_t>(qelm::term::EncodeUtf8(cell.glyph, b)));
        char32_t m[qelm::term::kMaxMarks];
        for (int i = 0, k = qelm::term::MarksOf(cell.marks, m); i < k; ++i)
            out.append(b, static_cast<size_t>(qelm::term::EncodeUtf8(m[i], b)));
    }
    return out;
}

// SGR read on every row; a row starting "C:" has its owner's colour, and
// the bytes 3..5 of a row starting with 中 are highlighted.
void Proc(PLISTROW row)
{
    row->flags = LISTROW_SGR;
    if (row->length > 2 && row->text[0] == 'C' && row->text[1] == ':')
        row->color = 1 + qelm::term::kLightCyan;
    if (row->length > 2 && row->text[0] == '\xE4') {
        row->hilites = 1;
        row->hiliteStart[0] = 3;
        row->hiliteLength[0] = 3;
    }
}

} // namespace utf8rows

// Columns are cells: UTF-8 characters with their widths, a wide character
// that does not fit blank at the border, marks on their glyph, tabs and
// highlights counted in cells, SGR colours under the owner's colour, and
// every other escape still glyphs.
TEST_F(ListBoxTest, Utf8TextTakesItsCellsAndProgramColoursShow)
{
    using utf8rows::Glyphs;
    ASSERT_TRUE(qelm::term::TextUtf8()) << "the tests run under a UTF-8 locale";
    HWND h = MakeList();
    WinSendMsg(h, LM_SETVIEWPROC, MPFROMP(reinterpret_cast<PVOID>(utf8rows::Proc)), nullptr);
    Insert(h, "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81!");
    Insert(h, (std::string(27, 'x') + "\xE4\xB8\xAD").c_str());
    Insert(h, "\x1b[31mred\x1b[0m \x1b[2Jx\t\xE4\xB8\xAD");
    Insert(h, "C:\x1b[31mcyan");
    Insert(h, "\xE4\xB8\xAD\xE6\x96\x87x");
    Row(0);
    EXPECT_EQ(Glyphs(1, 1, 12), "café 中<文< e\u0301!");
    EXPECT_EQ(Glyphs(2, 26, 4), "xx \u2502") << "a wide character at the border shows blank";
    EXPECT_EQ(Glyphs(3, 1, 18), "red ←[2Jx       中<");
    const auto& th = qelm::win::CurrentTheme();
    EXPECT_EQ(qelm::win::testing::ScreenCell(1, 3).attr.fg, uint32_t(qelm::term::kRed));
    EXPECT_EQ(qelm::win::testing::ScreenCell(5, 3).attr, th.window_text) << "after the reset";
    EXPECT_EQ(qelm::win::testing::ScreenCell(3, 4).attr.fg, uint32_t(qelm::term::kLightCyan))
        << "the owner's colour wins over the program's";
    EXPECT_EQ(qelm::win::testing::ScreenCell(2, 5).attr, th.window_text);
    EXPECT_EQ(qelm::win::testing::ScreenCell(3, 5).attr, th.entry_selection) << "the highlight, in cells";
    EXPECT_EQ(qelm::win::testing::ScreenCell(4, 5).attr, th.entry_selection);
    EXPECT_EQ(qelm::win::testing::ScreenCell(5, 5).attr, th.window_text);

    // Scrolled right by one cell, half of the wide character is gone.
    SendVk(h, VK_RIGHT);
    Row(0);
    EXPECT_EQ(Glyphs(5, 1, 4), " 文<x");
    EXPECT_EQ(Glyphs(1, 1, 8), "afé 中<文<");

    // Without a UTF-8 locale every byte is its glyph, as always.
    qelm::term::SetTextUtf8(false);
    WinSendMsg(h, LM_SETVIEWPROC, MPFROMP(reinterpret_cast<PVOID>(utf8rows::Proc)), nullptr);
    SendVk(h, VK_LEFT);
    EXPECT_EQ(Cells(1, 1, 6), "caf├⌐ ");
    qelm::term::SetTextUtf8(true);
}
