// LM_APPENDLINES against the three sends per line that it stands for: fed
// the same lines, two list boxes end alike (items, serials, top index,
// selection, the held view's counts and rows, what they draw), from an
// empty area to a full one, following or held, with a selection and with a
// view proc that hides lines.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/window/controls_fixture.h"

namespace {

using namespace qelm::ctltest; // ControlTest and the list box queries


std::string ItemText(HWND h, LONG i)
{
    char buf[300];
    WinSendMsg(h, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof buf), MPFROMP(buf));
    return buf;
}

std::vector<std::string> Items(HWND h)
{
    std::vector<std::string> out;
    for (LONG i = 0; i < Count(h); ++i) out.push_back(ItemText(h, i));
    return out;
}

// All a list box tells of itself, but the screen: one text to compare.
std::string Describe(HWND h)
{
    std::string d = "count " + std::to_string(Count(h)) + " top " + std::to_string(Top(h));
    d += " selection " + std::to_string(SLONGFROMMR(WinSendMsg(h, LM_QUERYSELECTION, nullptr, nullptr)));
    LISTVIEW v{};
    WinSendMsg(h, LM_QUERYVIEW, nullptr, MPFROMP(&v));
    d += " held " + std::to_string(v.held) + " added " + std::to_string(v.added) + " dropped " +
         std::to_string(v.dropped) + "\nitems:";
    for (LONG i = 0; i < Count(h); ++i)
        d += " " + std::to_string(LONGFROMMR(WinSendMsg(h, LM_QUERYITEMSERIAL, MPFROMSLONG(i), nullptr))) + "=" +
             ItemText(h, i);
    d += "\nrows:";
    for (int r = 0; r < 6; ++r) {
        char row[64];
        LONG n = SLONGFROMMR(WinSendMsg(h, LM_QUERYVIEWROW, MPFROM2SHORT(r, sizeof row), MPFROMP(row)));
        d += " [" + (n == LIT_NONE ? std::string("none") : std::string(row)) + "]";
    }
    return d;
}

struct Batch {
    std::vector<std::string> texts;
    std::vector<const char*> lines; // NULL where the case puts no line
    std::vector<ULONG> lengths;
};

// The three sends per line; returns the last line's result.
LONG AppendBySends(HWND h, const Batch& b, LONG cap, bool tagged, ULONG serial)
{
    LONG index = LIT_ERROR;
    for (size_t i = 0; i < b.lines.size(); ++i) {
        MPARAM where = tagged ? MPFROMLONG(serial + i) : MPFROMSLONG(LIT_END);
        index = SLONGFROMMR(WinSendMsg(h, tagged ? LM_INSERTITEMTAGGED : LM_INSERTITEM, where, MPFROMP(b.lines[i])));
        WinSendMsg(h, LM_SETTOPINDEX, MPFROMSLONG(index - 1), MPFROMSHORT(1));
        for (LONG n = index; cap <= n;)
            n = SLONGFROMMR(WinSendMsg(h, LM_DELETEITEM, MPFROMSHORT(0), nullptr));
    }
    return index;
}

LONG AppendByOne(HWND h, const Batch& b, LONG cap, bool tagged, ULONG serial, bool lengths)
{
    LISTAPPEND a = {b.lines.data(), static_cast<ULONG>(b.lines.size()), cap, tagged, serial};
    if (lengths)
        a.lengths = b.lengths.data();
    return SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, MPFROMP(&a)));
}

// Lines "k0", "-1", "k2", ...: the view proc below hides those with '-'.
Batch Lines(int& next, int count, int null_at)
{
    Batch b;
    for (int i = 0; i < count; ++i, ++next) b.texts.push_back((next % 2 ? "-" : "k") + std::to_string(next));
    for (int i = 0; i < count; ++i) {
        b.lines.push_back(i == null_at ? nullptr : b.texts[i].c_str());
        b.lengths.push_back(static_cast<ULONG>(b.texts[i].size()));
    }
    return b;
}

void HideDashes(PLISTROW row)
{
    if (row->length > 0 && row->text[0] == '-')
        row->hidden = TRUE;
    else
        std::snprintf(row->prefix, sizeof row->prefix, "%lu:", static_cast<unsigned long>(row->serial));
}

class ListBoxAppendTest : public ControlTest {
protected:
    // Whether a change since the last paint asked for one: a pass runs now
    // only then.
    static bool PaintRan()
    {
        unsigned before = qelm::win::testing::PaintPassCount();
        WinUpdateWindow(HWND_DESKTOP);
        return qelm::win::testing::PaintPassCount() != before;
    }
};

TEST_F(ListBoxAppendTest, OneMessageEndsLikeThreeSendsPerLine)
{
    enum Before { kFollow, kScrollUp, kHoldAtTwo, kSelectTwo, kSelectNewest };
    struct Case {
        const char* name;
        LONG cap;
        int prefill;              // lines sent one by one into both, first
        std::vector<int> batches; // then lines per message
        Before before = kFollow;  // what the user does after the prefill
        bool view = false;        // a view proc that hides every other line
        bool tagged = false;
        bool lengths = false;     // the block passes each line's length
        int null_at = -1;         // the line of each batch that is NULL
    };
    const Case cases[] = {
        {"empty area", 300, 0, {13}},
        {"below the cap", 300, 10, {1, 3, 13}},
        {"at cap - 1", 300, 299, {1, 13}},
        {"full", 300, 300, {13, 1, 40, 13}},
        {"full, tagged, with lengths", 300, 300, {13, 13}, kFollow, false, true, true},
        {"a block longer than the cap", 300, 290, {700, 2}},
        {"a small cap, blocks longer than it", 5, 0, {2, 9, 1, 30}},
        {"cap 0 and below keep nothing", 0, 0, {3, 1}},
        {"cap -1", -1, 0, {3}},
        {"a NULL line", 300, 297, {5, 13}, kFollow, false, false, false, 2},
        {"held by scrolling up", 300, 20, {13, 300, 7}, kScrollUp},
        {"held by scrolling up, full", 300, 300, {13, 13, 13}, kScrollUp, false, true, true},
        {"held with item 2 on top, its rows leave", 300, 300, {1, 4, 13}, kHoldAtTwo},
        {"a selection that scrolls off", 300, 298, {1, 13}, kSelectTwo},
        {"a selected newest line", 300, 300, {13, 13}, kSelectNewest},
        {"view proc hiding lines", 300, 296, {3, 13, 1}, kFollow, true},
        {"view proc, held", 300, 300, {13, 300}, kScrollUp, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Side by side, 30 x 7 cells each: 5 item rows inside the border.
        HWND sends = Make(WC_LISTBOX, "", 0, 0, 0, 30, 7);
        HWND one = Make(WC_LISTBOX, "", 0, 40, 0, 30, 7);
        int next = 0;
        ULONG serial = 1000;
        Batch pre = Lines(next, c.prefill, -1);
        for (HWND h : {sends, one}) {
            if (c.view)
                WinSendMsg(h, LM_SETVIEWPROC, MPFROMP(reinterpret_cast<PVOID>(HideDashes)), nullptr);
            AppendBySends(h, pre, c.cap, c.tagged, serial);
            if (c.before == kScrollUp)
                SendVk(h, VK_UP);
            else if (c.before == kHoldAtTwo)
                WinSendMsg(h, LM_SETHOLD, MPFROMSHORT(TRUE), MPFROMSLONG(2 + 1));
            else if (c.before == kSelectTwo || c.before == kSelectNewest)
                WinSendMsg(h, LM_SELECTITEM, MPFROMSHORT(c.before == kSelectTwo ? 2 : Count(h) - 1),
                           MPFROMSHORT(TRUE));
        }
        serial += pre.lines.size();
        ASSERT_EQ(Describe(one), Describe(sends)) << "after the prefill";
        for (size_t b = 0; b < c.batches.size(); ++b) {
            Batch lines = Lines(next, c.batches[b], c.null_at);
            // Each append from a painted screen: the block asks for a paint
            // when the sends do (something on screen changed), else not.
            Row(0);
            LONG by_sends = AppendBySends(sends, lines, c.cap, c.tagged, serial);
            bool sends_paint = PaintRan();
            EXPECT_EQ(AppendByOne(one, lines, c.cap, c.tagged, serial, c.lengths), by_sends) << "batch " << b;
            EXPECT_EQ(PaintRan(), sends_paint) << "batch " << b;
            serial += lines.lines.size();
            ASSERT_EQ(Describe(one), Describe(sends)) << "after batch " << b;
            for (int r = 0; r < 7; ++r) ASSERT_EQ(Cells(r, 40, 30), Cells(r, 0, 30)) << "batch " << b << " row " << r;
        }
        WinDestroyWindow(sends);
        WinDestroyWindow(one);
        made.clear();
    }
}

// What only the block has: lengths it is told, and a cap so far below 0
// that three sends per line would never stop deleting.
TEST_F(ListBoxAppendTest, BlockTakesTheLengthsGivenAndAnyNegativeCap)
{
    HWND h = Make(WC_LISTBOX, "", 0, 0, 0, 30, 7);
    PCSZ lines[] = {"abcdef", "ghi", "tab\there"};
    ULONG lengths[] = {3, 0, 8};
    LISTAPPEND a = {lines, 3, 300, FALSE, 0};
    a.lengths = lengths;
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, MPFROMP(&a))), 2);
    EXPECT_EQ(Items(h), (std::vector<std::string>{"abc", "", "tab\there"}));

    // As with cap 0: each line goes in at 0 and leaves with all the others.
    LISTAPPEND below = {lines, 3, -5, FALSE, 0};
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, MPFROMP(&below))), 0);
    EXPECT_EQ(Count(h), 0);

    LISTAPPEND none = {nullptr, 3, 300, FALSE, 0};
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, MPFROMP(&none))), LIT_ERROR);
    EXPECT_EQ(SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, nullptr)), LIT_ERROR);
    EXPECT_EQ(Count(h), 0);
}

} // namespace
