/*
 * One segment file mapped into memory, and the rule for what is a whole
 * record in it.  The writer maps the segment it appends to read-write; a
 * reader maps any segment read-only and trusts only the bytes below the
 * committed end, which the writer stores (with release order) after a
 * record's bytes: a reader loads it with acquire order and never sees a
 * record half written.  A record is whole when its magic, its lengths and
 * its checksum agree; anything else below the committed end is damage,
 * which readers step over.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kernel/history_format.h"

namespace qelm::kernel {

// A record's fields as they lie in the mapping (valid while it is mapped).
struct HistoryRecord {
    uint64_t number = 0;
    int64_t timeNs = 0;
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint16_t slot = kNoSlot;
    uint8_t type = 0;
    uint8_t level = 0;
    uint32_t prev = 0;      // padded length of the record before it in its segment, 0: first
    int64_t sentNs = kNoSentTime;  // its own time, as its sender wrote it; kNoSentTime: none
    int32_t sentOffset = 0;        // the UTC offset that time was written in, seconds east
    std::string_view user;
    std::string_view peer;  // empty: a local sender
    std::string_view text;
};

class SegmentMap {
public:
    SegmentMap() = default;
    ~SegmentMap() { Close(); }
    SegmentMap(const SegmentMap&) = delete;
    SegmentMap& operator=(const SegmentMap&) = delete;
    SegmentMap(SegmentMap&& o) noexcept { *this = std::move(o); }
    SegmentMap& operator=(SegmentMap&& o) noexcept;

    // Maps the file at path, all of it: read-only, or read-write for the
    // writer.  False with why when it cannot, or when its header is not a
    // segment's of a version this build reads (kHistoryOldestVersion to
    // kHistoryVersion).
    bool Open(const std::string& path, bool write, std::string& why) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return base_ != nullptr; }

    uint8_t* Base() const noexcept { return base_; }
    uint64_t Size() const noexcept { return size_; }
    int Fd() const noexcept { return fd_; }
    SegmentHeader* Header() const noexcept { return reinterpret_cast<SegmentHeader*>(base_); }
    // The committed end, bounded by the mapping.
    uint64_t CommittedEnd() const noexcept;
    uint64_t LastOffset() const noexcept;
    bool Sealed() const noexcept;
    // The size of a record's header in this segment (its version's).
    uint32_t RecordHeaderSize() const noexcept { return recordHeaderSize_; }

    // Whether a whole record starts at off and ends at or before end; fills
    // rec and its padded length.
    bool RecordAt(uint64_t off, uint64_t end, HistoryRecord* rec, uint64_t* padded) const noexcept;
    // The first offset at or after off (8-aligned) where a whole record
    // starts, or end when there is none.
    uint64_t NextWhole(uint64_t off, uint64_t end) const noexcept;

private:
    uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    int fd_ = -1;
    uint32_t recordHeaderSize_ = kRecordHeaderSize;
};

// Atomic access to the header's shared words (the mapping is shared with
// other processes; the words are 8-aligned).
uint64_t HistoryLoad(const uint64_t& word) noexcept;
void HistoryStore(uint64_t& word, uint64_t value) noexcept;

} // namespace qelm::kernel
