/*
 * The history's writer: appends records to the newest segment in batches
 * (one write each, into space the segment reserved when it was made, so a
 * full disk cannot fail it), and publishes each batch by storing the
 * segment's committed end, in its mapped header, behind it.  Records wait
 * in the batch until Flush, or until it holds 256 KiB.  A segment that
 * cannot be made (no space, a file size limit)
 * stops the history until one can, tried again at most once a second.  The
 * oldest segments are removed so that all of them together stay within the
 * bound.  Each run begins a segment of its own, with a run-start record.
 *
 * At Open, the segments an earlier run left unsealed (it was killed) are
 * walked: records behind the committed end (torn) are cut off, damaged ones
 * counted, and the segment sealed.  One writer at a time: a lock file in the
 * directory keeps a second logger out.
 *
 * Not thread-safe: the caller serialises Append and Close.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/history_bytes.h"
#include "platform/kernel/history_segment.h"

namespace qelm::kernel {

// One record to append; the strings are copied.
struct HistoryEntry {
    uint8_t type = kRecordClient;
    uint8_t level = 0;
    uint16_t slot = kNoSlot;
    uint32_t pid = 0;
    uint32_t tid = 0;
    int64_t timeNs = 0;
    int64_t sentNs = kNoSentTime;  // the record's own time, when it carried one
    int32_t sentOffset = 0;        // the UTC offset it was written in, seconds east
    std::string_view user;
    std::string_view peer;
    std::string_view text;
};

// The padded size of e as a record (each string cut to 65535 bytes), and
// the record itself built at `at` (that many bytes): every field but the
// number, prev and checksum, which HistoryWriter::AppendBuilt fills in.
// For a caller that queues records for the writer in their final form.
size_t HistoryRecordSize(const HistoryEntry& e) noexcept;
void HistoryBuildRecord(uint8_t* at, const HistoryEntry& e) noexcept;

// The capacity of each segment for a bound: a sixteenth of it, between
// 256 KiB and 16 MiB, in whole pages.
uint64_t HistorySegmentCapacity(uint64_t bound) noexcept;
// The realtime clock in ns since 1970.
int64_t HistoryNowNs() noexcept;

class HistoryWriter {
public:
    HistoryWriter() = default;
    ~HistoryWriter() { Close(); }
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Takes the directory (checked, made when missing), cuts what an
    // earlier run left, keeps the bound and starts this run with runStart
    // (its type is set to kRecordRunStart).  False with why when the
    // directory is refused or held by another writer.  When no segment can
    // be made, Open succeeds stopped, with say telling it.
    bool Open(const std::string& dir, uint64_t bound, const HistoryEntry& runStart, std::string& why,
              std::string& say) noexcept;
    // Appends e; say is set (else left alone) when the history stops or
    // resumes with this append.  Returns whether e was kept.
    bool Append(const HistoryEntry& e, std::string& say) noexcept;
    // The same for a record HistoryBuildRecord made, written from where it
    // lies: rec must stay as it is until the next Flush or Close.
    bool AppendBuilt(uint8_t* rec, std::string& say) noexcept;
    // Writes the batch and publishes it; false when the write failed (its
    // records are lost, counted with those of a stop).
    bool Flush() noexcept;
    // Seals the newest segment, cut to its committed end; nothing more is
    // appended.
    void Close() noexcept;

    bool IsOpen() const noexcept { return lockFd_ >= 0; }
    // The last Open failed because another writer holds the directory.
    bool Busy() const noexcept { return busy_; }
    bool Stopped() const noexcept { return stopped_; }
    uint64_t NextNumber() const noexcept { return next_; }
    // Damaged records found in the unsealed segments at Open.
    uint64_t DamagedAtOpen() const noexcept { return damagedAtOpen_; }
    uint64_t Capacity() const noexcept { return capacity_; }

private:
    struct Held {
        uint64_t first;
        uint64_t bytes;
    };
    void Recover(std::string& say) noexcept;
    bool MakeSegment(std::string& say) noexcept;
    void Seal() noexcept;
    void KeepBound(uint64_t adding) noexcept;
    bool Write(const HistoryEntry& e) noexcept;
    // Makes room for a record of padded bytes: the next segment when this
    // one is full; false when none can be made (stopped).
    bool Roll(uint64_t padded) noexcept;
    // Numbers, links and checksums the record at rec (padded bytes; in
    // batch_ when owned) and adds it to the batch.
    void Place(uint8_t* rec, uint64_t padded, bool owned) noexcept;
    bool Resume(std::string& say) noexcept;  // the stop's retry, when its time has come

    std::string dir_;
    uint64_t bound_ = 0;
    uint64_t capacity_ = 0;
    int lockFd_ = -1;
    SegmentMap seg_;             // the segment appended to; closed while stopped
    uint64_t end_ = 0;           // its committed end: what is written and published
    struct Piece {
        const uint8_t* at;       // the caller's bytes, or null: batch_ from off
        size_t off;
        size_t len;
    };
    HistoryBytes batch_;         // records Append made, not yet written
    std::vector<Piece> pieces_;  // what the next write takes, in order
    uint64_t batchBytes_ = 0;    // and how many bytes
    uint64_t batchLast_ = 0;     // the offset of the batch's last record
    uint64_t batchCount_ = 0;    // and how many it holds
    uint32_t lastPadded_ = 0;    // padded length of its last record
    uint32_t stride_ = 0;        // the segment's index stride
    uint32_t indexCount_ = 0;    // index entries published in it
    uint64_t indexAt_ = 0;       // a record starting here or later gets the next entry
    uint64_t indexAtPublished_ = 0;            // indexAt_ as the last published batch left it
    std::vector<HistoryIndexEntry> indexNew_;  // the batch's entries, written with it
    uint64_t count_ = 0;         // its records
    uint64_t next_ = 1;          // the next record's number
    uint64_t runFirst_ = 0;      // this run's start record
    std::vector<Held> held_;     // the sealed segments, oldest first
    bool stopped_ = false;
    bool busy_ = false;
    uint64_t lost_ = 0;          // records not kept while stopped
    std::chrono::steady_clock::time_point retryAt_{};
    uint64_t damagedAtOpen_ = 0;
    std::string runUser_, runText_; // the run-start record, until it is written
    HistoryEntry runStart_;
    bool runStarted_ = false;
    std::string pendingSay_;     // a stop that a rollover met, for the next Append to tell
};

} // namespace qelm::kernel
