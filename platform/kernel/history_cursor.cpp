/*
 * The history's cursor (see history_cursor.h).  The current segment stays
 * mapped while the cursor looks at others, so a failed step (nothing
 * further yet, or a neighbour removed) leaves it where it was.
 */
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_index.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <unistd.h>

namespace qelm::kernel {

bool HistoryCursor::Open(const std::string& dir, std::string& why) noexcept {
    if (!HistoryDirCheck(dir, false, why)) {
        why = "history directory " + dir + " " + why;
        return false;
    }
    dir_ = dir;
    map_.Close();
    valid_ = false;
    segs_.clear();
    damaged_.clear();
    Refresh();
    return true;
}

void HistoryCursor::Refresh() noexcept {
    bool mapped = map_.IsOpen();
    uint64_t first = mapped ? segs_[cur_].first : 0;
    std::vector<Seg> fresh;
    for (const SegmentName& s : HistoryListSegments(dir_)) {
        size_t known = IndexOf(s.first);  // a segment known keeps what its header said
        if (known < segs_.size() && !segs_[known].empty) {
            fresh.push_back(segs_[known]);
            continue;
        }
        int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        SegmentHeader h;
        RecordHeader r;
        bool ok = pread(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
                  memcmp(h.magic, kSegmentMagic, sizeof h.magic) == 0 && h.version >= kHistoryOldestVersion &&
                  h.version <= kHistoryVersion;
        // The first record's time lies in the part every version shares.
        bool empty = !ok || HistoryLoad(h.committedEnd) <= kSegmentHeaderSize ||
                     pread(fd, &r, kRecordHeaderSizeV1, kSegmentHeaderSize) !=
                         static_cast<ssize_t>(kRecordHeaderSizeV1) ||
                     r.magic != kRecordMagic;
        close(fd);
        if (ok) fresh.push_back({s.first, s.path, h.runFirst, empty ? h.createdNs : r.timeNs, empty});
    }
    // A removed segment stays listed while the cursor stands on one of its
    // records; else its mapping goes, and its disk space with it.
    if (mapped && std::none_of(fresh.begin(), fresh.end(), [&](const Seg& g) { return g.first == first; })) {
        if (valid_) {
            fresh.push_back(segs_[cur_]);
            std::sort(fresh.begin(), fresh.end(), [](const Seg& a, const Seg& b) { return a.first < b.first; });
        } else {
            map_.Close();
            mapped = false;
        }
    }
    segs_ = std::move(fresh);
    cur_ = mapped ? IndexOf(first) : 0;
}

size_t HistoryCursor::IndexOf(uint64_t first) const noexcept {
    auto it = std::lower_bound(segs_.begin(), segs_.end(), first,
                               [](const Seg& g, uint64_t f) { return g.first < f; });
    return it != segs_.end() && it->first == first ? static_cast<size_t>(it - segs_.begin()) : segs_.size();
}

bool HistoryCursor::Scan(const SegmentMap& m, uint64_t seg, uint64_t off, Pos* out) noexcept {
    uint64_t end = m.CommittedEnd();
    while (off < end) {
        if (m.RecordAt(off, end, &out->rec, &out->padded)) {
            out->off = off;
            return true;
        }
        damaged_.insert({seg, off});
        off = m.NextWhole(off + 8, end);
    }
    return false;
}

bool HistoryCursor::ScanBack(const SegmentMap& m, uint64_t seg, uint64_t before, Pos* out) noexcept {
    uint64_t end = std::min(before, m.CommittedEnd());
    // The header's last record, when it ends exactly there.
    uint64_t last = m.LastOffset();
    if (m.RecordAt(last, end, &out->rec, &out->padded) && last + out->padded == end) {
        out->off = last;
        return true;
    }
    // Else a walk from the last indexed record before it (or the start),
    // which damage cannot lead astray.
    bool found = false;
    Pos p;
    uint64_t at = HistoryIndexBefore(m, end, end);
    while (Scan(m, seg, at, &p) && p.off + p.padded <= end) {
        *out = p;
        found = true;
        at = p.off + p.padded;
    }
    return found;
}

void HistoryCursor::Take(const Pos& p) noexcept {
    off_ = p.off;
    padded_ = p.padded;
    rec_ = p.rec;
    valid_ = true;
}

bool HistoryCursor::TrySegment(size_t i, bool last, const Aim* aim) noexcept {
    Pos p;
    auto find = [&](const SegmentMap& m) {
        if (last) return ScanBack(m, segs_[i].first, UINT64_MAX, &p);
        uint64_t from = kSegmentHeaderSize;
        if (aim != nullptr)
            from = aim->byTime ? HistoryIndexTime(m, aim->ns, m.CommittedEnd())
                               : HistoryIndexNumber(m, aim->number, m.CommittedEnd());
        return Scan(m, segs_[i].first, from, &p);
    };
    if (map_.IsOpen() && i == cur_) {
        if (!find(map_)) return false;
    } else {
        SegmentMap m;
        std::string why;
        if (!m.Open(segs_[i].path, false, why) || !find(m)) return false;  // removed meanwhile, or empty
        map_ = std::move(m);
        cur_ = i;
    }
    Take(p);
    return true;
}

bool HistoryCursor::MoveForward(size_t i) noexcept {
    for (; i < segs_.size(); i++)
        if (TrySegment(i, false)) return true;
    return false;
}

bool HistoryCursor::MoveBack(size_t i) noexcept {
    for (size_t k = std::min(i + 1, segs_.size()); k-- > 0;)
        if (TrySegment(k, true)) return true;
    return false;
}

bool HistoryCursor::SeekOldest() noexcept {
    valid_ = false;  // a seek stands on no record: the list drops what the bound removed
    Refresh();
    return MoveForward(0);
}

bool HistoryCursor::SeekNewest() noexcept {
    valid_ = false;
    Refresh();
    return !segs_.empty() && MoveBack(segs_.size() - 1);
}

bool HistoryCursor::SeekNumber(uint64_t number) noexcept {
    valid_ = false;
    Refresh();
    auto it = std::upper_bound(segs_.begin(), segs_.end(), number,
                               [](uint64_t n, const Seg& g) { return n < g.first; });
    size_t i = it == segs_.begin() ? 0 : static_cast<size_t>(it - segs_.begin()) - 1;
    Aim aim{false, number, 0};
    if (i >= segs_.size() || (!TrySegment(i, false, &aim) && !MoveForward(i + 1))) return false;
    while (rec_.number < number)
        if (!Next()) {
            valid_ = false;
            return false;
        }
    return true;
}

bool HistoryCursor::SeekTime(int64_t ns) noexcept {
    valid_ = false;
    Refresh();
    size_t i = 0;
    // A segment listed before its first record has only its making's time,
    // which says nothing of the records a walk will find in it.
    while (i + 1 < segs_.size() && !segs_[i + 1].empty && segs_[i + 1].firstNs <= ns) i++;
    Aim aim{true, 0, ns};
    if (i >= segs_.size() || (!TrySegment(i, false, &aim) && !MoveForward(i + 1))) return false;
    while (rec_.timeNs < ns)
        if (!Next()) {
            valid_ = false;
            return false;
        }
    return true;
}

bool HistoryCursor::Next() noexcept {
    if (!valid_) return false;
    Pos p;
    if (Scan(map_, segs_[cur_].first, off_ + padded_, &p)) {
        Take(p);
        return true;
    }
    // The rest of this segment is not there yet, or it is sealed: a later
    // segment goes on, once it has a record.  Those listed after it may all
    // have been removed since (a reader a whole bound behind): list again.
    bool listed = cur_ + 1 >= segs_.size();
    if (listed) Refresh();
    if (MoveForward(cur_ + 1)) return true;
    if (listed) return false;
    Refresh();
    return MoveForward(cur_ + 1);
}

const uint8_t* HistoryFindFolded(const uint8_t* from, const uint8_t* end, std::string_view lower) noexcept {
    const size_t n = lower.size();
    if (n == 0) return from;
    if (from >= end || static_cast<size_t>(end - from) < n) return end;
    auto fold = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; };
    auto same = [&](const uint8_t* at) {
        for (size_t i = 0; i < n; i++)
            if (fold(at[i]) != static_cast<uint8_t>(lower[i])) return false;
        return true;
    };
    // The pattern's first and last bytes tested together, 16 places at a
    // time: text made of a pattern's letters still gives few candidates,
    // where one anchor byte hit at every such byte.  A letter is compared
    // with its 0x20 bit set, which folds exactly its two cases together.
    const uint8_t f = static_cast<uint8_t>(lower[0]), l = static_cast<uint8_t>(lower[n - 1]);
    const uint8_t fm = f >= 'a' && f <= 'z' ? 0x20 : 0, lm = l >= 'a' && l <= 'z' ? 0x20 : 0;
    const uint8_t* last = end - n;  // the last place the pattern can start
    const uint8_t* p = from;
#ifdef __SSE2__
    const __m128i vf = _mm_set1_epi8(static_cast<char>(f)), vl = _mm_set1_epi8(static_cast<char>(l));
    const __m128i vfm = _mm_set1_epi8(static_cast<char>(fm)), vlm = _mm_set1_epi8(static_cast<char>(lm));
    for (; last - p >= 15; p += 16) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vfm);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1)), vlm);
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vf), _mm_cmpeq_epi8(b, vl))));
        for (; mask != 0; mask &= mask - 1) {
            const uint8_t* at = p + __builtin_ctz(mask);
            if (same(at)) return at;
        }
    }
#endif
    for (; p <= last; p++)
        if ((p[0] | fm) == f && (p[n - 1] | lm) == l && same(p)) return p;
    return end;
}

namespace {
struct FoldedSearch {
    std::string_view lower;
};
size_t FindFoldedIn(const uint8_t* from, size_t len, const void* ctx) {
    const auto* s = static_cast<const FoldedSearch*>(ctx);
    return static_cast<size_t>(HistoryFindFolded(from, from + len, s->lower) - from);
}
} // namespace

bool HistoryCursor::NextContaining(std::string_view lower, size_t anchor) noexcept {
    if (lower.empty() || anchor >= lower.size()) return Next();
    FoldedSearch s{lower};
    return NextCandidate(FindFoldedIn, &s);
}

bool HistoryCursor::NextCandidate(HistoryFinder find, const void* ctx) noexcept {
    if (!valid_) return false;
    uint64_t from = off_ + padded_;
    uint64_t end = map_.CommittedEnd();
    if (from >= end) return Next();
    const uint8_t* base = map_.Base();
    uint64_t target = from + find(base + from, end - from, ctx);
    if (target >= end) target = end - 1;
    // Hop to the record that holds it.
    uint64_t at = from;
    const uint32_t hs = map_.RecordHeaderSize();
    while (at + hs <= end) {
        RecordHeader h;
        memcpy(&h, base + at, hs);
        uint64_t next = at + HistoryPadded(h.length);
        if (h.magic != kRecordMagic || h.length < hs || next > end ||
            uint64_t{hs} + h.userLength + h.peerLength + h.textLength != h.length)
            break;  // not a record: the whole check below steps over the damage
        if (next > target) break;
        at = next;
    }
    Pos p;
    if (Scan(map_, segs_[cur_].first, at, &p)) {
        Take(p);
        return true;
    }
    return Next();
}

bool HistoryCursor::Prev() noexcept {
    if (!valid_) return false;
    Pos p;
    if (off_ > kSegmentHeaderSize) {
        uint64_t at = off_ - rec_.prev;
        if (rec_.prev != 0 && map_.RecordAt(at, off_, &p.rec, &p.padded) && at + p.padded == off_) {
            p.off = at;
            Take(p);
            return true;
        }
        if (ScanBack(map_, segs_[cur_].first, off_, &p)) {
            Take(p);
            return true;
        }
    }
    return cur_ > 0 && MoveBack(cur_ - 1);
}

HistoryPlace HistoryCursor::Place() const noexcept {
    return valid_ ? HistoryPlace{segs_[cur_].first, off_} : HistoryPlace{};
}

bool HistoryCursor::SeekPlace(const HistoryPlace& at) noexcept {
    size_t i = IndexOf(at.segment);
    if (i >= segs_.size()) {
        Refresh();
        i = IndexOf(at.segment);
    }
    if (i >= segs_.size()) return false;
    if (!map_.IsOpen() || i != cur_) {
        SegmentMap m;
        std::string why;
        if (!m.Open(segs_[i].path, false, why)) return false;
        valid_ = false;  // the old mapping's fields go with it
        map_ = std::move(m);
        cur_ = i;
    }
    Pos p;
    if (!map_.RecordAt(at.offset, map_.CommittedEnd(), &p.rec, &p.padded)) {
        valid_ = false;
        return false;
    }
    p.off = at.offset;
    Take(p);
    return true;
}

uint64_t HistoryCursor::RunFirst() const noexcept { return valid_ ? segs_[cur_].runFirst : 0; }

std::vector<uint64_t> HistoryCursor::Runs() noexcept {
    Refresh();
    std::vector<uint64_t> runs;
    for (const Seg& g : segs_)
        if (runs.empty() || runs.back() != g.runFirst) runs.push_back(g.runFirst);
    return runs;
}

} // namespace qelm::kernel
