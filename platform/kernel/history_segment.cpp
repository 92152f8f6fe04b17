/*
 * A mapped segment and the whole-record rule (see history_segment.h).
 */
#include "platform/kernel/history_segment.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelm::kernel {

// Maps a segment file and decides which of its bytes count as records. Open takes the record
// header's size from the file's version; CommittedEnd then gives the limit that a caller hands to
// RecordAt and NextWhole as end, so one walk keeps one limit while a writer moves on. RecordAt
// judges a single offset, and NextWhole finds the next good one after damage. The views that
// RecordAt fills in point into the mapping and end with Close.
uint64_t HistoryLoad(const uint64_t& word) noexcept {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(word)).load(std::memory_order_acquire);
}

void HistoryStore(uint64_t& word, uint64_t value) noexcept {
    std::atomic_ref<uint64_t>(word).store(value, std::memory_order_release);
}

// Leaves o closed, so that its destructor neither unmaps nor closes what this object now holds.
SegmentMap& SegmentMap::operator=(SegmentMap&& o) noexcept {
    if (this != &o) {
        Close();
        base_ = o.base_;
        size_ = o.size_;
        fd_ = o.fd_;
        recordHeaderSize_ = o.recordHeaderSize_;
        o.base_ = nullptr;
        o.size_ = 0;
        o.fd_ = -1;
    }
    return *this;
}

bool SegmentMap::Open(const std::string& path, bool write, std::string& why) noexcept {
    Close();
    int fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    struct stat st;
    // The header is read through the mapping below, and touching a page wholly past a file's end
    // raises SIGBUS, so shorter files are turned away first.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kSegmentHeaderSize)) {
        why = "not a segment (too short)";
        ::close(fd);
        return false;
    }
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                   fd, 0);
    if (p == MAP_FAILED) {
        why = strerror(errno);
        ::close(fd);
        return false;
    }
    base_ = static_cast<uint8_t*>(p);
    size_ = static_cast<uint64_t>(st.st_size);
    fd_ = fd;
    // The members are set before the header is checked, so that Close can release the mapping and
    // the descriptor when it is refused.
    const SegmentHeader* h = Header();
    if (memcmp(h->magic, kSegmentMagic, sizeof kSegmentMagic) != 0 || h->headerSize != kSegmentHeaderSize) {
        why = "not a segment (no header)";
        Close();
        return false;
    }
    if (h->version < kHistoryOldestVersion || h->version > kHistoryVersion) {
        why = "a segment of version " + std::to_string(h->version) + ", not " + std::to_string(kHistoryVersion);
        Close();
        return false;
    }
    recordHeaderSize_ = HistoryRecordHeaderSize(h->version);
    return true;
}

void SegmentMap::Close() noexcept {
    if (base_ != nullptr) munmap(base_, static_cast<size_t>(size_));
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

uint64_t SegmentMap::CommittedEnd() const noexcept {
    uint64_t end = HistoryLoad(Header()->committedEnd);
    if (end < kSegmentHeaderSize) return kSegmentHeaderSize;
    // An end past the mapping falls back to the last multiple of 8 within it: a size of 10005
    // gives 10000.
    return end > size_ ? size_ & ~uint64_t{7} : end;
}

uint64_t SegmentMap::LastOffset() const noexcept { return HistoryLoad(Header()->lastOffset); }

bool SegmentMap::Sealed() const noexcept {
    return std::atomic_ref<uint32_t>(Header()->flags).load(std::memory_order_acquire) & kSegmentSealed;
}

bool SegmentMap::RecordAt(uint64_t off, uint64_t end, HistoryRecord* rec, uint64_t* padded) const noexcept {
    const uint32_t hs = recordHeaderSize_;
    if (off < kSegmentHeaderSize || (off & 7) != 0 || off + hs > end) return false;
    RecordHeader h;
    // For version 1 this copies only 56 bytes and leaves sentNs unset; it is filled in below.
    memcpy(&h, base_ + off, hs);
    if (hs < sizeof h) {
        h.sentOffset = 0;  // the older layout's reserved word
        h.sentNs = kNoSentTime;
    }
    // The length is bounded before the checksum reads that many bytes.
    if (h.magic != kRecordMagic || h.length < hs || h.length > end - off) return false;
    // Summed in 64 bits: a damaged textLength near 2^32 could wrap a 32-bit sum to a plausible
    // length.
    uint64_t fields = uint64_t{hs} + h.userLength + h.peerLength + h.textLength;
    if (fields != h.length || HistoryPadded(h.length) > end - off) return false;
    if (HistoryCrc(base_ + off + 8, h.length - 8) != h.crc) return false;
    if (rec != nullptr) {
        const char* p = reinterpret_cast<const char*>(base_ + off + hs);
        rec->number = h.number;
        rec->timeNs = h.timeNs;
        rec->pid = h.pid;
        rec->tid = h.tid;
        rec->slot = h.slot;
        rec->type = h.type;
        rec->level = h.level;
        rec->prev = h.prev;
        rec->sentNs = h.sentNs;
        rec->sentOffset = h.sentNs == kNoSentTime ? 0 : h.sentOffset;
        rec->user = std::string_view(p, h.userLength);
        rec->peer = std::string_view(p + h.userLength, h.peerLength);
        rec->text = std::string_view(p + h.userLength + h.peerLength, h.textLength);
    }
    if (padded != nullptr) *padded = HistoryPadded(h.length);
    return true;
}

uint64_t SegmentMap::NextWhole(uint64_t off, uint64_t end) const noexcept {
    off = HistoryPadded(off < kSegmentHeaderSize ? kSegmentHeaderSize : off);
    // Records start on multiples of 8, so this step misses none. The magic is compared first to
    // spare the checksum, but text may hold the same four bytes, so RecordAt decides.
    for (; off + recordHeaderSize_ <= end; off += 8) {
        uint32_t magic;
        memcpy(&magic, base_ + off, 4);
        if (magic == kRecordMagic && RecordAt(off, end, nullptr, nullptr)) return off;
    }
    return end;
}

} // namespace qelm::kernel
