/*
 * The seek index (see history_index.h).
 */
#include "platform/kernel/history_index.h"

#include <atomic>
#include <cstring>

namespace qelm::kernel {

uint32_t HistoryIndexStride(uint64_t capacity) noexcept {
    uint64_t space = capacity > kSegmentHeaderSize ? capacity - kSegmentHeaderSize : 0;
    uint64_t stride = HistoryPadded((space + kIndexSlots - 1) / kIndexSlots);
    return static_cast<uint32_t>(stride < 8 ? 8 : stride);
}

uint32_t HistoryIndexRead(const SegmentMap& m, uint64_t end, HistoryIndexEntry* out) noexcept {
    const SegmentHeader* h = m.Header();
    if (h->indexStride == 0) return 0;
    uint32_t n = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h->indexCount)).load(std::memory_order_acquire);
    if (n > kIndexSlots) n = kIndexSlots;
    memcpy(out, m.Base() + kIndexEntriesAt, n * sizeof *out);
    // Entries are published before the committed end that covers them: the
    // caller's end may be older.
    while (n > 0 && out[n - 1].offset >= end) n--;
    return n;
}

namespace {

// Whether e names a whole record at its offset with its number and time.
bool Agrees(const SegmentMap& m, const HistoryIndexEntry& e, uint64_t end, uint64_t* padded) {
    HistoryRecord rec;
    return m.RecordAt(e.offset, end, &rec, padded) && rec.number == m.Header()->firstRecord + e.numberDelta &&
           rec.timeNs == e.timeNs;
}

// The offset of the last entry for which before(entry) holds (it holds for
// a leading run of them), when it agrees (its padded length in padded);
// else the segment's start.
template <typename Before>
uint64_t Last(const SegmentMap& m, uint64_t end, Before before, uint64_t* padded) {
    HistoryIndexEntry e[kIndexSlots];
    uint32_t lo = 0, hi = HistoryIndexRead(m, end, e);
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (before(e[mid]))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0 || !before(e[lo - 1]) || !Agrees(m, e[lo - 1], end, padded)) return kSegmentHeaderSize;
    return e[lo - 1].offset;
}

} // namespace

uint64_t HistoryIndexNumber(const SegmentMap& m, uint64_t number, uint64_t end) noexcept {
    uint64_t first = m.Header()->firstRecord, padded;
    return Last(m, end, [&](const HistoryIndexEntry& e) { return first + e.numberDelta <= number; }, &padded);
}

uint64_t HistoryIndexTime(const SegmentMap& m, int64_t ns, uint64_t end) noexcept {
    uint64_t padded;
    return Last(m, end, [&](const HistoryIndexEntry& e) { return e.timeNs < ns; }, &padded);
}

uint64_t HistoryIndexBefore(const SegmentMap& m, uint64_t before, uint64_t end) noexcept {
    uint64_t padded = 0;
    uint64_t at = Last(m, end, [&](const HistoryIndexEntry& e) { return e.offset < before; }, &padded);
    // A walk from it reaches the record before `before` only if it ends by then.
    return at + padded <= before ? at : kSegmentHeaderSize;
}

} // namespace qelm::kernel
