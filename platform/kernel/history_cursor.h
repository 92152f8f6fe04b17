/*
 * A reader's position in the history: everything that reads it (qelm-log,
 * the paused view, search) walks one of these.  It needs nothing from the
 * writer but the files: it maps one segment at a time read-only and trusts
 * only what lies below that segment's committed end, so it reads while the
 * logger writes, in this process or another, and never sees a record half
 * written.  A segment removed under it (the bound) stays readable while
 * the cursor stands on one of its records; a seek lands only on what is
 * kept, and one removed before it is reached is passed over.  Damaged
 * records are stepped over and counted.
 *
 * The record's fields point into the mapping: they are valid until the
 * cursor moves to another segment.
 */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/history_segment.h"

namespace qelm::kernel {

// Reports where, in the len bytes at from, the first candidate for a
// search lies (len: nowhere); ctx is the search's own.
using HistoryFinder = size_t (*)(const uint8_t* from, size_t len, const void* ctx);

// The first place in [from, end) where lower lies with ASCII letters of
// either case (lower is in lower case); end when nowhere.
const uint8_t* HistoryFindFolded(const uint8_t* from, const uint8_t* end, std::string_view lower) noexcept;

// Where a record lies: its segment (by its first record's number) and its
// offset there.  Only a cursor's Place() makes one.
struct HistoryPlace {
    uint64_t segment = 0;
    uint64_t offset = 0;
};

class HistoryCursor {
public:
    // Takes the directory (checked as the writer checks it, never made)
    // and lists its segments.  False with why when it is refused or absent.
    bool Open(const std::string& dir, std::string& why) noexcept;

    // Each seek and step returns whether the cursor is on a record; a step
    // that finds none leaves it where it was.
    bool SeekOldest() noexcept;
    bool SeekNewest() noexcept;
    bool SeekNumber(uint64_t number) noexcept;  // the first record numbered so or later
    bool SeekTime(int64_t ns) noexcept;         // the first record that arrived at ns or later
    bool Next() noexcept;                       // also finds records committed since
    bool Prev() noexcept;
    // For a text search: steps forward to the next record whose bytes hold
    // lower (ASCII letters of either case; lower is in lower case), a
    // candidate for the caller to test, or to the last record of the
    // segment when none does.  It searches the segment's bytes from the
    // byte of lower at anchor on (memchr, both cases), so the records it
    // passes over are checked for their lengths only, not their checksums.
    // False when there is no record after this one.
    bool NextContaining(std::string_view lower, size_t anchor) noexcept;
    // The same for any search: steps forward to the record that holds the
    // first place find reports in the rest of the segment's bytes (headers
    // and all, so a candidate only: a place that spans two records is one),
    // or to the segment's last record when it reports none.
    bool NextCandidate(HistoryFinder find, const void* ctx) noexcept;

    // The current record's place, and back to one without a walk (false,
    // and not on a record, when its segment is gone or no record is there).
    HistoryPlace Place() const noexcept;
    bool SeekPlace(const HistoryPlace& at) noexcept;

    bool Valid() const noexcept { return valid_; }
    const HistoryRecord& Record() const noexcept { return rec_; }
    // The number of the start record of the current record's run.
    uint64_t RunFirst() const noexcept;
    // The start record numbers of the runs the history holds, oldest first.
    std::vector<uint64_t> Runs() noexcept;
    // Damaged records stepped over so far (each counted once).
    uint64_t Damaged() const noexcept { return damaged_.size(); }
    // Lists the segments again (new ones, removed ones; a removed one the
    // cursor stands on stays until it moves off it).
    void Refresh() noexcept;

private:
    struct Seg {
        uint64_t first;
        std::string path;
        uint64_t runFirst;
        int64_t firstNs;  // its first record's arrival; its making's while it has none
        bool empty;       // no record yet when it was listed
    };
    struct Pos {
        uint64_t off;
        uint64_t padded;
        HistoryRecord rec;
    };
    // The first whole record at off or later in m; damage counted for seg.
    bool Scan(const SegmentMap& m, uint64_t seg, uint64_t off, Pos* out) noexcept;
    // The last whole record that ends at or before `before` in m.
    bool ScanBack(const SegmentMap& m, uint64_t seg, uint64_t before, Pos* out) noexcept;
    // What a seek aims at within a segment: its index says where to walk from.
    struct Aim {
        bool byTime;
        uint64_t number;
        int64_t ns;
    };
    // Takes the first (last) whole record of segs_[i], mapping it if it is
    // not the mapped one; false, the position kept, when it has none.  With
    // aim, the first one at or after where the index says to walk from.
    bool TrySegment(size_t i, bool last, const Aim* aim = nullptr) noexcept;
    // Moves to the first (or last) record of segs_[i], or of the nearest
    // segment after (before) it that has one; the current position stays
    // when there is none.
    bool MoveForward(size_t i) noexcept;
    bool MoveBack(size_t i) noexcept;
    void Take(const Pos& p) noexcept;
    size_t IndexOf(uint64_t first) const noexcept;

    std::string dir_;
    std::vector<Seg> segs_;
    size_t cur_ = 0;              // index in segs_ of the mapped segment
    SegmentMap map_;
    uint64_t off_ = 0;            // the current record's offset
    uint64_t padded_ = 0;         // and its padded length
    HistoryRecord rec_;
    bool valid_ = false;
    std::set<std::pair<uint64_t, uint64_t>> damaged_;  // (segment, offset)
};

} // namespace qelm::kernel
