/*
 * The history's store with real files: the writer appends, the cursor
 * reads, in this process or across a restart; damage, a file size limit,
 * refused directories and the size bound, each with the files as they lie.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_index.h"
#include "platform/kernel/history_writer.h"
#include "tests/common/sys_util.h"

namespace {

using namespace qelm::kernel;

constexpr int64_t kBaseNs = 1'800'000'000'000'000'000;

// The text of flood record i: its index, then filler to about 100 bytes.
std::string FloodText(uint64_t i) {
    char head[32];
    snprintf(head, sizeof head, "record %09llu ", static_cast<unsigned long long>(i));
    return std::string(head) + std::string(100 - strlen(head), static_cast<char>('a' + i % 26));
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = qelm_test::MakeTempDir("qelm-hist");
        dir_ = base_ + "/history";
    }
    void TearDown() override {
        std::string cmd = "chmod -R u+rwx '" + base_ + "' 2>/dev/null; rm -rf '" + base_ + "'";
        (void)!system(cmd.c_str());
    }

    // Opens w on dir_ with the bound; the open's lines into said_.
    void OpenWriter(HistoryWriter& w, uint64_t bound) {
        HistoryEntry start;
        start.user = "qelm";
        start.text = "run start";
        start.timeNs = kBaseNs - 1000000;
        std::string why, say;
        ASSERT_TRUE(w.Open(dir_, bound, start, why, say)) << why;
        if (!say.empty()) said_.push_back(say);
    }
    // Appends flood record i (arrival kBaseNs + i µs); its line, if any, into said_.
    bool Append(HistoryWriter& w, uint64_t i) {
        std::string text = FloodText(i);
        HistoryEntry e;
        e.user = i % 2 ? "alice" : "bob";
        e.pid = static_cast<uint32_t>(i % 65536);
        e.tid = 1;
        e.slot = static_cast<uint16_t>(i % 200);
        e.timeNs = kBaseNs + static_cast<int64_t>(i) * 1000;
        e.text = text;
        std::string say;
        bool kept = w.Append(e, say);
        if (!say.empty()) said_.push_back(say);
        return kept;
    }
    std::vector<std::string> Segments() const {
        std::vector<std::string> out;
        for (const SegmentName& s : HistoryListSegments(dir_)) out.push_back(s.path);
        return out;
    }
    uint64_t TotalBytes() const {
        uint64_t total = 0;
        for (const std::string& p : Segments()) {
            struct stat st;
            if (stat(p.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
        }
        return total;
    }

    std::string base_, dir_;
    std::vector<std::string> said_;
};

// Index of flood record rec (FloodText), or -1 when its text is not one.
long long FloodIndex(const HistoryRecord& rec) {
    unsigned long long i;
    if (sscanf(std::string(rec.text.substr(0, 17)).c_str(), "record %09llu", &i) != 1) return -1;
    return rec.text == FloodText(i) ? static_cast<long long>(i) : -1;
}

// The checksum is CRC-32C as other readers compute it, at every length
// (its fast path joins blocks of 512 bytes, and splits what is left of
// 192 bytes or more in three; the lengths around them).
TEST(HistoryCrcTest, MatchesABitwiseCrc32c) {
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = ~0u;
        for (size_t i = 0; i < n; i++) {
            c ^= p[i];
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
        }
        return ~c;
    };
    EXPECT_EQ(HistoryCrc("123456789", 9), 0xE3069283u);
    std::vector<uint8_t> bytes(5000);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    for (size_t n : {0, 1, 7, 8, 9, 100, 191, 192, 199, 200, 215, 216, 511, 512, 1535, 1536, 1537, 1728, 2000, 3000,
                     3071, 3072, 3080, 4607, 4608, 4999}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(HistoryCrc(bytes.data(), n), bitwise(bytes.data(), n));
        EXPECT_EQ(HistoryCrc(bytes.data() + 3, n - (n > 3 ? 3 : n)), bitwise(bytes.data() + 3, n - (n > 3 ? 3 : n)));
    }
}

// The folded search against a byte-by-byte one, at every start and length
// over texts of letters, their other case, and bytes that differ from a
// letter's case only in bit 0x20 without being letters ('@' '`', 0xC1 0xE1).
TEST(HistoryFindFoldedTest, AgreesWithAByteByByteSearch) {
    const char alphabet[] = {'a', 'A', 'b', 'B', '@', '`', '\xc1', '\xe1'};
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    uint32_t rng = 12345; // a fixed sequence, so a failure repeats
    auto next = [&] { return (rng = rng * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 3000; round++) {
        std::string text(next() % 70, ' ');
        for (char& c : text) c = alphabet[next() % (round % 2 ? 8 : 3)];
        std::string lower(1 + next() % 5, ' ');
        for (char& c : lower) c = fold(alphabet[next() % (round % 2 ? 8 : 3)]);
        for (size_t from = 0; from <= text.size(); from++) {
            size_t want = text.size();
            for (size_t at = from; want == text.size() && at + lower.size() <= text.size(); at++) {
                size_t i = 0;
                while (i < lower.size() && fold(text[at + i]) == lower[i]) i++;
                if (i == lower.size()) want = at;
            }
            const auto* base = reinterpret_cast<const uint8_t*>(text.data());
            ASSERT_EQ(HistoryFindFolded(base + from, base + text.size(), lower) - base, static_cast<ptrdiff_t>(want))
                << "text '" << text << "' from " << from << " lower '" << lower << "'";
        }
    }
}

TEST_F(StoreTest, MillionRecordsReachableByPositionAndTime) {
    constexpr uint64_t kCount = 1'000'000;
    {
        HistoryWriter w;
        OpenWriter(w, 1ull << 30);
        for (uint64_t i = 0; i < kCount; i++) ASSERT_TRUE(Append(w, i));
    }
    ASSERT_GT(Segments().size(), 5u);  // the walk crosses segments

    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why)) << why;
    ASSERT_TRUE(c.SeekOldest());
    EXPECT_EQ(c.Record().type, kRecordRunStart);
    EXPECT_EQ(c.Record().number, 1u);
    uint64_t seen = 0;
    while (c.Next()) {
        const HistoryRecord& r = c.Record();
        ASSERT_EQ(FloodIndex(r), static_cast<long long>(seen)) << r.number;
        ASSERT_EQ(r.number, seen + 2);
        ASSERT_EQ(r.user, seen % 2 ? "alice" : "bob");
        ASSERT_EQ(r.pid, seen % 65536);
        seen++;
    }
    EXPECT_EQ(seen, kCount);
    EXPECT_EQ(c.Damaged(), 0u);

    // Seeks by number and by time, then steps either way from there.
    struct Case {
        uint64_t index;
    } cases[] = {{0}, {1}, {kCount / 3}, {kCount / 2 + 7}, {kCount - 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        ASSERT_TRUE(c.SeekNumber(k.index + 2));
        EXPECT_EQ(FloodIndex(c.Record()), static_cast<long long>(k.index));
        ASSERT_TRUE(c.SeekTime(kBaseNs + static_cast<int64_t>(k.index) * 1000 - 500));
        EXPECT_EQ(FloodIndex(c.Record()), static_cast<long long>(k.index));
        if (k.index > 0) {
            ASSERT_TRUE(c.Prev());
            EXPECT_EQ(FloodIndex(c.Record()), static_cast<long long>(k.index - 1));
            ASSERT_TRUE(c.Next());
        }
        EXPECT_EQ(c.Next(), k.index + 1 < kCount);
    }
    EXPECT_FALSE(c.SeekNumber(kCount + 2));

    // Backwards from the newest over every segment boundary.
    ASSERT_TRUE(c.SeekNewest());
    uint64_t back = kCount - 1;
    EXPECT_EQ(FloodIndex(c.Record()), static_cast<long long>(back));
    while (c.Prev() && c.Record().type == kRecordClient) ASSERT_EQ(FloodIndex(c.Record()), static_cast<long long>(--back));
    EXPECT_EQ(back, 0u);
    EXPECT_EQ(c.Record().number, 1u);
    EXPECT_FALSE(c.Prev());
    EXPECT_EQ(c.Record().number, 1u);  // a step that finds nothing stays
}

// A reader that follows the writer, thread against thread, sees every
// record whole and in order, never a part of one.
TEST_F(StoreTest, ReaderFollowingTheWriterSeesOnlyWholeRecords) {
    constexpr uint64_t kCount = 60'000;
    HistoryWriter w;
    OpenWriter(w, 8ull << 20);  // 512 KiB segments: many rollovers under the reader
    std::atomic<bool> done{false};
    // Every other record built beforehand, as the logger queues them, and
    // written from where it lies.
    std::deque<std::vector<uint8_t>> built;
    std::thread writer([&] {
        for (uint64_t i = 0; i < kCount; i++) {
            if (i % 2 == 0) {
                Append(w, i);
                continue;
            }
            std::string text = FloodText(i);
            HistoryEntry e;
            e.user = "alice";
            e.timeNs = kBaseNs + static_cast<int64_t>(i) * 1000;
            e.text = text;
            built.emplace_back(HistoryRecordSize(e));
            HistoryBuildRecord(built.back().data(), e);
            std::string say;
            w.AppendBuilt(built.back().data(), say);
        }
        w.Flush();
        done = true;
    });
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(qelm_test::WaitFor([&] { return c.Open(dir_, why) && c.SeekOldest(); }));
    long long expect = 0;
    bool ok = qelm_test::WaitFor([&] {
        bool finished = done;
        while (c.Next()) {
            if (FloodIndex(c.Record()) != expect) return true;
            expect++;
        }
        return finished && expect == static_cast<long long>(kCount);
    }, 60000);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(expect, static_cast<long long>(kCount));
    EXPECT_EQ(c.Damaged(), 0u);
}

// The offsets of the whole records of the segment at path, in order.
std::vector<uint64_t> RecordOffsets(const std::string& path) {
    SegmentMap m;
    std::string why;
    std::vector<uint64_t> out;
    if (!m.Open(path, false, why)) return out;
    uint64_t off = kSegmentHeaderSize, padded;
    while (m.RecordAt(off, m.CommittedEnd(), nullptr, &padded)) {
        out.push_back(off);
        off += padded;
    }
    return out;
}

// Spoils the text of the record at off: its checksum fails.
void SpoilRecord(const std::string& path, uint64_t off) {
    int fd = open(path.c_str(), O_RDWR);
    uint32_t junk = 0x21212121;
    ASSERT_EQ(pwrite(fd, &junk, 4, static_cast<off_t>(off + kRecordHeaderSize + 30)), 4);
    close(fd);
}

// A seek lands through the segment's index, not by a walk from its start:
// the damage that lies before the indexed record it starts from is never
// stepped over (a walk from the start counts it).
TEST_F(StoreTest, SeeksStartFromTheIndexAcrossSegments) {
    constexpr uint64_t kCount = 200'000;
    {
        HistoryWriter w;
        OpenWriter(w, 64ull << 20);  // 4 MiB segments
        for (uint64_t i = 0; i < kCount; i++) ASSERT_TRUE(Append(w, i));
    }
    std::vector<std::string> segs = Segments();
    ASSERT_GE(segs.size(), 5u);

    // Each full segment's index: nearly every slot used, each entry a whole
    // record with its number and time, a stride behind the one before.
    for (size_t k = 0; k + 1 < segs.size(); k++) {
        SCOPED_TRACE(segs[k]);
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(segs[k], false, why)) << why;
        const SegmentHeader* h = m.Header();
        ASSERT_NE(h->indexStride, 0u);
        HistoryIndexEntry e[kIndexSlots];
        uint32_t n = HistoryIndexRead(m, m.CommittedEnd(), e);
        EXPECT_EQ(n, h->indexCount);
        EXPECT_GT(n, kIndexSlots * 9 / 10);
        for (uint32_t j = 0; j < n; j++) {
            HistoryRecord r;
            ASSERT_TRUE(m.RecordAt(e[j].offset, m.CommittedEnd(), &r, nullptr)) << j;
            EXPECT_EQ(r.number, h->firstRecord + e[j].numberDelta);
            EXPECT_EQ(r.timeNs, e[j].timeNs);
            EXPECT_GE(e[j].offset, (j == 0 ? kSegmentHeaderSize : e[j - 1].offset) + h->indexStride);
        }
    }

    // The middle segment: every other record of the first 40 damaged (a walk
    // from its start steps over 20), and the one behind the 100th entry's.
    const std::string& mid = segs[segs.size() / 2];
    std::vector<uint64_t> offs = RecordOffsets(mid);
    uint64_t first = 0;
    HistoryIndexEntry e[kIndexSlots];
    {
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(mid, false, why));
        first = m.Header()->firstRecord;
        ASSERT_GT(HistoryIndexRead(m, m.CommittedEnd(), e), 101u);
    }
    auto position = [&](uint64_t off) {
        return static_cast<uint64_t>(std::find(offs.begin(), offs.end(), off) - offs.begin());
    };
    uint64_t at100 = position(e[100].offset);
    for (uint64_t k = 1; k < 40; k += 2) SpoilRecord(mid, offs[k]);
    SpoilRecord(mid, offs[at100 + 1]);
    auto flood = [&](uint64_t pos) { return static_cast<long long>(first + pos - 2); };  // number 2 is flood record 0

    struct Case {
        const char* what;
        uint64_t pos;             // the record sought, by its place in the segment
        uint64_t damagedBy[2];    // stepped over on the way, by number and by time
    } cases[] = {
        // A record at a time may have others of that time before it, back
        // to the entry before: by time, the first entry's is walked to.
        {"the first entry's record", position(e[0].offset), {0, 20}},
        {"the record behind the 50th entry's", position(e[50].offset) + 1, {0, 0}},
        {"the record before the 51st entry's", position(e[51].offset) - 1, {0, 0}},
        {"the segment's last record", offs.size() - 1, {0, 0}},
        {"behind the damage, before the first entry: walked from the start", 45, {20, 20}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (int byTime = 0; byTime < 2; byTime++) {
            HistoryCursor c;
            std::string why;
            ASSERT_TRUE(c.Open(dir_, why));
            long long want = flood(k.pos);
            ASSERT_TRUE(byTime ? c.SeekTime(kBaseNs + want * 1000 - 500) : c.SeekNumber(first + k.pos));
            EXPECT_EQ(FloodIndex(c.Record()), want) << (byTime ? "by time" : "by number");
            EXPECT_EQ(c.Damaged(), k.damagedBy[byTime]) << (byTime ? "by time" : "by number");
        }
    }
    // Back over the damaged record behind the 100th entry's: the walk back
    // starts at that entry.
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekNumber(first + at100 + 2));
    ASSERT_TRUE(c.Prev());
    EXPECT_EQ(FloodIndex(c.Record()), flood(at100));
    EXPECT_EQ(c.Damaged(), 1u);
}

// An index that is damaged, or missing as in segments written before
// there was one, costs a walk, never a wrong record.
TEST_F(StoreTest, DamagedOrMissingIndexFallsBackToWalking) {
    using Spoil = void (*)(SegmentHeader*, HistoryIndexEntry*);
    struct Case {
        const char* what;
        Spoil spoil;
    } cases[] = {
        {"no index (the earlier layout: zeros)",
         [](SegmentHeader* h, HistoryIndexEntry* e) {
             h->indexStride = 0;
             h->indexCount = 0;
             memset(e, 0, kIndexSlots * sizeof *e);
         }},
        {"a count past the slots", [](SegmentHeader* h, HistoryIndexEntry*) { h->indexCount = 0xFFFFFFFF; }},
        {"offsets inside records",
         [](SegmentHeader* h, HistoryIndexEntry* e) {
             for (uint32_t j = 0; j < h->indexCount; j++) e[j].offset += 8;
         }},
        {"numbers one off",
         [](SegmentHeader* h, HistoryIndexEntry* e) {
             for (uint32_t j = 0; j < h->indexCount; j++) e[j].numberDelta++;
         }},
        {"times one off",
         [](SegmentHeader* h, HistoryIndexEntry* e) {
             for (uint32_t j = 0; j < h->indexCount; j++) e[j].timeNs--;
         }},
        {"entries out of order",
         [](SegmentHeader* h, HistoryIndexEntry* e) { std::reverse(e, e + h->indexCount); }},
        {"entries past the committed end",
         [](SegmentHeader* h, HistoryIndexEntry* e) {
             for (uint32_t j = 0; j < h->indexCount; j++) e[j].offset = static_cast<uint32_t>(h->committedEnd + 8 * j);
         }},
    };
    constexpr uint64_t kCount = 20'000;
    const std::string top = base_;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dir_ = top + "/h" + std::to_string(n++);
        {
            HistoryWriter w;
            OpenWriter(w, 16ull << 20);  // 1 MiB segments
            for (uint64_t i = 0; i < kCount; i++) ASSERT_TRUE(Append(w, i));
        }
        std::vector<std::string> segs = Segments();
        ASSERT_GE(segs.size(), 3u);
        for (const std::string& path : segs) {
            SegmentMap m;
            std::string why;
            ASSERT_TRUE(m.Open(path, true, why)) << why;
            k.spoil(m.Header(), reinterpret_cast<HistoryIndexEntry*>(m.Base() + kIndexEntriesAt));
        }
        // One damaged record in the middle, so that a step back over it walks.
        std::vector<uint64_t> offs = RecordOffsets(segs[1]);
        SpoilRecord(segs[1], offs[offs.size() / 2]);
        long long spoilt = -1;
        {
            HistoryCursor c;
            std::string why;
            ASSERT_TRUE(c.Open(dir_, why));
            ASSERT_TRUE(c.SeekNumber(HistoryListSegments(dir_)[1].first + offs.size() / 2 - 1));
            spoilt = FloodIndex(c.Record()) + 1;
        }

        HistoryCursor c;
        std::string why;
        ASSERT_TRUE(c.Open(dir_, why));
        for (long long i : {0LL, 1LL, 4321LL, spoilt + 1, 12345LL, static_cast<long long>(kCount) - 1}) {
            ASSERT_TRUE(c.SeekNumber(static_cast<uint64_t>(i) + 2));
            EXPECT_EQ(FloodIndex(c.Record()), i) << "by number";
            ASSERT_TRUE(c.SeekTime(kBaseNs + i * 1000 - 500));
            EXPECT_EQ(FloodIndex(c.Record()), i) << "by time";
        }
        ASSERT_TRUE(c.SeekNewest());
        long long back = static_cast<long long>(kCount) - 1;
        EXPECT_EQ(FloodIndex(c.Record()), back);
        while (c.Prev() && c.Record().type == kRecordClient) {
            if (--back == spoilt) --back;
            ASSERT_EQ(FloodIndex(c.Record()), back);
        }
        EXPECT_EQ(back, 0);
        EXPECT_EQ(c.Damaged(), 1u);
    }
}

// Seeks while the writer appends (and publishes index entries) land on
// exactly the record sought, in whatever segment it is.
TEST_F(StoreTest, SeeksWhileTheWriterAppendsLandExactly) {
    constexpr uint64_t kCount = 60'000;
    HistoryWriter w;
    OpenWriter(w, 16ull << 20);  // 1 MiB segments, none removed
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 0; i < kCount; i++) {
            Append(w, i);
            if (i % 64 == 63) w.Flush();
        }
        w.Flush();
        done = true;
    });
    HistoryCursor c;
    std::string why;
    bool opened = qelm_test::WaitFor([&] { return c.Open(dir_, why) && c.SeekNewest() && c.Record().number > 2; });
    uint64_t seeks = 0;
    std::string wrong;  // the first seek that went astray; the writer is joined before any check
    for (bool last = !opened; !last && wrong.empty(); seeks++) {
        last = done;
        uint64_t newest = c.SeekNewest() ? c.Record().number : 0;  // flood record newest - 2
        uint64_t target = 2 + (seeks * 7919) % (newest - 1);
        if (!c.SeekNumber(target) || c.Record().number != target)
            wrong = "by number to " + std::to_string(target);
        else if (!c.SeekTime(kBaseNs + static_cast<int64_t>(target - 2) * 1000) || c.Record().number != target)
            wrong = "by time to " + std::to_string(target);
    }
    writer.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(wrong, "");
    EXPECT_GT(seeks, 0u);
    EXPECT_EQ(c.Damaged(), 0u);
}

// Each run begins a segment of its own with its start record; numbers go on.
TEST_F(StoreTest, RunsAreMarkedAndNumbersNeverRepeat) {
    for (int run = 0; run < 3; run++) {
        HistoryWriter w;
        OpenWriter(w, 64ull << 20);
        for (uint64_t i = 0; i < 10; i++) ASSERT_TRUE(Append(w, i));
    }
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why)) << why;
    std::vector<uint64_t> runs = c.Runs();
    ASSERT_EQ(runs, (std::vector<uint64_t>{1, 12, 23}));
    ASSERT_TRUE(c.SeekOldest());
    uint64_t n = 1;
    int starts = 0;
    do {
        EXPECT_EQ(c.Record().number, n++);
        if (c.Record().type == kRecordRunStart) {
            EXPECT_EQ(c.Record().number, runs[static_cast<size_t>(starts)]);
            starts++;
        }
        EXPECT_EQ(c.RunFirst(), runs[static_cast<size_t>(starts - 1)]);
    } while (c.Next());
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(n, 34u);
    // A sealed run's segment is cut to what it holds.
    struct stat st;
    ASSERT_EQ(stat(HistorySegmentPath(dir_, 1).c_str(), &st), 0);
    EXPECT_LT(st.st_size, 4096 + 12 * 200);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Damage of each kind is stepped over, either way, counted once, and a
// writer that finds it in a segment left unsealed says so in one line.
TEST_F(StoreTest, DamagedRecordsAreSkippedCountedAndSaidOnce) {
    {
        HistoryWriter w;
        OpenWriter(w, 64ull << 20);
        for (uint64_t i = 0; i < 100; i++) ASSERT_TRUE(Append(w, i));
    }
    // Offsets of the records of flood indexes 20, 50 and 80.
    std::string path = HistorySegmentPath(dir_, 1);
    std::vector<uint64_t> offsets;
    {
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(path, false, why));
        uint64_t off = kSegmentHeaderSize, padded;
        HistoryRecord r;
        while (m.RecordAt(off, m.CommittedEnd(), &r, &padded)) {
            offsets.push_back(off);
            off += padded;
        }
        ASSERT_EQ(offsets.size(), 101u);
    }
    struct Damage {
        long long index;
        size_t at;       // byte within the record
        uint32_t value;  // written there
    } damage[] = {
        {20, 56 + 30, 0x21212121},  // text bytes: the checksum fails
        {50, 8, 0x7FFFFFFF},        // the length: far past the end
        {80, 0, 0},                 // the magic
    };
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Damage& d : damage)
        ASSERT_EQ(pwrite(fd, &d.value, 4, static_cast<off_t>(offsets[static_cast<size_t>(d.index + 1)] + d.at)), 4);

    auto expectedAt = [&](long long i) { return i == 20 || i == 50 || i == 80; };
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekOldest());
    std::vector<long long> forward;
    while (c.Next()) forward.push_back(FloodIndex(c.Record()));
    std::vector<long long> want;
    for (long long i = 0; i < 100; i++)
        if (!expectedAt(i)) want.push_back(i);
    EXPECT_EQ(forward, want);
    EXPECT_EQ(c.Damaged(), 3u);
    std::vector<long long> backward;
    do backward.insert(backward.begin(), FloodIndex(c.Record()));
    while (c.Prev() && c.Record().type == kRecordClient);
    EXPECT_EQ(backward, want);
    EXPECT_EQ(c.Damaged(), 3u);  // seen again backwards: still three

    // The segment as a killed writer leaves it: unsealed.  The next writer
    // walks it, says the damage in one line and starts a run behind it.
    uint32_t flags = 0;
    ASSERT_EQ(pwrite(fd, &flags, 4, offsetof(SegmentHeader, flags)), 4);
    close(fd);
    said_.clear();
    HistoryWriter w;
    OpenWriter(w, 64ull << 20);
    EXPECT_EQ(w.DamagedAtOpen(), 3u);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_NE(said_[0].find("3 damaged records skipped"), std::string::npos) << said_[0];
    EXPECT_EQ(w.NextNumber(), 102u + 1);  // behind the last whole record, then its own start
}

// Bytes beyond the committed end (a record torn by a kill) are cut at the
// next open and never read.
TEST_F(StoreTest, TornTailIsCutAtTheNextOpen) {
    std::string path = HistorySegmentPath(dir_, 1);
    uint64_t end;
    {
        HistoryWriter w;
        OpenWriter(w, 64ull << 20);
        for (uint64_t i = 0; i < 10; i++) ASSERT_TRUE(Append(w, i));
    }
    {
        // The segment as a kill in the middle of a copy leaves it: at its
        // full size, unsealed, half a record behind the committed end.
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(HistorySegmentCapacity(64ull << 20))), 0);
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(path, true, why));
        end = m.CommittedEnd();
        RecordHeader h{};
        h.magic = kRecordMagic;
        h.length = 400;
        memcpy(m.Base() + end, &h, sizeof h);
        memset(m.Base() + end + sizeof h, 'x', 100);
        m.Header()->flags = 0;
    }
    HistoryCursor before;
    std::string why;
    ASSERT_TRUE(before.Open(dir_, why));
    ASSERT_TRUE(before.SeekNewest());
    EXPECT_EQ(FloodIndex(before.Record()), 9);

    HistoryWriter w;
    OpenWriter(w, 64ull << 20);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), end);
    EXPECT_EQ(w.DamagedAtOpen(), 0u);
    ASSERT_TRUE(Append(w, 10));
    w.Flush();
    HistoryCursor c;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekNumber(2));
    long long i = 0;
    do {
        if (c.Record().type == kRecordClient) {
            EXPECT_EQ(FloodIndex(c.Record()), i++);
        }
    } while (c.Next());
    EXPECT_EQ(i, 11);
    EXPECT_EQ(c.Damaged(), 0u);
}

// A segment as the first layout wrote it (56-byte record headers, no own
// time), records numbered from first; sealed and cut to its end, or at its
// full size as a killed writer leaves it.
struct OldRecord {
    uint8_t type;
    std::string user, text;
};
void WriteFirstLayoutSegment(const std::string& path, uint64_t first, const std::vector<OldRecord>& records,
                             bool sealed) {
    std::vector<uint8_t> bytes(kSegmentHeaderSize, 0);
    uint64_t last = 0;
    uint32_t prev = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const OldRecord& o = records[i];
        RecordHeader h{};
        h.magic = kRecordMagic;
        h.length = kRecordHeaderSizeV1 + static_cast<uint32_t>(o.user.size() + o.text.size());
        h.prev = prev;
        h.number = first + i;
        h.timeNs = kBaseNs + static_cast<int64_t>(first + i) * 1000;
        h.pid = 7;
        h.slot = kNoSlot;
        h.type = o.type;
        h.userLength = static_cast<uint16_t>(o.user.size());
        h.textLength = static_cast<uint32_t>(o.text.size());
        last = bytes.size();
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&h);
        bytes.insert(bytes.end(), raw, raw + kRecordHeaderSizeV1);
        bytes.insert(bytes.end(), o.user.begin(), o.user.end());
        bytes.insert(bytes.end(), o.text.begin(), o.text.end());
        uint32_t crc = HistoryCrc(bytes.data() + last + 8, h.length - 8);
        memcpy(bytes.data() + last + 4, &crc, 4);
        prev = static_cast<uint32_t>(HistoryPadded(h.length));
        bytes.resize(last + prev, 0);
    }
    SegmentHeader sh{};
    memcpy(sh.magic, kSegmentMagic, sizeof sh.magic);
    sh.version = 1;
    sh.headerSize = kSegmentHeaderSize;
    sh.capacity = 256 * 1024;
    sh.firstRecord = first;
    sh.createdNs = kBaseNs;
    sh.runFirst = 1;
    sh.committedEnd = bytes.size();
    sh.lastOffset = last;
    sh.recordCount = records.size();
    sh.flags = sealed ? kSegmentSealed : 0;
    memcpy(bytes.data(), &sh, sizeof sh);
    if (!sealed) bytes.resize(sh.capacity, 0);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    chmod(path.c_str(), 0600);
}

// Segments of the first layout stay readable every way a reader moves,
// beside the segments written now, whose records keep their own time; the
// writer takes over an unsealed one as its own.
TEST_F(StoreTest, FirstLayoutSegmentsReadBesideNewOnes) {
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    // One record with no bytes at all: the smallest segment there can be.
    WriteFirstLayoutSegment(HistorySegmentPath(dir_, 1), 1, {{kRecordRunStart, "", ""}}, true);
    WriteFirstLayoutSegment(HistorySegmentPath(dir_, 2), 2,
                            {{kRecordClient, "alice", "a"},
                             {kRecordClient, "bob", ""},
                             {kRecordClient, "alice", "seven b"},
                             {kRecordClient, "bob", std::string(101, 'z')},
                             {kRecordOwnLine, "qelm", "said by the logger"}},
                            false);
    const std::vector<std::string> oldTexts = {"", "a", "", "seven b", std::string(101, 'z'), "said by the logger"};

    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why)) << why;
    ASSERT_TRUE(c.SeekOldest());
    std::vector<std::string> texts;
    do {
        EXPECT_EQ(c.Record().number, texts.size() + 1);
        EXPECT_EQ(c.Record().sentNs, kNoSentTime);
        EXPECT_EQ(c.Record().sentOffset, 0);
        texts.emplace_back(c.Record().text);
    } while (c.Next());
    EXPECT_EQ(texts, oldTexts);
    ASSERT_TRUE(c.SeekTime(kBaseNs + 4 * 1000));
    EXPECT_EQ(c.Record().text, "seven b");
    ASSERT_TRUE(c.SeekNumber(5));
    EXPECT_EQ(c.Record().user, "bob");
    ASSERT_TRUE(c.SeekNumber(2));
    ASSERT_TRUE(c.NextContaining("seven", 0));  // hops over records by their lengths
    EXPECT_EQ(c.Record().text, "seven b");
    EXPECT_EQ(c.Damaged(), 0u);

    said_.clear();
    {
        HistoryWriter w;
        OpenWriter(w, 64ull << 20);
        EXPECT_EQ(w.DamagedAtOpen(), 0u);
        EXPECT_TRUE(said_.empty());
        EXPECT_EQ(w.NextNumber(), 8u);  // behind record 6, then its own start
        struct {
            int64_t sentNs;
            int32_t sentOffset;
        } own[] = {{1577880000250000000, 19800}, {kNoSentTime, 0}, {-86400'000000000, -3600}};
        for (const auto& o : own) {
            HistoryEntry e;
            e.user = "sys";
            e.text = "own time";
            e.timeNs = kBaseNs + 9000;
            e.sentNs = o.sentNs;
            e.sentOffset = o.sentOffset;
            std::string say;
            ASSERT_TRUE(w.Append(e, say));
        }
    }
    ASSERT_TRUE(c.SeekNewest());
    for (int64_t want : {int64_t{-86400'000000000}, kNoSentTime, int64_t{1577880000250000000}}) {
        EXPECT_EQ(c.Record().sentNs, want);
        EXPECT_EQ(c.Record().sentOffset, want == kNoSentTime ? 0 : want < 0 ? -3600 : 19800);
        ASSERT_TRUE(c.Prev());
    }
    EXPECT_EQ(c.Record().type, kRecordRunStart);
    // Back across into the old layout, to its very first record.
    for (size_t k = oldTexts.size(); k-- > 0;) {
        ASSERT_TRUE(c.Prev()) << k;
        EXPECT_EQ(c.Record().text, oldTexts[k]);
        EXPECT_EQ(c.Record().sentNs, kNoSentTime);
    }
    EXPECT_FALSE(c.Prev());
    EXPECT_EQ(c.Damaged(), 0u);
}

// A small file system of its own (root may mount one), unmounted at the end.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& where, const char* size) : where_(where) {
        mkdir(where.c_str(), 0700);
        std::string cmd = "mount -t tmpfs -o size=" + std::string(size) + ",mode=0700 tmpfs '" + where + "' 2>/dev/null";
        mounted_ = system(cmd.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) (void)!system(("umount '" + where_ + "'").c_str());
    }
    bool Mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};

// A disk with no room for the next segment stops the history with one
// line; it resumes, with one line, once there is room again.
TEST_F(StoreTest, FullDiskStopsAndResumes) {
    SmallFileSystem fs(base_ + "/fs", "4m");
    if (!fs.Mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    dir_ = base_ + "/fs/history";
    const uint64_t bound = 16ull << 20;  // 1 MiB segments
    std::string filler = base_ + "/fs/filler";
    qelm_test::WriteFile(filler, std::string(2'500'000, 'f'));  // room for one segment

    HistoryWriter w;
    uint64_t kept = 0, lost = 0;
    OpenWriter(w, bound);
    EXPECT_TRUE(said_.empty());
    uint64_t i = 0;
    for (; i < 30000; i++) (Append(w, i) ? kept : lost)++;
    EXPECT_TRUE(w.Stopped());
    EXPECT_GT(kept, 1000u);
    EXPECT_GT(lost, 0u);
    ASSERT_EQ(said_.size(), 1u);  // once, not once per record
    EXPECT_NE(said_[0].find("history stopped"), std::string::npos) << said_[0];
    EXPECT_NE(said_[0].find(strerror(ENOSPC)), std::string::npos) << said_[0];

    unlink(filler.c_str());
    ASSERT_TRUE(qelm_test::WaitFor([&] { return Append(w, i++); }));
    EXPECT_FALSE(w.Stopped());
    ASSERT_EQ(said_.size(), 2u);
    EXPECT_NE(said_[1].find("history resumed"), std::string::npos) << said_[1];
    uint64_t resumedAt = i - 1;
    w.Close();

    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekOldest());
    std::vector<long long> got;
    while (c.Next()) got.push_back(FloodIndex(c.Record()));
    ASSERT_EQ(got.size(), kept + 1);
    EXPECT_EQ(got[kept - 1], static_cast<long long>(kept - 1));
    EXPECT_EQ(got[kept], static_cast<long long>(resumedAt));
    EXPECT_EQ(c.Damaged(), 0u);
}

// With no room for the first segment (a file size limit), the open says
// so and the history waits stopped; its run's start comes once it resumes.
TEST_F(StoreTest, NoRoomAtOpenStartsStopped) {
    const uint64_t bound = 16ull << 20;
    HistoryWriter w;
    {
        qelm_test::FileSizeLimit limit(4096);
        OpenWriter(w, bound);
        EXPECT_TRUE(w.Stopped());
        ASSERT_EQ(said_.size(), 1u);
        EXPECT_NE(said_[0].find("history stopped"), std::string::npos);
        EXPECT_FALSE(Append(w, 0));
    }
    uint64_t i = 1;
    ASSERT_TRUE(qelm_test::WaitFor([&] { return Append(w, i++); }));
    w.Close();
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekOldest());
    EXPECT_EQ(c.Record().type, kRecordRunStart);  // the run's start comes first, late
    ASSERT_TRUE(c.Next());
    EXPECT_EQ(FloodIndex(c.Record()), static_cast<long long>(i - 1));
}

// Directories the history refuses, for the writer and for readers alike.
TEST_F(StoreTest, RefusedDirectories) {
    struct Case {
        const char* name;
        void (*make)(const std::string& dir);
        const char* why;
    } cases[] = {
        {"group-writable", [](const std::string& d) { mkdir(d.c_str(), 0770); chmod(d.c_str(), 0770); },
         "writable by group or others"},
        {"others-writable", [](const std::string& d) { mkdir(d.c_str(), 0703); chmod(d.c_str(), 0703); },
         "writable by group or others"},
        {"symlink", [](const std::string& d) { mkdir((d + ".real").c_str(), 0700); (void)!symlink((d + ".real").c_str(), d.c_str()); },
         "symbolic link"},
        {"file", [](const std::string& d) { qelm_test::WriteFile(d, "x"); }, "not a directory"},
        {"other owner", [](const std::string& d) { mkdir(d.c_str(), 0700); (void)!chown(d.c_str(), 65534, 65534); },
         "owned by another user"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string d = base_ + "/" + k.name;
        k.make(d);
        HistoryEntry start;
        std::string why, say;
        HistoryWriter w;
        EXPECT_FALSE(w.Open(d, 16ull << 20, start, why, say));
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
        EXPECT_TRUE(HistoryListSegments(d).empty() || std::string(k.name) == "symlink");
        HistoryCursor c;
        why.clear();
        EXPECT_FALSE(c.Open(d, why));
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
    }
}

// A second writer on the same directory is kept out while the first holds it.
TEST_F(StoreTest, OneWriterAtATime) {
    HistoryWriter first;
    OpenWriter(first, 16ull << 20);
    HistoryWriter second;
    HistoryEntry start;
    std::string why, say;
    EXPECT_FALSE(second.Open(dir_, 16ull << 20, start, why, say));
    EXPECT_NE(why.find("in use by another logger"), std::string::npos) << why;
    first.Close();
    EXPECT_TRUE(second.Open(dir_, 16ull << 20, start, why, say)) << why;
}

// The bound removes the oldest segments; a cursor on one of them reads it
// to its end and goes on with the oldest segment that is left.
TEST_F(StoreTest, BoundRemovesOldestWhileACursorIsOnIt) {
    const uint64_t bound = 4ull << 20;  // 256 KiB segments
    HistoryWriter w;
    OpenWriter(w, bound);
    uint64_t i = 0;
    for (; i < 100; i++) ASSERT_TRUE(Append(w, i));
    w.Flush();
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekNumber(50));
    std::string oldest = HistorySegmentPath(dir_, 1);
    // Until the cursor's segment has been removed, and some more.
    while (access(oldest.c_str(), F_OK) == 0) ASSERT_TRUE(Append(w, i++));
    for (uint64_t more = i + 20000; i < more; i++) ASSERT_TRUE(Append(w, i));
    w.Flush();
    EXPECT_LE(TotalBytes(), bound);
    EXPECT_EQ(FloodIndex(c.Record()), 48);

    // The removed segment's records, still mapped, then a jump to what is left.
    long long expect = 49;
    uint64_t jumpedFrom = 0, jumpedTo = 0;
    while (c.Next()) {
        long long got = FloodIndex(c.Record());
        if (got != expect && jumpedTo == 0) {
            jumpedFrom = static_cast<uint64_t>(expect);
            jumpedTo = static_cast<uint64_t>(got);
        } else {
            ASSERT_EQ(got, expect);
        }
        expect = got + 1;
    }
    EXPECT_EQ(expect, static_cast<long long>(i));
    EXPECT_GT(jumpedTo, jumpedFrom);
    HistoryCursor fresh;
    ASSERT_TRUE(fresh.Open(dir_, why));
    ASSERT_TRUE(fresh.SeekOldest());
    EXPECT_EQ(FloodIndex(fresh.Record()), static_cast<long long>(jumpedTo));
    EXPECT_FALSE(fresh.Prev());
}


// The smallest bound (256 KiB segments), a writer on it, and the flood's
// next index.
class BoundTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        OpenWriter(w_, 4ull << 20);
    }
    // Appends until the file at path is gone: the bound removed it.
    void AppendUntilRemoved(const std::string& path) {
        while (access(path.c_str(), F_OK) == 0) ASSERT_TRUE(Append(w_, i_++));
        w_.Flush();
    }
    // The oldest record kept, as a cursor opened now finds it.
    uint64_t OldestKept() {
        HistoryCursor fresh;
        std::string why;
        EXPECT_TRUE(fresh.Open(dir_, why) && fresh.SeekOldest());
        return fresh.Valid() ? fresh.Record().number : 0;
    }

    HistoryWriter w_;
    uint64_t i_ = 0;
};

// A cursor left on a segment the bound has since removed: a seek lists the
// segments again and lands on what is kept, not on the old mapping's
// records, and lets that mapping go (its disk space with it).
TEST_F(BoundTest, SeeksFromARemovedSegmentLandOnTheOldestKept) {
    for (; i_ < 100; i_++) ASSERT_TRUE(Append(w_, i_));
    w_.Flush();
    struct Case {
        const char* name;
        bool (*seek)(HistoryCursor&);
    };
    const Case cases[] = {
        {"SeekOldest", [](HistoryCursor& c) { return c.SeekOldest(); }},
        {"SeekNumber(1)", [](HistoryCursor& c) { return c.SeekNumber(1); }},
        {"SeekTime(0)", [](HistoryCursor& c) { return c.SeekTime(0); }},
    };
    std::string why;
    std::vector<HistoryCursor> cursors(std::size(cases));
    for (HistoryCursor& c : cursors) {
        ASSERT_TRUE(c.Open(dir_, why));
        ASSERT_TRUE(c.SeekNumber(50));
    }
    const std::string oldest = HistorySegmentPath(dir_, 1);
    AppendUntilRemoved(oldest);
    const uint64_t kept = OldestKept();
    ASSERT_GT(kept, 100u);

    for (size_t k = 0; k < std::size(cases); k++) {
        SCOPED_TRACE(cases[k].name);
        HistoryCursor& c = cursors[k];
        ASSERT_TRUE(cases[k].seek(c));
        EXPECT_EQ(c.Record().number, kept);
        EXPECT_FALSE(c.Prev());
        EXPECT_EQ(c.Record().number, kept);
        ASSERT_TRUE(c.SeekOldest());  // and again, from there
        EXPECT_EQ(c.Record().number, kept);
    }
    std::string maps = qelm_test::ReadFile("/proc/self/maps");
    EXPECT_EQ(maps.find(oldest), std::string::npos) << "the removed segment is still mapped";
}

// A reader a whole bound behind: every segment it had listed after its own
// is removed before it reaches them, and it goes on with the oldest kept.
TEST_F(BoundTest, AReaderABoundBehindGoesOnWithWhatIsKept) {
    while (HistoryListSegments(dir_).size() < 3) ASSERT_TRUE(Append(w_, i_++));
    w_.Flush();
    const std::string third = HistoryListSegments(dir_).back().path;
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(c.Open(dir_, why));
    ASSERT_TRUE(c.SeekNumber(50));
    AppendUntilRemoved(third);
    const uint64_t kept = OldestKept();

    long long last = FloodIndex(c.Record());
    uint64_t jumpedTo = 0;
    while (c.Next()) {
        long long got = FloodIndex(c.Record());
        if (got != last + 1) {
            ASSERT_EQ(jumpedTo, 0u) << "a second jump, to " << got;
            jumpedTo = c.Record().number;
        }
        last = got;
    }
    EXPECT_EQ(jumpedTo, kept);
    EXPECT_EQ(last, static_cast<long long>(i_) - 1);
}

} // namespace
