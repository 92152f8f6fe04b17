/*
 * The rows of a held list box view: copies of the lines that were on the
 * rows when the view last moved, each knowing which item it stands for now,
 * through any insert or delete the list box is sent while held.
 *
 * Rows are in item order.  Each has a position: its item's index, or, once
 * that item is deleted, the index of the item that followed it; the row is
 * then gone (it stays on screen with no item behind it), and it comes
 * before the live row of its position, if there is one.  An insert at i
 * moves every position >= i up one; a delete at i moves every position > i
 * down one and makes the live row at i gone.  A position is a stored value
 * plus one shift shared by all rows, and a change moves whichever side of
 * the rows is smaller, so the message area's changes (an append at the end,
 * a delete of the oldest) cost a binary search and seldom a loop.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelm::controls {

class HeldRows {
public:
    int count() const noexcept { return n_; }
    void clear() noexcept
    {
        n_ = 0;
        shift_ = 0;
    }
    // Keeps the first n rows at most.
    void truncate(int n) noexcept;
    // A row for the item at index, with a copy of its text.  The row's text
    // keeps its capacity between holds.
    void append(std::string_view text, unsigned long serial, int index) noexcept;

    const std::string& text(int r) const noexcept { return rows_[static_cast<size_t>(r)].text; }
    unsigned long serial(int r) const noexcept { return rows_[static_cast<size_t>(r)].serial; }
    // The item row r stands for, or -1 once that item is deleted.
    int item(int r) const noexcept { return rows_[static_cast<size_t>(r)].gone ? -1 : position(r); }
    int position(int r) const noexcept { return rows_[static_cast<size_t>(r)].stored + shift_; }
    // Rows whose item was deleted.
    int gone() const noexcept;
    // The row that stands for item index, or -1.
    int row_of(int index) const noexcept;
    // Where rows after the last one start: the next item's index; -1 when
    // there are no rows or every row is gone.
    int next_item() const noexcept;

    // Drops the first n rows: the rest move up, positions as they were.
    void drop_front(int n) noexcept;

    // The list box's items changed: one inserted at index, or deleted.
    void inserted(int index) noexcept;
    void erased(int index) noexcept;
    // The item of row r got a new text.
    void set_text(int r, std::string_view text) noexcept;

private:
    struct Row {
        std::string text;
        unsigned long serial = 0;
        int stored = 0;    // the position, less shift_
        bool gone = false; // its item was deleted
    };
    // The first row whose position is >= pos (> pos when after).
    int first_from(int pos, bool after) const noexcept;
    // Moves the positions of rows r.. by `by`.
    void move_from(int r, int by) noexcept;

    std::vector<Row> rows_;
    int n_ = 0;     // rows in use
    int shift_ = 0; // added to every stored position
};

} // namespace qelm::controls
