/*
 * Rows of a held list box view: see listbox_held.h.
 */
#include "platform/controls/listbox_held.h"

#include <algorithm>

namespace qelm::controls {

void HeldRows::truncate(int n) noexcept
{
    if (n < n_)
        n_ = n < 0 ? 0 : n;
}

void HeldRows::append(std::string_view text, unsigned long serial, int index) noexcept
{
    if (static_cast<size_t>(n_) == rows_.size())
        rows_.emplace_back();
    Row& row = rows_[static_cast<size_t>(n_++)];
    row.text.assign(text.data(), text.size());
    row.serial = serial;
    row.stored = index - shift_;
    row.gone = false;
}

void HeldRows::drop_front(int n) noexcept
{
    if (n <= 0)
        return;
    if (n > n_)
        n = n_;
    // A rotation keeps each row's text capacity for later holds.
    std::rotate(rows_.begin(), rows_.begin() + n, rows_.begin() + n_);
    n_ -= n;
}

int HeldRows::gone() const noexcept
{
    int k = 0;
    for (int r = 0; r < n_; ++r)
        k += rows_[static_cast<size_t>(r)].gone;
    return k;
}

int HeldRows::first_from(int pos, bool after) const noexcept
{
    int lo = 0, hi = n_;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int p = position(mid);
        if (after ? p > pos : p >= pos)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

int HeldRows::row_of(int index) const noexcept
{
    if (index < 0)
        return -1;
    // Gone rows may share the position of the live row after them, never
    // of one before them: the live row is the last of its position.  (A
    // held area whose copied items all left has every row at 0.)
    int r = first_from(index, true) - 1;
    if (r < 0 || position(r) != index || rows_[static_cast<size_t>(r)].gone)
        return -1;
    return r;
}

int HeldRows::next_item() const noexcept
{
    if (gone() == n_)
        return -1; // no rows, or none with an item left: nothing follows them
    // A gone last row's position is already the item after it.
    return position(n_ - 1) + (rows_[static_cast<size_t>(n_ - 1)].gone ? 0 : 1);
}

void HeldRows::move_from(int r, int by) noexcept
{
    if (r >= n_)
        return;
    if (r < n_ - r) {
        // Fewer rows before r: move all through the shift, then those back.
        shift_ += by;
        for (int k = 0; k < r; ++k)
            rows_[static_cast<size_t>(k)].stored -= by;
        return;
    }
    for (int k = r; k < n_; ++k)
        rows_[static_cast<size_t>(k)].stored += by;
}

void HeldRows::inserted(int index) noexcept
{
    move_from(first_from(index, false), 1);
}

void HeldRows::erased(int index) noexcept
{
    int r = row_of(index);
    if (r >= 0)
        rows_[static_cast<size_t>(r)].gone = true;
    move_from(first_from(index, true), -1);
}

void HeldRows::set_text(int r, std::string_view text) noexcept
{
    if (r >= 0 && r < n_)
        rows_[static_cast<size_t>(r)].text.assign(text.data(), text.size());
}

} // namespace qelm::controls
