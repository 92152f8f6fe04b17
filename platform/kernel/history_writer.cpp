/*
 * The history's writer (see history_writer.h).
 */
#include "platform/kernel/history_writer.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_index.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qelm::kernel {

namespace {

// Appends records to the newest segment of a directory held by one writer at a time, and deletes
// the oldest segments to stay within a byte bound. Open takes the lock, repairs what earlier runs
// left and starts a segment. Append and AppendBuilt first let Resume end a stop, then Roll makes
// room, and Place numbers the record and queues it as a piece. Flush writes the queued pieces
// behind end_ and publishes them together, so readers see a batch only after that. When no segment
// can be made, records are counted in lost_ and making one is tried again after a pause.
constexpr uint64_t kMinCapacity = 256 * 1024;
constexpr uint64_t kMaxCapacity = 16 * 1024 * 1024;
// The least time between two tries to make a segment while the history is stopped.
constexpr auto kRetryPause = std::chrono::seconds(1);
// Records gathered before they are written out in one write.
constexpr size_t kBatchBytes = 256 * 1024;

// Commas go in from the right, so the places still to come do not shift: 1234567 becomes 1234,567
// and then 1,234,567.
std::string Thousands(uint64_t n) {
    std::string s = std::to_string(n);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
    return s;
}

} // namespace

// A sixteenth of the bound, within the limits, so deleting one segment gives up a small part of
// the history: 64 MiB gives 4 MiB, 1 GiB gives the 16 MiB maximum. Rounding down to 4096 cannot go
// below the minimum, which is itself a multiple of it.
uint64_t HistorySegmentCapacity(uint64_t bound) noexcept {
    uint64_t c = std::clamp(bound / 16, kMinCapacity, kMaxCapacity);
    return c & ~uint64_t{4095};
}

int64_t HistoryNowNs() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// False means that the directory or its lock was refused, with busy_ telling whether another
// holder was the reason. A segment that cannot be made still returns true: the writer is then open
// but stopped, and later appends try again.
bool HistoryWriter::Open(const std::string& dir, uint64_t bound, const HistoryEntry& runStart, std::string& why,
                         std::string& say) noexcept {
    Close();
    busy_ = false;
    if (!HistoryDirCheck(dir, true, why)) {
        why = "history directory " + dir + " " + why;
        return false;
    }
    int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "history directory " + dir + ": cannot open its lock: " + strerror(errno);
        return false;
    }
    // The lock belongs to this open descriptor and goes when it is closed, also when the process
    // dies, so a leftover lock file blocks nobody. It is taken before Recover, which cuts and
    // deletes segments.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = "history directory " + dir + " is in use by another logger";
        busy_ = true;
        ::close(fd);
        return false;
    }
    // A segment that meets a file size limit must fail its making, not end
    // the process.
    signal(SIGXFSZ, SIG_IGN);
    lockFd_ = fd;
    dir_ = dir;
    bound_ = bound;
    capacity_ = HistorySegmentCapacity(bound);
    next_ = 1;
    held_.clear();
    stopped_ = false;
    lost_ = 0;
    damagedAtOpen_ = 0;
    runFirst_ = 0;
    Recover(say);

    // Resume may write the start record long after this call, so its user and text are taken from
    // the writer's own members and not from the argument.
    runUser_ = runStart.user;
    runText_ = runStart.text;
    runStart_ = runStart;
    runStart_.type = kRecordRunStart;
    runStart_.user = runUser_;
    runStart_.peer = {};
    runStart_.text = runText_;
    runStarted_ = false;
    if (!MakeSegment(say)) {
        stopped_ = true;
        retryAt_ = std::chrono::steady_clock::now() + kRetryPause;
        return true;
    }
    runStarted_ = Write(runStart_);
    // Publishes the start record now; otherwise it would wait until a batch fills.
    Flush();
    return true;
}

// Brings each segment left in the directory to a sealed state or removes it, and sets next_ past
// the numbers it finds. HistoryListSegments gives them oldest first, so held_ gets the order in
// which KeepBound deletes.
void HistoryWriter::Recover(std::string& say) noexcept {
    for (const SegmentName& s : HistoryListSegments(dir_)) {
        SegmentMap m;
        std::string why;
        if (!m.Open(s.path, true, why)) {
            // A segment whose making was cut short has no header yet; a file
            // of another version is left as it is.
            struct stat st;
            if (stat(s.path.c_str(), &st) == 0 && st.st_size <= static_cast<off_t>(kSegmentHeaderSize))
                unlink(s.path.c_str());
            else if (why.rfind("not a segment", 0) == 0)
                unlink(s.path.c_str());
            // The file's contents are unknown, but its name shows that this number was given out.
            next_ = std::max(next_, s.first + 1);
            continue;
        }
        SegmentHeader* h = m.Header();
        uint64_t end = m.CommittedEnd();
        uint64_t last = 0;
        uint64_t lastNumber = 0;
        uint64_t count = 0;
        HistoryRecord rec;
        // A sealed segment whose last record is whole is taken at its header's word, without a
        // walk. A lastOffset of 0 fails RecordAt, so a segment without records goes to the walk.
        if (m.Sealed() && m.RecordAt(m.LastOffset(), end, &rec, nullptr)) {
            lastNumber = rec.number;
            count = h->recordCount;
        } else {
            // Killed while writing (or sealed with a damaged last record):
            // walk it, and cut what lies behind its last whole record.
            uint64_t off = kSegmentHeaderSize;
            uint64_t wholeEnd = kSegmentHeaderSize;
            while (off < end) {
                uint64_t padded;
                if (m.RecordAt(off, end, &rec, &padded)) {
                    last = off;
                    lastNumber = std::max(lastNumber, rec.number);
                    count++;
                    off += padded;
                    // Moves only behind whole records: damage between two of them stays in the
                    // file, damage after the last is cut off.
                    wholeEnd = off;
                } else {
                    // Counts a damaged stretch once, however many records it covered. The search
                    // starts 8 bytes on, since looking at off again would not move forward.
                    damagedAtOpen_++;
                    off = m.NextWhole(off + 8, end);
                }
            }
            HistoryStore(h->lastOffset, last);
            HistoryStore(h->recordCount, count);
            // Entries are published before their records' committed end:
            // a killed writer may leave some beyond the cut.
            HistoryIndexEntry entries[kIndexSlots];
            std::atomic_ref<uint32_t>(h->indexCount)
                .store(HistoryIndexRead(m, wholeEnd, entries), std::memory_order_release);
            // The end is lowered before the file is cut, so a reader that loads it afterwards does
            // not reach for mapped pages past the file's new end.
            HistoryStore(h->committedEnd, wholeEnd);
            std::atomic_ref<uint32_t>(h->flags).fetch_or(kSegmentSealed, std::memory_order_release);
            if (ftruncate(m.Fd(), static_cast<off_t>(wholeEnd)) != 0) {
                // The file keeps its size; readers still stop at the end.
            }
            end = wholeEnd;
        }
        // A segment named 500 whose last record is 620 makes next_ 621; one without records still
        // keeps next_ at 500 or more.
        next_ = std::max({next_, lastNumber + 1, s.first});
        if (count == 0) {
            m.Close();
            unlink(s.path.c_str());
            continue;
        }
        struct stat st;
        uint64_t bytes = fstat(m.Fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : end;
        held_.push_back({s.first, bytes});
    }
    if (damagedAtOpen_ != 0)
        say = "history: " + Thousands(damagedAtOpen_) + " damaged record" + (damagedAtOpen_ == 1 ? "" : "s") +
              " skipped in " + dir_;
}

// Makes room for adding bytes by deleting from the front of held_, the oldest. With a bound of 64
// MiB and 4 MiB to add, 60 MiB held may stay, while 64 MiB held loses its first segment. The open
// segment is not in held_, so Seal must have entered it before this runs. Readers that have a
// deleted segment mapped keep its contents until they unmap it.
void HistoryWriter::KeepBound(uint64_t adding) noexcept {
    uint64_t total = adding;
    for (const Held& h : held_) total += h.bytes;
    while (total > bound_ && !held_.empty()) {
        unlink(HistorySegmentPath(dir_, held_.front().first).c_str());
        total -= held_.front().bytes;
        held_.erase(held_.begin());
    }
}

// Creates, reserves and maps the segment that starts with next_, then resets the per-segment
// state. Old segments go first, so their space can serve the new one. On failure the new file is
// removed and next_ stays, so a later try uses the same name.
bool HistoryWriter::MakeSegment(std::string& say) noexcept {
    KeepBound(capacity_);
    std::string path = HistorySegmentPath(dir_, next_);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        unlink(path.c_str());  // an empty one an earlier run left
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    // Reserves the blocks now, so that a full disk shows here and not in the middle of a batch.
    // posix_fallocate returns its error and does not set errno.
    int err = fd < 0 ? errno : posix_fallocate(fd, 0, static_cast<off_t>(capacity_));
    if (err == 0) {
        alignas(8) uint8_t page[kSegmentHeaderSize] = {};
        SegmentHeader h{};
        memcpy(h.magic, kSegmentMagic, sizeof h.magic);
        h.version = kHistoryVersion;
        h.headerSize = kSegmentHeaderSize;
        h.capacity = capacity_;
        h.firstRecord = next_;
        h.createdNs = HistoryNowNs();
        // The run's first segment opens with its start record, so next_ is that record's number;
        // later segments repeat it from runFirst_.
        h.runFirst = runFirst_ != 0 ? runFirst_ : next_;
        h.committedEnd = kSegmentHeaderSize;
        h.indexStride = HistoryIndexStride(capacity_);
        h.writerPid = static_cast<uint32_t>(getpid());
        memcpy(page, &h, sizeof h);
        // Written after the space is reserved: if the process dies before this, the file has no
        // magic, and the next Recover removes it.
        if (pwrite(fd, page, sizeof page, 0) != static_cast<ssize_t>(sizeof page)) err = errno ? errno : EIO;
    }
    if (err != 0) {
        if (fd >= 0) {
            ::close(fd);
            unlink(path.c_str());
        }
        // Told only when the stop begins; the retries while stopped_ is set stay quiet.
        if (!stopped_)
            say = "history stopped: no room for a new segment in " + dir_ + " (" + strerror(err) +
                  "); records are not kept until there is";
        return false;
    }
    ::close(fd);
    std::string why;
    if (!seg_.Open(path, true, why)) {
        unlink(path.c_str());
        if (!stopped_) say = "history stopped: the new segment " + path + " cannot be mapped (" + why + ")";
        return false;
    }
    if (runFirst_ == 0) runFirst_ = next_;
    end_ = kSegmentHeaderSize;
    lastPadded_ = 0;
    count_ = 0;
    stride_ = seg_.Header()->indexStride;
    indexCount_ = 0;
    // The first entry is due one stride in, because a seek that finds no entry starts at the first
    // record anyway. A 4 MiB segment has 4190208 record bytes over 248 slots, a stride of 16896,
    // so the first entry is for the first record at or past 20992.
    indexAt_ = indexAtPublished_ = kSegmentHeaderSize + stride_;
    indexNew_.clear();
    return true;
}

// Ends the open segment; without one it does nothing, so Close may be called again.
void HistoryWriter::Seal() noexcept {
    if (!seg_.IsOpen()) return;
    Flush();
    SegmentHeader* h = seg_.Header();
    // Set after the flush, so a reader that sees the flag also sees the final committed end.
    std::atomic_ref<uint32_t>(h->flags).fetch_or(kSegmentSealed, std::memory_order_release);
    if (ftruncate(seg_.Fd(), static_cast<off_t>(end_)) != 0) {
        // Keeps its capacity; the committed end still says where it ends.
    }
    // h points into the mapping, so its number is read before the segment is closed.
    held_.push_back({h->firstRecord, end_});
    seg_.Close();
}

// Gives the bytes that HistoryBuildRecord fills, so both must cut the strings at the same 65535
// bytes. A user of 4 and a text of 10 bytes give 64 + 14 = 78, padded to 80.
size_t HistoryRecordSize(const HistoryEntry& e) noexcept {
    size_t ul = std::min<size_t>(e.user.size(), 0xFFFF), pl = std::min<size_t>(e.peer.size(), 0xFFFF),
           tl = std::min<size_t>(e.text.size(), 0xFFFF);
    return HistoryPadded(kRecordHeaderSize + ul + pl + tl);
}

// Writes HistoryRecordSize(e) bytes at at, padding included. The checksum, prev and number stay 0,
// as they depend on the record's place in the segment; Place fills them in.
void HistoryBuildRecord(uint8_t* at, const HistoryEntry& e) noexcept {
    uint32_t ul = static_cast<uint32_t>(std::min<size_t>(e.user.size(), 0xFFFF));
    uint32_t pl = static_cast<uint32_t>(std::min<size_t>(e.peer.size(), 0xFFFF));
    uint32_t tl = static_cast<uint32_t>(std::min<size_t>(e.text.size(), 0xFFFF));
    uint32_t length = kRecordHeaderSize + ul + pl + tl;
    RecordHeader rh{};
    rh.magic = kRecordMagic;
    rh.length = length;
    rh.timeNs = e.timeNs;
    rh.pid = e.pid;
    rh.tid = e.tid;
    rh.slot = e.slot;
    rh.type = e.type;
    rh.level = e.level;
    rh.userLength = static_cast<uint16_t>(ul);
    rh.peerLength = static_cast<uint16_t>(pl);
    rh.textLength = tl;
    rh.sentNs = e.sentNs;
    rh.sentOffset = e.sentNs == kNoSentTime ? 0 : e.sentOffset;
    memcpy(at, &rh, sizeof rh);
    uint8_t* p = at + kRecordHeaderSize;
    // An empty view may have no address at all: only bytes are copied.
    if (ul != 0) memcpy(p, e.user.data(), ul);
    if (pl != 0) memcpy(p + ul, e.peer.data(), pl);
    if (tl != 0) memcpy(p + ul + pl, e.text.data(), tl);
    memset(at + length, 0, HistoryPadded(length) - length);
}

// Writes the queued pieces from end_ on and then publishes them; on failure nothing is published.
// Either way the queue is empty afterwards, and the memory behind pieces from AppendBuilt is no
// longer needed.
bool HistoryWriter::Flush() noexcept {
    if (pieces_.empty() || !seg_.IsOpen()) return true;
    // Into the space the segment reserved: a write the disk cannot refuse
    // for room, straight from where the records lie; then they are
    // published, all together.
    constexpr size_t kMaxIov = 512;
    iovec iov[kMaxIov];
    off_t at = static_cast<off_t>(end_);
    bool whole = true;
    for (size_t i = 0; i < pieces_.size() && whole;) {
        size_t n = 0;
        for (; n < kMaxIov && i + n < pieces_.size(); n++) {
            const Piece& pc = pieces_[i + n];
            // Pieces in batch_ are kept as offsets and turned into addresses only here, so it does
            // not matter if the buffer moves while it grows.
            iov[n].iov_base = const_cast<uint8_t*>(pc.at ? pc.at : batch_.data() + pc.off);
            iov[n].iov_len = pc.len;
        }
        i += n;
        iovec* v = iov;
        while (n > 0) {
            ssize_t got = pwritev(seg_.Fd(), v, static_cast<int>(n), at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                whole = false;
                break;
            }
            at += got;
            size_t left = static_cast<size_t>(got);
            // A write may stop partway. If 100 bytes went out of pieces of 80 and 120, the first
            // is dropped and the second goes on 20 bytes in, with 100 left.
            while (n > 0 && left >= v->iov_len) {
                left -= v->iov_len;
                v++;
                n--;
            }
            if (n > 0) {
                v->iov_base = static_cast<uint8_t*>(v->iov_base) + left;
                v->iov_len -= left;
            }
        }
    }
    if (whole) {
        SegmentHeader* h = seg_.Header();
        // The entries before the committed end that covers their records.
        if (!indexNew_.empty()) {
            memcpy(seg_.Base() + kIndexEntriesAt + indexCount_ * sizeof(HistoryIndexEntry), indexNew_.data(),
                   indexNew_.size() * sizeof(HistoryIndexEntry));
            indexCount_ += static_cast<uint32_t>(indexNew_.size());
            std::atomic_ref<uint32_t>(h->indexCount).store(indexCount_, std::memory_order_release);
        }
        indexAtPublished_ = indexAt_;
        count_ += batchCount_;
        HistoryStore(h->recordCount, count_);
        HistoryStore(h->lastOffset, batchLast_);
        end_ += batchBytes_;
        // Stored last with release order: a reader that loads this end also sees the count, the
        // last offset and the index entries that belong to it.
        HistoryStore(h->committedEnd, end_);
    } else {
        lost_ += batchCount_;  // an I/O error: those records are gone, the next batch goes on
        // The dropped index entries are due again. end_ has not moved, so the next batch
        // overwrites whatever part was written.
        indexAt_ = indexAtPublished_;
    }
    indexNew_.clear();
    batch_.clear();
    pieces_.clear();
    batchBytes_ = 0;
    batchCount_ = 0;
    return whole;
}

// Makes sure that padded bytes fit behind the queued batch, changing segments if they do not; a
// record may fill the segment exactly. A fresh segment needs no second check: the largest record
// HistoryBuildRecord makes is 196672 bytes, and the smallest segment has 258048 for records.
bool HistoryWriter::Roll(uint64_t padded) noexcept {
    if (end_ + batchBytes_ + padded <= capacity_) return true;
    // The segment is full: the batch goes out, and the record opens the next.
    Seal();
    std::string say;  // a rollover that fails is told by the caller's next Append
    if (MakeSegment(say)) return true;
    stopped_ = true;
    pendingSay_ = say;
    retryAt_ = std::chrono::steady_clock::now() + kRetryPause;
    return false;
}

// Gives the record its number and place, then queues it. Call it only after Roll has made room,
// since the offset and prev refer to the open segment. A record that is not owned stays in the
// caller's memory, which must keep it unchanged until a Flush.
void HistoryWriter::Place(uint8_t* rec, uint64_t padded, bool owned) noexcept {
    RecordHeader rh;
    memcpy(&rh, rec, sizeof rh);
    rh.prev = lastPadded_;
    rh.number = next_;
    memcpy(rec, &rh, sizeof rh);
    // The checksum covers prev and number, so it comes after them.
    uint32_t crc = HistoryCrc(rec + 8, rh.length - 8);
    memcpy(rec + 4, &crc, 4);
    batchLast_ = end_ + batchBytes_;
    // With a stride of 16896, an entry for a record at 21000 makes the next due at 37896. The slot
    // limit keeps entries inside the header page, clear of the records behind it.
    if (batchLast_ >= indexAt_ && indexCount_ + indexNew_.size() < kIndexSlots) {
        uint32_t delta = static_cast<uint32_t>(rh.number - seg_.Header()->firstRecord);
        indexNew_.push_back({static_cast<uint32_t>(batchLast_), delta, rh.timeNs});
        indexAt_ = batchLast_ + stride_;
    }
    batchCount_++;
    batchBytes_ += padded;
    lastPadded_ = static_cast<uint32_t>(padded);
    next_++;
    // Records that lie one behind the other go out as one piece.
    size_t off = owned ? static_cast<size_t>(rec - batch_.data()) : 0;
    Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
    if (last && owned && !last->at && last->off + last->len == off)
        last->len += padded;
    else if (last && !owned && last->at && last->at + last->len == rec)
        last->len += padded;
    else
        pieces_.push_back({owned ? nullptr : rec, off, static_cast<size_t>(padded)});
    if (batchBytes_ >= kBatchBytes) Flush();
}

// Copies the entry into batch_. Roll comes before Grow, because changing segments flushes and
// clears batch_ and would drop bytes reserved earlier.
bool HistoryWriter::Write(const HistoryEntry& e) noexcept {
    size_t padded = HistoryRecordSize(e);
    if (!Roll(padded)) return false;
    uint8_t* at = batch_.Grow(padded);
    HistoryBuildRecord(at, e);
    Place(at, padded, true);
    return true;
}

// True when a segment is there to write to. While stopped, calls within the pause return at once,
// so a full disk does not cost a try at making a segment for each record.
bool HistoryWriter::Resume(std::string& say) noexcept {
    if (!pendingSay_.empty()) {
        say = std::move(pendingSay_);
        pendingSay_.clear();
    }
    if (!stopped_) return true;
    if (std::chrono::steady_clock::now() < retryAt_) return false;
    if (!MakeSegment(say)) {
        retryAt_ = std::chrono::steady_clock::now() + kRetryPause;
        return false;
    }
    stopped_ = false;
    // If the run never got its start record in, it goes in before the record that woke the
    // history.
    if (!runStarted_) runStarted_ = Write(runStart_);
    say = "history resumed: " + Thousands(lost_) + " record" + (lost_ == 1 ? " was" : "s were") + " not kept";
    lost_ = 0;
    return true;
}

// False means that the record is not kept. It is counted in lost_ but gets no number, as Place is
// not reached; before Open or after Close it is not even counted.
bool HistoryWriter::Append(const HistoryEntry& e, std::string& say) noexcept {
    if (lockFd_ < 0) return false;
    if (!Resume(say) || !Write(e)) {
        lost_++;
        // When changing segments failed for this very record, Roll left the message here, and it
        // is handed out with the same call.
        if (!pendingSay_.empty()) {
            say = std::move(pendingSay_);
            pendingSay_.clear();
        }
        return false;
    }
    return true;
}

// Like Append, but for a record already built at rec, which is queued where it lies without a
// copy. Its prev, number and checksum are written in place, so rec must be writable and stay put
// until it is flushed.
bool HistoryWriter::AppendBuilt(uint8_t* rec, std::string& say) noexcept {
    if (lockFd_ < 0) return false;
    RecordHeader rh;
    memcpy(&rh, rec, sizeof rh);
    uint64_t padded = HistoryPadded(rh.length);
    if (!Resume(say) || !Roll(padded)) {
        lost_++;
        if (!pendingSay_.empty()) {
            say = std::move(pendingSay_);
            pendingSay_.clear();
        }
        return false;
    }
    Place(rec, padded, false);
    return true;
}

// Seals while the lock is still held, so another writer cannot start recovering a segment that is
// being finished.
void HistoryWriter::Close() noexcept {
    Seal();
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

} // namespace qelm::kernel
