// The list box's item store: each case runs a few operations and checks every
// result and the items, top index and selection that remain.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/controls/list_model.h"

namespace {

using qelm::controls::ListModel;

// Checks ListModel in three ways: scripted cases, a long pseudo-random run against a plain vector,
// and filling it to its limit. An Op is one call with its argument and expected result, and a Case
// strings Ops together with the state that must remain. Run plays a Case on a fresh model,
// checking insert and erase results as it goes and the items, top and selection at the end.
// Inserts and erases shift later positions, so the order of a case's Ops matters.
struct Op {
    enum Kind { Insert, Erase, Clear, SetTop, Select } kind;
    int arg = 0;
    const char* text = "";
    int rows = 0;    // SetTop: rows shown
    int expect = 0;  // Insert: index; Erase: items left
};

// top and selection default to 0 and kNone, so a case that leaves them out still checks that its
// operations end with those values.
struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<std::string> items;
    int top = 0;
    int selection = ListModel::kNone;
};

Op Ins(int where, const char* t, int expect) { return {Op::Insert, where, t, 0, expect}; }
Op Del(int index, int expect) { return {Op::Erase, index, "", 0, expect}; }
Op Top(int index, int rows) { return {Op::SetTop, index, "", rows, 0}; }
Op Sel(int index) { return {Op::Select, index, "", 0, 0}; }
Op Clr() { return {Op::Clear, 0, "", 0, 0}; }

const int E = ListModel::kEnd;

// Two traces: with 5 items and 2 rows, a top of 4 is clamped to 5 - 2 = 3, which puts item 4 on
// the bottom row. A selection at 2 moves to 3 when "x" goes in at 0, then back to 2 when item 1 is
// erased.
const Case kCases[] = {
    {"append", {Ins(E, "a", 0), Ins(E, "b", 1), Ins(E, "c", 2)}, {"a", "b", "c"}},
    {"insert at index", {Ins(E, "a", 0), Ins(E, "c", 1), Ins(1, "b", 1), Ins(0, "_", 0), Ins(4, "d", 4)},
     {"_", "a", "b", "c", "d"}},
    {"bad insert index", {Ins(E, "a", 0), Ins(2, "x", ListModel::kError), Ins(-7, "x", ListModel::kError)}, {"a"}},
    {"sorted ascending, equal items keep order",
     {Ins(ListModel::kSortAscending, "m", 0), Ins(ListModel::kSortAscending, "c", 0),
      Ins(ListModel::kSortAscending, "x", 2), Ins(ListModel::kSortAscending, "m", 2)},
     {"c", "m", "m", "x"}},
    {"sorted descending",
     {Ins(ListModel::kSortDescending, "b", 0), Ins(ListModel::kSortDescending, "c", 0),
      Ins(ListModel::kSortDescending, "a", 2)},
     {"c", "b", "a"}},
    {"delete returns items left", {Ins(E, "a", 0), Ins(E, "b", 1), Ins(E, "c", 2), Del(1, 2), Del(0, 1), Del(0, 0)}, {}},
    {"delete bad index", {Ins(E, "a", 0), Del(1, ListModel::kError), Del(-1, ListModel::kError)}, {"a"}},
    {"delete last", {Ins(E, "a", 0), Ins(E, "b", 1), Del(1, 1)}, {"a"}},
    {"delete all, then reuse", {Ins(E, "a", 0), Ins(E, "b", 1), Clr(), Ins(E, "c", 0)}, {"c"}},
    {"top clamped: last item on the bottom row",
     {Ins(E, "0", 0), Ins(E, "1", 1), Ins(E, "2", 2), Ins(E, "3", 3), Ins(E, "4", 4), Top(4, 2)},
     {"0", "1", "2", "3", "4"}, 3},
    {"top with fewer items than rows", {Ins(E, "0", 0), Ins(E, "1", 1), Top(1, 5)}, {"0", "1"}, 0},
    {"top follows its line when older items leave",
     {Ins(E, "0", 0), Ins(E, "1", 1), Ins(E, "2", 2), Ins(E, "3", 3), Top(2, 1), Del(0, 3)}, {"1", "2", "3"}, 1},
    {"top moves with an insert above it",
     {Ins(E, "0", 0), Ins(E, "1", 1), Ins(E, "2", 2), Top(1, 1), Ins(0, "x", 0)}, {"x", "0", "1", "2"}, 2},
    {"selection moves with its item",
     {Ins(E, "a", 0), Ins(E, "b", 1), Ins(E, "c", 2), Sel(2), Ins(0, "x", 0), Del(1, 3)}, {"x", "b", "c"}, 0, 2},
    {"deleting the selected item clears the selection",
     {Ins(E, "a", 0), Ins(E, "b", 1), Sel(1), Del(1, 1)}, {"a"}, 0, ListModel::kNone},
};

class ListModelCases : public ::testing::TestWithParam<Case> {};

TEST_P(ListModelCases, Run)
{
    const Case& c = GetParam();
    ListModel m;
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        switch (op.kind) {
        case Op::Insert: EXPECT_EQ(m.insert(op.arg, op.text), op.expect) << "op " << i; break;
        case Op::Erase: EXPECT_EQ(m.erase(op.arg), op.expect) << "op " << i; break;
        case Op::Clear: m.clear(); break;
        case Op::SetTop: m.set_top(op.arg, op.rows); break;
        // A Select op carries no expected result: it must succeed, so a case cannot use it for a
        // refused selection.
        case Op::Select: EXPECT_TRUE(m.select(op.arg, true)); break;
        }
    }
    std::vector<std::string> items;
    for (int i = 0; i < m.count(); ++i)
        items.emplace_back(m.item(i));
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(m.top(), c.top);
    EXPECT_EQ(m.selection(), c.selection);
}

INSTANTIATE_TEST_SUITE_P(Table, ListModelCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// The ring wraps many times under the message area's pattern (append, drop
// the oldest) and under inserts and deletes in the middle; a plain vector
// is the reference.
TEST(ListModel, RingKeepsOrderAgainstReference)
{
    ListModel m;
    std::vector<std::string> ref;
    // A fixed seed makes the run the same each time, so a failing step can be reproduced.
    unsigned state = 12345;
    auto next = [&] { state = state * 1103515245u + 12345u; return (state >> 16) & 0x7FFF; };
    for (int step = 0; step < 20000; ++step) {
        // Of the ten values, five append, three drop the oldest, one inserts and one erases at any
        // position: six additions to four removals, so the list tends to grow.
        unsigned r = next() % 10;
        std::string t = "line " + std::to_string(step);
        // An empty list always appends, so the erases below have an item to take and the modulo by
        // ref.size() never divides by zero.
        if (r < 5 || ref.empty()) {
            ASSERT_EQ(m.insert(ListModel::kEnd, t), static_cast<int>(ref.size()));
            ref.push_back(t);
        } else if (r < 8) {
            ASSERT_EQ(m.erase(0), static_cast<int>(ref.size()) - 1);
            ref.erase(ref.begin());
        } else if (r == 8) {
            // The + 1 lets the insert fall at the end too, where at equals the count.
            int at = static_cast<int>(next() % (ref.size() + 1));
            ASSERT_EQ(m.insert(at, t), at);
            ref.insert(ref.begin() + at, t);
        } else {
            int at = static_cast<int>(next() % ref.size());
            ASSERT_EQ(m.erase(at), static_cast<int>(ref.size()) - 1);
            ref.erase(ref.begin() + at);
        }
        // Comparing all items costs more as the list grows, so it is done every 997th step and
        // after the last; the returned indexes and counts are checked at every step.
        if (step % 997 == 0 || step == 19999) {
            ASSERT_EQ(m.count(), static_cast<int>(ref.size()));
            for (size_t i = 0; i < ref.size(); ++i)
                ASSERT_EQ(m.item(static_cast<int>(i)), ref[i]) << "step " << step << " item " << i;
        }
    }
}

TEST(ListModel, RefusesItemsBeyondTheIndexRange)
{
    ListModel m;
    for (int i = 0; i < ListModel::kMaxItems; ++i)
        ASSERT_EQ(m.insert(ListModel::kEnd, "x"), i);
    // A refused insert must leave the count alone. Erasing one item then makes room, and the new
    // one takes the last index, kMaxItems - 1.
    EXPECT_EQ(m.insert(ListModel::kEnd, "y"), ListModel::kMemError);
    EXPECT_EQ(m.count(), ListModel::kMaxItems);
    EXPECT_EQ(m.erase(0), ListModel::kMaxItems - 1);
    EXPECT_EQ(m.insert(ListModel::kEnd, "y"), ListModel::kMaxItems - 1);
}

} // namespace
