/*
 * The cell buffer: a grid of cells and one damage flag per row.  A write that
 * leaves a cell as it was does not damage its row, so a window that repaints
 * the same text every frame costs the back end nothing.
 */
#include "platform/term/cell_buffer.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qelm::term {
namespace {
const Cell kBlank{};

// The mark sequences: few ever differ (a sequence is the marks alone, not
// the glyph they sit on), so the table stays small.
struct MarkTable {
    std::mutex mu;
    std::map<std::u32string, uint16_t> ids;
    std::vector<std::u32string> seqs{std::u32string()}; // by id; 0 is none
};
MarkTable& Marks()
{
    static MarkTable t;
    return t;
}
} // namespace

uint16_t InternMarks(const char32_t* m, int n) noexcept
{
    if (n <= 0)
        return 0;
    std::u32string s(m, static_cast<size_t>(std::min(n, kMaxMarks)));
    MarkTable& t = Marks();
    std::lock_guard<std::mutex> hold(t.mu);
    auto it = t.ids.find(s);
    if (it != t.ids.end())
        return it->second;
    if (t.seqs.size() > 0xFFFF)
        return 0;
    uint16_t id = static_cast<uint16_t>(t.seqs.size());
    t.seqs.push_back(s);
    t.ids.emplace(std::move(s), id);
    return id;
}

int MarksOf(uint16_t id, char32_t out[kMaxMarks]) noexcept
{
    if (id == 0)
        return 0;
    MarkTable& t = Marks();
    std::lock_guard<std::mutex> hold(t.mu);
    if (id >= t.seqs.size())
        return 0;
    const std::u32string& s = t.seqs[id];
    std::copy(s.begin(), s.end(), out);
    return static_cast<int>(s.size());
}

void CellBuffer::resize(int cols, int rows)
{
    cols = std::max(cols, 0);
    rows = std::max(rows, 0);
    if (cols == cols_ && rows == rows_)
        return;
    // Keep what still fits, so a resize does not flash the old picture away
    // before the window layer repaints.
    std::vector<Cell> cells(static_cast<size_t>(cols) * rows);
    for (int r = 0; r < std::min(rows, rows_); ++r)
        std::copy_n(cells_.begin() + static_cast<ptrdiff_t>(r) * cols_, std::min(cols, cols_),
                    cells.begin() + static_cast<ptrdiff_t>(r) * cols);
    cells_.swap(cells);
    cols_ = cols;
    rows_ = rows;
    damage_.assign(static_cast<size_t>(rows), 1);
}

const Cell& CellBuffer::at(int col, int row) const noexcept
{
    if (col < 0 || row < 0 || col >= cols_ || row >= rows_)
        return kBlank;
    return cells_[static_cast<size_t>(row) * cols_ + col];
}

void CellBuffer::set(int col, int row, const Cell& c) noexcept
{
    if (col < 0 || row < 0 || col >= cols_ || row >= rows_)
        return;
    Cell& cell = cells_[static_cast<size_t>(row) * cols_ + col];
    if (cell == c)
        return;
    cell = c;
    damage_[row] = 1;
}

void CellBuffer::fill(const Cell& c) noexcept
{
    for (int r = 0; r < rows_; ++r)
        for (int col = 0; col < cols_; ++col)
            set(col, r, c);
}

bool CellBuffer::row_damaged(int row) const noexcept
{
    return row >= 0 && row < rows_ && damage_[row] != 0;
}

void CellBuffer::clear_damage() noexcept { std::fill(damage_.begin(), damage_.end(), 0); }

} // namespace qelm::term
