/*
 * The history's files: the layout of a segment's header and of one record,
 * shared by the writer (history_writer.*) and every reader
 * (history_cursor.*).  docs/history.md tells the same for programs of other
 * languages; a change here is a new kHistoryVersion there.
 *
 * All integers are little-endian, the machine's own order here.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelm::kernel {

constexpr uint32_t kHistoryVersion = 2;        // what the writer writes
constexpr uint32_t kHistoryOldestVersion = 1;  // readers still read segments from this one on
constexpr char kSegmentMagic[8] = {'Q', 'E', 'L', 'M', 'H', 'I', 'S', 'T'};
constexpr uint32_t kSegmentHeaderSize = 4096;  // one page; records start behind it
constexpr uint32_t kRecordMagic = 0x52484C51;  // "QLHR"
constexpr uint32_t kRecordHeaderSize = 64;     // version 2's
constexpr uint32_t kRecordHeaderSizeV1 = 56;   // version 1 ended its header before sentNs
constexpr uint32_t kSegmentSealed = 1;         // flags: the writer adds nothing more
constexpr const char* kSegmentSuffix = ".qhs";  // 16 hex digits (first record number) before it

// Record types.
constexpr uint8_t kRecordClient = 1;    // a client's record
constexpr uint8_t kRecordRunStart = 2;  // a logger run began here
constexpr uint8_t kRecordOwnLine = 3;   // a line the logger said itself

constexpr uint16_t kNoSlot = 0xFFFF;
// sentNs of a record that carried no time of its own (every version-1 record).
constexpr int64_t kNoSentTime = INT64_MIN;

// The segment header's fields, at these offsets.
struct SegmentHeader {
    char magic[8];           // 0  kSegmentMagic
    uint32_t version;        // 8  kHistoryVersion
    uint32_t headerSize;     // 12 kSegmentHeaderSize
    uint64_t capacity;       // 16 the file's size while it is written (header included)
    uint64_t firstRecord;    // 24 the number of its first record
    int64_t createdNs;       // 32 realtime clock, ns since 1970
    uint64_t runFirst;       // 40 the number of its run's start record
    uint64_t committedEnd;   // 48 offset past the last whole record: readers trust bytes below it
    uint64_t lastOffset;     // 56 offset of the last whole record, 0: none yet
    uint64_t recordCount;    // 64 whole records in the segment
    uint32_t flags;          // 72 kSegmentSealed
    uint32_t writerPid;      // 76
    uint32_t indexStride;    // 80 segment bytes per index entry; 0: no index (segments of version 1)
    uint32_t indexCount;     // 84 index entries published: readers trust entries below it
};
static_assert(sizeof(SegmentHeader) == 88);
static_assert(offsetof(SegmentHeader, committedEnd) == 48);

// One record's header; the user name, the peer and the text follow it, in
// that order, and the whole is padded with zeros to a multiple of 8.
struct RecordHeader {
    uint32_t magic;      // 0  kRecordMagic
    uint32_t crc;        // 4  CRC-32C of the bytes from offset 8 to length
    uint32_t length;     // 8  header and the three byte strings, without the padding
    uint32_t prev;       // 12 padded length of the record before it in the segment, 0: first
    uint64_t number;     // 16 never repeats, across runs too
    int64_t timeNs;      // 24 arrival, realtime clock, ns since 1970
    uint32_t pid;        // 32
    uint32_t tid;        // 36
    uint16_t slot;       // 40 connection slot, kNoSlot
    uint8_t type;        // 42 kRecord*
    uint8_t level;       // 43 0: none known
    uint16_t userLength; // 44
    uint16_t peerLength; // 46 0: a local sender
    uint32_t textLength; // 48
    int32_t sentOffset;  // 52 the UTC offset sentNs was written in, seconds east (version 1: 0, reserved)
    int64_t sentNs;      // 56 the record's own time (a syslog message's), ns since 1970; kNoSentTime: none
};                       //    (version 1 records end their header at 56)
static_assert(sizeof(RecordHeader) == kRecordHeaderSize);
static_assert(offsetof(RecordHeader, sentNs) == kRecordHeaderSizeV1);

// The record header's size in a segment of that version.
constexpr uint32_t HistoryRecordHeaderSize(uint32_t version) noexcept {
    return version == 1 ? kRecordHeaderSizeV1 : kRecordHeaderSize;
}

// The seek index: in the rest of the header's page, one entry for the
// first record that starts at least indexStride bytes behind the previous
// entry's, so that a seek walks at most a stride of records.  A hint only:
// readers use an entry when the record at its offset is whole and agrees.
struct HistoryIndexEntry {
    uint32_t offset;         // 0 the record's offset in the segment
    uint32_t numberDelta;    // 4 its number less the segment's firstRecord
    int64_t timeNs;          // 8 its arrival
};
static_assert(sizeof(HistoryIndexEntry) == 16);
constexpr uint32_t kIndexEntriesAt = 128;  // the first entry's offset in the header page
constexpr uint32_t kIndexSlots = (kSegmentHeaderSize - kIndexEntriesAt) / sizeof(HistoryIndexEntry);

constexpr uint64_t HistoryPadded(uint64_t n) noexcept { return (n + 7) & ~uint64_t{7}; }

// CRC-32C (Castagnoli), as iSCSI and ext4 use it: initial and final
// inversion included.
uint32_t HistoryCrc(const void* data, size_t n) noexcept;

} // namespace qelm::kernel
