/*
 * The view's copy of the area's lines and its highlight budget, against
 * the real message area.
 */
#include <atomic>
#include <string.h>
#include <string>
#include <thread>

#include "app/view.h"
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

class ViewTest : public AppTest {
protected:
    void TearDown() override {
        CHAR why[64];
        PatternSet(&ViewState.search, "", why, sizeof why);
        ViewState.matchSerial = 0;
        ViewState.hiliteSpentMs = 0;
        ViewState.hilitePending = FALSE;
        AppTest::TearDown();
    }
};

// While another thread appends, each copy holds lines that were in the
// area together: consecutive numbers, every entry known.
TEST_F(ViewTest, TakenLinesWereInTheAreaTogether) {
    static ViewLines lines;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        char text[32];
        for (int i = 0; i < 200000 && !stop.load(); i++) {
            snprintf(text, sizeof text, "line %d", i);
            AppendLine(appState.hwndList, text);
        }
    });
    ASSERT_TRUE(PumpUntil([] {
        return SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMCOUNT, MPVOID, MPVOID)) >= MAX_LINES - 1;
    }));
    int copies = 0, full = 0;
    while (copies < 200) {
        ViewTakeLines(&lines);
        copies++;
        int last = -1;
        for (LONG i = 0; i < lines.count; i++) {
            std::string text(ViewLineText(&lines, i), lines.length[i]);
            ASSERT_NE(ViewLineMeta(&lines, i), nullptr) << "line " << i << " of copy " << copies;
            if (text.rfind("line ", 0) != 0)
                continue; /* Begin... */
            int n = atoi(text.c_str() + 5);
            if (last >= 0) {
                ASSERT_EQ(n, last + 1) << "copy " << copies;
            }
            last = n;
            if (i > 0) {
                ASSERT_EQ(lines.serial[i], lines.serial[i - 1] + 1);
            }
        }
        full += lines.count >= MAX_LINES - 1;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(full, copies) << "copies of a full area held fewer lines";
}

// A row drawn once the budget is spent goes without its highlights and
// asks for the tick; the tick draws it again with them; drawn again, a
// line keeps them without matching; the current match is marked.
TEST_F(ViewTest, HighlightsPastTheBudgetComeAtTheNextTick) {
    CHAR why[64];
    ASSERT_TRUE(PatternSet(&ViewState.search, "needle", why, sizeof why));
    ViewState.searchGeneration++;
    const char text[] = "a needle, another NEEDLE";
    LISTROW row = {};
    row.serial = 41;
    row.text = text;
    row.length = (USHORT)strlen(text);

    ViewState.hiliteSpentMs = VIEW_MATCH_BUDGET_MS;
    ViewState.hilitePending = FALSE;
    SearchHilites(&row);
    EXPECT_EQ(row.hilites, 0);
    EXPECT_TRUE(ViewState.hilitePending);

    SearchTick();
    EXPECT_FALSE(ViewState.hilitePending);
    EXPECT_EQ(ViewState.hiliteSpentMs, 0u);
    ViewState.matchSerial = 41 + 1;
    ViewState.matchStart = 2;
    SearchHilites(&row);
    ASSERT_EQ(row.hilites, 2);
    EXPECT_EQ(row.hiliteStart[0], 2);
    EXPECT_EQ(row.hiliteStart[1], 18);
    EXPECT_EQ(row.current, 1);

    ViewState.hiliteSpentMs = VIEW_MATCH_BUDGET_MS;
    ViewState.matchSerial = 0;
    SearchHilites(&row);
    EXPECT_EQ(row.hilites, 2) << "a line drawn before keeps its highlights";
    EXPECT_EQ(row.current, 0);
    EXPECT_FALSE(ViewState.hilitePending);
}

} // namespace
} // namespace app_test
