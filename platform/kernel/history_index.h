/*
 * The seek index in a segment's header page (history_format.h): where a
 * seek by number, by time, or back from a place starts its walk, so that it
 * walks at most one stride of records, not the segment from its start.
 * The index is a hint: an entry is used only when the record at its offset
 * is whole and carries the entry's number and time, so a damaged index, or
 * a segment of version 1 that has none, costs a walk from the start and
 * never a wrong record.
 */
#pragma once

#include <cstdint>

#include "platform/kernel/history_segment.h"

namespace qelm::kernel {

// The stride the writer uses for a segment of capacity bytes: its record
// space spread over the index's slots, in whole 8-byte units.
uint32_t HistoryIndexStride(uint64_t capacity) noexcept;

// The entries of m published and lying below end (its committed end as
// the caller loaded it), at most kIndexSlots; entries copied into out.
uint32_t HistoryIndexRead(const SegmentMap& m, uint64_t end, HistoryIndexEntry* out) noexcept;

// Where to walk from in m (committed end `end`): the offset of a whole
// record at or before the first record numbered `number` or later, at or
// before the first that arrived at ns or later, or (Before) of a whole
// record that ends at or before `before`; the first record's offset when
// the index holds none that agrees.
uint64_t HistoryIndexNumber(const SegmentMap& m, uint64_t number, uint64_t end) noexcept;
uint64_t HistoryIndexTime(const SegmentMap& m, int64_t ns, uint64_t end) noexcept;
uint64_t HistoryIndexBefore(const SegmentMap& m, uint64_t before, uint64_t end) noexcept;

} // namespace qelm::kernel
