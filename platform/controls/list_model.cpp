/*
 * ListModel: the ring of item texts behind a list box.  See list_model.h.
 */
#include "platform/controls/list_model.h"

#include <utility>

namespace qelm::controls {

namespace {
// A slot that held a very long item gives its memory back when the item
// leaves; ordinary lines keep their capacity for the next item.
constexpr size_t kKeepCapacity = 1024;
} // namespace

std::string_view ListModel::item(int index) const noexcept
{
    if (index < 0 || index >= count_)
        return {};
    // The view points into the slot's own string, so use it only until the next change to the
    // list: a later insert, erase or set_text may move or overwrite those bytes.
    return slot(index);
}

unsigned long ListModel::serial(int index) const noexcept
{
    if (index < 0 || index >= count_)
        return 0;
    return serials_[pos(index)];
}

void ListModel::release(std::string& s) noexcept
{
    if (s.capacity() > kKeepCapacity)
        std::string().swap(s);
    else
        s.clear();
}

// Makes sure one free slot exists behind the last item. Capacity starts at 16 and doubles, with
// the last step cut to 32767.
bool ListModel::grow() noexcept
{
    if (count_ < static_cast<int>(ring_.size()))
        return true;
    if (count_ >= kMaxItems)
        return false;
    size_t cap = ring_.empty() ? 16 : ring_.size() * 2;
    if (cap > static_cast<size_t>(kMaxItems))
        cap = kMaxItems;
    std::vector<std::string> bigger(cap);
    std::vector<unsigned long> numbers(cap);
    // Unrolls the ring so that item i lands at position i. pos() and slot() still need the old
    // head_ and ring size here, so both change only after the loop.
    for (int i = 0; i < count_; ++i) {
        numbers[i] = serials_[pos(i)];
        bigger[i] = std::move(slot(i));
    }
    ring_ = std::move(bigger);
    serials_ = std::move(numbers);
    head_ = 0;
    return true;
}

int ListModel::sorted_position(std::string_view text, bool ascending) const noexcept
{
    // The first item that the new one sorts before; equal items keep their
    // arrival order.
    int lo = 0, hi = count_;
    // Binary search, which needs items already sorted in the same direction. Ascending, "c" into
    // a, c, c, e: mid 2 is equal, so lo = 3; mid 3 is greater, so hi = 3; the result is 3, behind
    // both equals.
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        int c = item(mid).compare(text);
        bool before = ascending ? c <= 0 : c >= 0;
        if (before)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int ListModel::insert(int where, std::string_view text) noexcept
{
    // A refused insert uses up no serial.
    int index = insert(where, text, next_serial_);
    if (index >= 0)
        ++next_serial_;
    return index;
}

int ListModel::insert(int where, std::string_view text, unsigned long serial) noexcept
{
    int index;
    if (where == kEnd)
        index = count_;
    else if (where == kSortAscending || where == kSortDescending)
        index = sorted_position(text, where == kSortAscending);
    else if (where >= 0 && where <= count_)
        index = where;
    else
        return kError;
    // Must come before any slot() or pos() below, which divide by the ring size, 0 until the first
    // growth.
    if (!grow())
        return kMemError;

    if (index == 0 && count_ > 0) {
        // Steps head_ back without moving any item. Adding size - 1 avoids unsigned wrap below
        // zero: head_ 0 in a ring of 16 becomes 15.
        head_ = (head_ + ring_.size() - 1) % ring_.size();
        slot(0).assign(text.data(), text.size());
        serials_[pos(0)] = serial;
    } else {
        // Fill the free slot behind the last item and move it into place.
        slot(count_).assign(text.data(), text.size());
        serials_[pos(count_)] = serial;
        for (int j = count_; j > index; --j) {
            std::swap(slot(j), slot(j - 1));
            std::swap(serials_[pos(j)], serials_[pos(j - 1)]);
        }
    }
    ++count_;
    // An insert exactly at top_ becomes the first line shown, while one exactly at selected_
    // pushes the selection along: with both at 5, inserting at 5 leaves top_ 5 and makes selected_
    // 6.
    if (index < top_)
        ++top_;
    if (selected_ != kNone && index <= selected_)
        ++selected_;
    return index;
}

int ListModel::erase(int index) noexcept
{
    if (index < 0 || index >= count_)
        return kError;
    if (index == 0) {
        release(slot(0));
        head_ = (head_ + 1) % ring_.size();
    } else {
        // Swapping carries the erased string to the end, where its buffer waits for the next
        // append.
        for (int j = index; j < count_ - 1; ++j) {
            std::swap(slot(j), slot(j + 1));
            std::swap(serials_[pos(j)], serials_[pos(j + 1)]);
        }
        release(slot(count_ - 1));
    }
    --count_;
    // The lines in view stay in view while older ones leave.
    if (index < top_)
        --top_;
    // Only keeps top_ on an existing item, as the row count is unknown here; the caller follows
    // with clamp_top.
    if (top_ > 0 && top_ >= count_)
        top_ = count_ > 0 ? count_ - 1 : 0;
    if (selected_ == index)
        selected_ = kNone;
    else if (selected_ > index)
        --selected_;
    return count_;
}

// Ring size and next_serial_ stay, so numbering goes on after a clear.
void ListModel::clear() noexcept
{
    for (int i = 0; i < count_; ++i)
        release(slot(i));
    head_ = 0;
    count_ = 0;
    top_ = 0;
    selected_ = kNone;
}

bool ListModel::set_text(int index, std::string_view text) noexcept
{
    if (index < 0 || index >= count_)
        return false;
    // The item keeps its serial and place, even if the new text breaks a sorted order.
    slot(index).assign(text.data(), text.size());
    return true;
}

int ListModel::max_top(int rows) const noexcept
{
    if (rows < 1)
        rows = 1;
    return count_ > rows ? count_ - rows : 0;
}

void ListModel::set_top(int index, int rows) noexcept
{
    if (index < 0)
        index = 0;
    int hi = max_top(rows);
    top_ = index > hi ? hi : index;
}

bool ListModel::select(int index, bool on) noexcept
{
    if (index < 0 || index >= count_)
        return false;
    // Deselecting an item that is not the selected one changes nothing, yet still returns true.
    if (on)
        selected_ = index;
    else if (selected_ == index)
        selected_ = kNone;
    return true;
}

} // namespace qelm::controls
