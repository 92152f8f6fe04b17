// Cell buffer: clipping and row damage.
#include <gtest/gtest.h>

#include "platform/term/cell_buffer.h"

using namespace qelm::term;

namespace {

const Cell kX{U'X', Attr{kWhite, kBlue, 0}};

// Lists the damaged rows in ascending order, so a test can compare the result with an exact
// vector.
std::vector<int> Damaged(const CellBuffer& b)
{
    std::vector<int> rows;
    for (int r = 0; r < b.rows(); ++r)
        if (b.row_damaged(r))
            rows.push_back(r);
    return rows;
}

} // namespace

TEST(CellBuffer, OnlyChangedRowsAreDamaged)
{
    CellBuffer b(10, 5);
    EXPECT_EQ(Damaged(b).size(), 5u); // a new buffer must be drawn whole
    b.clear_damage();
    EXPECT_TRUE(Damaged(b).empty());

    b.set(3, 1, kX);
    b.set(9, 4, kX);
    EXPECT_EQ(Damaged(b), (std::vector<int>{1, 4}));
    EXPECT_EQ(b.at(3, 1), kX);

    b.clear_damage();
    b.set(3, 1, kX); // same content again: nothing to redraw
    // Both X rows had their damage cleared and the repeated set added none, so rows 1 and 4 are
    // reported here only because fill changes their content.
    b.fill(Cell{});
    EXPECT_EQ(Damaged(b), (std::vector<int>{1, 4})); // fill blanks only the two X rows

    b.clear_damage();
    Cell attr_only = kX;
    attr_only.attr.flags = kReverse;
    b.set(3, 2, attr_only);
    EXPECT_EQ(Damaged(b), (std::vector<int>{2})); // attributes count as content
}

TEST(CellBuffer, OutOfRangeIsIgnoredAndReadsBlank)
{
    CellBuffer b(4, 3);
    b.clear_damage();
    // Each of the first four pairs lies one step outside a 4x3 buffer, whose valid columns are 0
    // to 3 and rows 0 to 2.
    for (auto [c, r] : {std::pair{-1, 0}, {4, 0}, {0, -1}, {0, 3}, {1000, 1000}})
        b.set(c, r, kX);
    EXPECT_TRUE(Damaged(b).empty());
    EXPECT_EQ(b.at(-1, 0), Cell{});
    EXPECT_EQ(b.at(4, 2), Cell{});
    EXPECT_FALSE(b.row_damaged(-1));
    EXPECT_FALSE(b.row_damaged(3));
}

TEST(CellBuffer, ResizeKeepsWhatFitsAndDamagesAll)
{
    CellBuffer b(4, 3);
    b.set(1, 1, kX);
    b.set(3, 2, kX);
    b.clear_damage();
    b.resize(2, 5);
    EXPECT_EQ(b.cols(), 2);
    EXPECT_EQ(b.rows(), 5);
    EXPECT_EQ(b.at(1, 1), kX);
    // Cells must keep their coordinates: a flat row-major copy would carry index 1*4+1=5 to
    // 2*2+1=5, which is (1,2) in the new width.
    EXPECT_EQ(b.at(1, 2), Cell{}); // (3,2) fell off
    EXPECT_EQ(Damaged(b).size(), 5u);

    // A negative size is clamped to zero, and reading the empty buffer still yields a blank.
    b.resize(-3, 0);
    EXPECT_EQ(b.cols(), 0);
    EXPECT_EQ(b.at(0, 0), Cell{});
}
