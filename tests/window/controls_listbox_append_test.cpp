// LM_APPENDLINES against the three sends per line that it stands for: fed
// the same lines, two list boxes end alike (items, top index, what they
// draw), following or held, below the cap and at it.
#include <string>
#include <vector>

#include "tests/window/controls_fixture.h"

namespace {

using namespace qelm::ctltest; // ControlTest and the list box queries


std::vector<std::string> Items(HWND h)
{
    std::vector<std::string> out;
    for (LONG i = 0; i < Count(h); ++i) {
        char buf[300];
        WinSendMsg(h, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof buf), MPFROMP(buf));
        out.push_back(buf);
    }
    return out;
}

// The three sends per line; returns the last index.
LONG AppendBySends(HWND h, const std::vector<std::string>& lines, LONG cap)
{
    LONG index = LIT_ERROR;
    for (const auto& l : lines)
        index = AppendLine(h, l.c_str(), cap);
    return index;
}

LONG AppendByOne(HWND h, const std::vector<std::string>& lines, LONG cap)
{
    std::vector<PCSZ> p;
    for (const auto& l : lines) p.push_back(l.c_str());
    LISTAPPEND a = {p.data(), static_cast<ULONG>(p.size()), cap, FALSE, 0};
    return SLONGFROMMR(WinSendMsg(h, LM_APPENDLINES, nullptr, MPFROMP(&a)));
}

class ListBoxAppendTest : public ControlTest {};

TEST_F(ListBoxAppendTest, OneMessageEndsLikeThreeSendsPerLine)
{
    struct Case {
        const char* name;
        LONG cap;
        std::vector<int> batches; // lines per message
        bool hold_after_first;    // the user scrolls up after the first batch
    };
    const Case cases[] = {
        {"below the cap", 300, {1, 3, 13}, false},
        {"at the cap", 300, {13, 290, 1, 40, 13}, false},
        {"a small cap, batches longer than it", 5, {2, 9, 1, 30}, false},
        {"held view", 300, {20, 13, 300, 7}, true},
        {"empty batch", 300, {0, 4, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Side by side, 30 x 7 cells each: 5 item rows inside the border.
        HWND sends = Make(WC_LISTBOX, "", 0, 0, 0, 30, 7);
        HWND one = Make(WC_LISTBOX, "", 0, 40, 0, 30, 7);
        int next = 0;
        for (size_t b = 0; b < c.batches.size(); ++b) {
            std::vector<std::string> lines;
            for (int i = 0; i < c.batches[b]; ++i) lines.push_back("line " + std::to_string(next++));
            EXPECT_EQ(AppendByOne(one, lines, c.cap), AppendBySends(sends, lines, c.cap));
            if (b == 0 && c.hold_after_first) {
                SendVk(sends, VK_UP);
                SendVk(one, VK_UP);
            }
            ASSERT_EQ(Items(one), Items(sends)) << "after batch " << b;
            ASSERT_EQ(Top(one), Top(sends)) << "after batch " << b;
            for (int r = 0; r < 7; ++r) ASSERT_EQ(Cells(r, 40, 30), Cells(r, 0, 30)) << "row " << r;
        }
        WinDestroyWindow(sends);
        WinDestroyWindow(one);
        made.clear();
    }
}

} // namespace
