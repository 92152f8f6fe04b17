/*
 * The items of a list box, apart from any drawing: owned copies of the item
 * texts in arrival order, the top index and the single selection.
 *
 * The message area appends a line at the end and deletes the oldest one for
 * every new line once it is full, so both ends are O(1) amortised: the items
 * live in a ring of strings that keep their capacity when an item leaves, and
 * a steady stream of lines of similar length allocates nothing.  The list box
 * procedure (listbox.cpp) turns messages into these calls and draws.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::controls {

class ListModel {
public:
    // The largest item count: indices travel as 16-bit signed numbers.
    static constexpr int kMaxItems = 32767;
    static constexpr int kEnd = -1;            // LIT_END
    static constexpr int kSortAscending = -2;  // LIT_SORTASCENDING
    static constexpr int kSortDescending = -3; // LIT_SORTDESCENDING
    static constexpr int kNone = -1;           // no selection
    static constexpr int kError = -3;          // LIT_ERROR
    static constexpr int kMemError = -2;       // LIT_MEMERROR

    ListModel() = default;
    ListModel(const ListModel&) = delete;
    ListModel& operator=(const ListModel&) = delete;

    int count() const noexcept { return count_; }
    std::string_view item(int index) const noexcept; // empty when out of range
    // Each insert numbers its item: 0 for the first one ever inserted, and
    // on by one, whatever its position, clear and erase included.  Lets an
    // owner keep data of its own beside the items without an index to track.
    unsigned long serial(int index) const noexcept; // 0 when out of range

    // Inserts a copy of text at index (0..count), at the end (kEnd) or in
    // sorted order (kSortAscending, kSortDescending, byte order).  Returns the
    // new item's index, or kError for a bad index, kMemError when full.
    int insert(int where, std::string_view text) noexcept;
    // The same with the serial the caller gives the item; later untagged
    // inserts go on counting from the list's own count.
    int insert(int where, std::string_view text, unsigned long serial) noexcept;
    // Deletes one item; returns the items left, or kError for a bad index.
    int erase(int index) noexcept;
    void clear() noexcept;
    bool set_text(int index, std::string_view text) noexcept;

    // The top index, kept in 0..max(0, count - rows): with more items than
    // rows the last item sits on the bottom row at most.
    int top() const noexcept { return top_; }
    void set_top(int index, int rows) noexcept;
    void clamp_top(int rows) noexcept { set_top(top_, rows); }
    int max_top(int rows) const noexcept;

    int selection() const noexcept { return selected_; }
    bool select(int index, bool on) noexcept;

private:
    size_t pos(int index) const noexcept { return (head_ + index) % ring_.size(); }
    std::string& slot(int index) noexcept { return ring_[(head_ + index) % ring_.size()]; }
    const std::string& slot(int index) const noexcept { return ring_[(head_ + index) % ring_.size()]; }
    bool grow() noexcept;
    int sorted_position(std::string_view text, bool ascending) const noexcept;
    static void release(std::string& s) noexcept;

    std::vector<std::string> ring_; // capacity; items are ring_[(head_ + i) % size]
    std::vector<unsigned long> serials_; // beside ring_, position for position
    unsigned long next_serial_ = 0; // the next insert's serial
    size_t head_ = 0;               // ring position of item 0
    int count_ = 0;                 // items held
    int top_ = 0;                   // first item shown
    int selected_ = kNone;          // the selected item, or kNone
};

} // namespace qelm::controls
