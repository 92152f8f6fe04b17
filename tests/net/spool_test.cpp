// The spool file: order kept across reopen, a torn tail cut off, the bound
// dropping the oldest, commits that the bound or a squeeze overtook.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/net/spool.h"
#include "tests/common/sys_util.h"

using qelm::net::Spool;
using qelm::net::SpoolMark;

namespace {

constexpr uint64_t kFrame = 12; // what an entry takes beside its message (spool.h)

class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qelm-spool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/s.spool";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // Everything in the spool, front first, without removing it.
    static std::vector<std::string> All(Spool& s)
    {
        std::vector<std::string> out;
        std::vector<uint32_t> sizes;
        SpoolMark mark;
        s.Peek(SIZE_MAX, SIZE_MAX, out, mark, sizes);
        return out;
    }
    static off_t FileSize(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string dir, path;
};

TEST_F(SpoolTest, OrderAndFrontKeptAcrossReopen)
{
    std::string err;
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(s.Append("m" + std::to_string(i)), 0u);
        std::vector<std::string> got;
        std::vector<uint32_t> sizes;
        SpoolMark mark;
        s.Peek(2, SIZE_MAX, got, mark, sizes);
        EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1"}));
        s.Commit(mark, sizes, 2);
        EXPECT_EQ(s.Count(), 3u);
    }
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    EXPECT_EQ(s.Count(), 3u);
    EXPECT_EQ(All(s), (std::vector<std::string>{"m2", "m3", "m4"}));
    s.Append("m5");
    EXPECT_EQ(All(s), (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
}

// Peeks under each limit over entries of every size, some far longer than
// what one read takes and some that straddle the reads' edges: each comes
// out whole, in order, and the commits walk the file to its end.
TEST_F(SpoolTest, PeeksGiveWholeEntriesInOrderWhateverTheirSizes)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 16 << 20, err)) << err;
    std::vector<std::string> want;
    const size_t lengths[] = {0, 1, 100, 3000, 65530, 65536, 70000, 200000, 7, 40000, 40000, 40000, 1};
    for (int round = 0; round < 3; round++)
        for (size_t n : lengths) {
            std::string m(n, '\0');
            for (size_t i = 0; i < n; i++)
                m[i] = (char)('a' + (want.size() + i) % 26);
            want.push_back(m);
            ASSERT_EQ(s.Append(m), 0u);
        }
    struct Limit {
        size_t max, maxBytes;
    };
    for (Limit lim : {Limit{SIZE_MAX, SIZE_MAX}, Limit{1, SIZE_MAX}, Limit{5, SIZE_MAX}, Limit{256, 65536},
                      Limit{256, 1}, Limit{3, 100000}}) {
        s.Close();
        Spool r;
        ASSERT_TRUE(r.Open(path, 16 << 20, err)) << err;
        std::vector<std::string> got;
        while (r.Count() > 0) {
            std::vector<std::string> part;
            std::vector<uint32_t> sizes;
            SpoolMark mark;
            r.Peek(lim.max, lim.maxBytes, part, mark, sizes);
            ASSERT_FALSE(part.empty()) << "limit " << lim.max << "/" << lim.maxBytes;
            EXPECT_LE(part.size(), lim.max);
            ASSERT_EQ(sizes.size(), part.size());
            for (size_t i = 0; i < part.size(); i++)
                EXPECT_EQ(sizes[i], part[i].size());
            got.insert(got.end(), part.begin(), part.end());
            r.Commit(mark, sizes, part.size());
        }
        EXPECT_TRUE(got == want) << "limit " << lim.max << "/" << lim.maxBytes << ": " << got.size() << " of "
                                 << want.size();
        r.Close();
        // The commits emptied the file: the next limit reads it filled anew.
        ASSERT_TRUE(s.Open(path, 16 << 20, err)) << err;
        for (const std::string& m : want)
            ASSERT_EQ(s.Append(m), 0u);
    }
}

TEST_F(SpoolTest, SecondOpenerRefused)
{
    std::string err;
    Spool a, b;
    ASSERT_TRUE(a.Open(path, 1 << 20, err)) << err;
    bool busy = false;
    EXPECT_FALSE(b.Open(path, 1 << 20, err, &busy));
    EXPECT_TRUE(busy);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

TEST_F(SpoolTest, TornLastEntryCutOff)
{
    std::string err;
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        s.Append("whole");
        s.Append("torn entry");
    }
    ASSERT_EQ(truncate(path.c_str(), FileSize(path) - 3), 0);
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    EXPECT_EQ(All(s), (std::vector<std::string>{"whole"}));
    s.Append("next");
    EXPECT_EQ(All(s), (std::vector<std::string>{"whole", "next"}));
}

TEST_F(SpoolTest, ForeignFileStartsEmpty)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a spool file at all", 23), 23);
    close(fd);
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    EXPECT_EQ(s.Count(), 0u);
}

TEST_F(SpoolTest, BoundDropsTheOldest)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 4 * (kFrame + 6) + 3, err)) << err; // four entries of 6 bytes fit
    uint64_t dropped = 0;
    for (int i = 0; i < 10; i++)
        dropped += s.Append("msg-" + std::to_string(i) + "!");
    EXPECT_EQ(dropped, 6u);
    EXPECT_EQ(All(s), (std::vector<std::string>{"msg-6!", "msg-7!", "msg-8!", "msg-9!"}));
    // Larger than the whole bound: dropped itself, nothing else goes.
    EXPECT_EQ(s.Append(std::string(100, 'x')), 1u);
    EXPECT_EQ(s.Count(), 4u);
}

TEST_F(SpoolTest, AppendAllDropsLikeAppend)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 4 * (kFrame + 6) + 3, err)) << err; // four entries of 6 bytes fit
    s.Append("old-0!");
    s.Append("old-1!");
    std::vector<std::string> block;
    for (int i = 0; i < 5; i++)
        block.push_back("new-" + std::to_string(i) + "!");
    block.push_back(std::string(100, 'x')); // larger than the bound
    EXPECT_EQ(s.AppendAll(block), 4u);      // both old ones, new-0, the large one
    EXPECT_EQ(All(s), (std::vector<std::string>{"new-1!", "new-2!", "new-3!", "new-4!"}));
    Spool again;
    s.Close();
    ASSERT_TRUE(again.Open(path, 4 * (kFrame + 6) + 3, err)) << err;
    EXPECT_EQ(All(again), (std::vector<std::string>{"new-1!", "new-2!", "new-3!", "new-4!"}));
}

TEST_F(SpoolTest, CommitSkipsWhatTheBoundDroppedMeanwhile)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 3 * (kFrame + 6), err)) << err; // three entries of 6 bytes
    s.Append("aaaaaa");
    s.Append("bbbbbb");
    s.Append("cccccc");
    std::vector<std::string> got;
    std::vector<uint32_t> sizes;
    SpoolMark mark;
    s.Peek(3, SIZE_MAX, got, mark, sizes);
    ASSERT_EQ(got.size(), 3u);
    // While the batch is out, the bound drops "aaaaaa".
    EXPECT_EQ(s.Append("dddddd"), 1u);
    s.Commit(mark, sizes, 2); // "aaaaaa" and "bbbbbb" were sent
    EXPECT_EQ(All(s), (std::vector<std::string>{"cccccc", "dddddd"}));
}

TEST_F(SpoolTest, SqueezeKeepsTheFileSmallAndStalesOldMarks)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 4 << 20, err)) << err;
    const std::string big(64 * 1024, 'b');
    for (int i = 0; i < 40; i++)
        s.Append(big + std::to_string(i));
    std::vector<std::string> got;
    std::vector<uint32_t> sizes;
    SpoolMark stale;
    s.Peek(1, SIZE_MAX, got, stale, sizes);
    // Remove 30 of 40: the dead front outgrows the live part and is squeezed.
    for (int i = 0; i < 30; i++) {
        SpoolMark m;
        s.Peek(1, SIZE_MAX, got, m, sizes);
        s.Commit(m, sizes, 1);
    }
    // The file shrank: at most twice the live part, or the 1 MiB below
    // which nothing is squeezed.
    const off_t entry = kFrame + 64 * 1024 + 2;
    EXPECT_LT(FileSize(path), 40 * entry);
    EXPECT_LE(FileSize(path), 4096 + 2 * 10 * entry + (1 << 20));
    std::vector<uint32_t> first = {(uint32_t)(big.size() + 1)};
    s.Commit(stale, first, 1); // a mark from before the squeeze removes nothing
    std::vector<std::string> rest = All(s);
    ASSERT_EQ(rest.size(), 10u);
    EXPECT_EQ(rest.front(), big + "30");
    EXPECT_EQ(rest.back(), big + "39");
}

TEST_F(SpoolTest, PrependGoesInFront)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    s.Append("c");
    s.Append("d");
    EXPECT_EQ(s.Prepend({"a", "b"}), 0u);
    EXPECT_EQ(All(s), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(SpoolTest, StateDirectoryFromTheEnvironment)
{
    std::string got, err;
    qelm_test::ScopedEnv stateHome("XDG_STATE_HOME", (dir + "/state").c_str());
    ASSERT_TRUE(Spool::StateDir(got, err)) << err;
    EXPECT_EQ(got, dir + "/state/qelm");
    struct stat st;
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    rmdir(got.c_str());
    rmdir((dir + "/state").c_str());
}

} // namespace

namespace {

// A spool file of n entries "e0".."e(n-1)", closed; the offset of each
// entry in *at.
void Fill(const std::string& path, int n, std::vector<off_t>* at = nullptr)
{
    std::string err;
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    for (int i = 0; i < n; i++)
        s.Append("e" + std::to_string(i));
    s.Close();
    if (at == nullptr)
        return;
    // Entries follow the 4 KiB header page back to back.
    off_t pos = 4096;
    for (int i = 0; i < n; i++) {
        at->push_back(pos);
        pos += (off_t)(kFrame + 1 + std::to_string(i).size());
    }
}

void Poke(const std::string& path, off_t at, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), (ssize_t)bytes.size());
    close(fd);
}

std::vector<std::string> Names(int from, int to, int skip = -1)
{
    std::vector<std::string> out;
    for (int i = from; i < to; i++)
        if (i != skip)
            out.push_back("e" + std::to_string(i));
    return out;
}

} // namespace

// Damage in the middle: the entry that does not check is stepped over and
// counted, the ones after it are kept; Inspect reads it the same way, and
// the damage is found again only as long as it is still in the file.
TEST_F(SpoolTest, DamagedEntriesAreSteppedOverAndCounted)
{
    struct Case {
        const char* what;
        int entry;          // which entry is hit
        off_t offset;       // where in it
        std::string bytes;  // what is written there
    };
    const Case cases[] = {
        {"a length far too long", 10, 4, std::string("\xff\xff\xff\x7f", 4)},
        {"a length one too short", 10, 4, std::string("\x02", 1)},
        {"a length one too long", 10, 4, std::string("\x04", 1)},
        {"a flipped message byte", 10, 12, "X"},
        {"a broken mark", 10, 0, "?"},
        {"the first entry's check", 0, 8, "\x01"},
        {"the last entry's message", 999, 13, "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        std::vector<off_t> at;
        Fill(path, 1000, &at);
        Poke(path, at[(size_t)c.entry] + c.offset, c.bytes);
        uint64_t entries = 0;
        qelm::net::SpoolLoss seen;
        ASSERT_TRUE(Spool::Inspect(path, entries, &seen));
        EXPECT_EQ(entries, 999u);
        std::string err;
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        EXPECT_EQ(s.Count(), 999u);
        EXPECT_EQ(s.Lost().entries, 1u);
        EXPECT_EQ(s.Lost().bytes, kFrame + 1 + std::to_string(c.entry).size());
        EXPECT_EQ(seen.bytes, s.Lost().bytes);
        EXPECT_TRUE(All(s) == Names(0, 1000, c.entry));
        // Sent past the damage and reopened: nothing lost any more.
        std::vector<std::string> got;
        std::vector<uint32_t> sizes;
        SpoolMark mark;
        s.Peek((size_t)c.entry + 1, SIZE_MAX, got, mark, sizes);
        s.Commit(mark, sizes, got.size());
        s.Close();
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        EXPECT_EQ(s.Lost().entries, 0u);
        EXPECT_TRUE(All(s) == Names(c.entry + 2, 1000)) << All(s).size();
    }
}

// The header's two slots: one spoiled, the other holds; both spoiled (or a
// file whose mark is wrong), every entry is still found by its own mark,
// where the old layout dropped the whole file.
TEST_F(SpoolTest, SpoiledHeaderLosesNoEntry)
{
    for (int spoiled : {1, 2}) {
        SCOPED_TRACE(spoiled);
        unlink(path.c_str());
        Fill(path, 100);
        Poke(path, 0, "X");
        if (spoiled == 2)
            Poke(path, 2048, "X");
        std::string err;
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        EXPECT_TRUE(All(s) == Names(0, 100));
        EXPECT_EQ(s.Lost().entries, 0u);
        EXPECT_EQ(s.Lost().bytes, spoiled == 2 ? 4096u : 0u) << "the header's page, when no slot holds";
    }
}

// A file of the layout before this one: 16 bytes ("QELMSPL1" and the
// offset of the oldest live entry), then entries of a 4-byte length and
// the message.  Its live entries are kept, in order, and the file is
// converted; a torn last entry is cut off as before.
TEST_F(SpoolTest, OldLayoutIsConvertedWithItsEntries)
{
    for (int count : {3, 2000}) { // ending inside the new header's page, and past it
        SCOPED_TRACE(count);
        std::string file = "QELMSPL1" + std::string(8, '\0');
        uint64_t head = 0;
        for (int i = 0; i < count + 2; i++) {
            if (i == 2)
                head = file.size(); // the first two were sent
            std::string m = "old-" + std::to_string(i);
            uint32_t n = (uint32_t)m.size();
            file.append((const char*)&n, 4); // little-endian on this machine
            file += m;
        }
        for (int i = 0; i < 8; i++)
            file[8 + i] = (char)(head >> (8 * i));
        file += std::string("\x30\0\0\0torn", 8);
        qelm_test::WriteFile(path, file);
        uint64_t entries = 0;
        ASSERT_TRUE(Spool::Inspect(path, entries));
        EXPECT_EQ(entries, (uint64_t)count);
        std::vector<std::string> want;
        for (int i = 2; i < count + 2; i++)
            want.push_back("old-" + std::to_string(i));
        std::string err;
        {
            Spool s;
            ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
            EXPECT_TRUE(All(s) == want) << All(s).size();
            s.Append("new");
        }
        want.push_back("new");
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        EXPECT_TRUE(All(s) == want) << All(s).size();
        EXPECT_EQ(qelm_test::ReadFile(path).compare(2048, 8, "QELMSPL2"), 0);
    }
}

// A disk that fills in the middle of a write: what the spool held stays,
// of the new entries those written whole stay too, and only the rest are
// counted dropped; the next start finds exactly that (no entry counted
// dropped comes back).  With the bound full, the oldest go only for what
// was stored.
TEST_F(SpoolTest, FullDiskDropsTheNewestItCouldNotStore)
{
    struct Case {
        const char* what;
        uint64_t bound;
        size_t oldKept; // of the 10 old entries
    };
    const uint64_t entry = kFrame + 6;
    for (Case c : {Case{"room in the bound", 1 << 20, 10}, Case{"the bound full", 10 * entry, 8}}) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        std::string err;
        std::vector<std::string> old, block;
        for (int i = 0; i < 10; i++)
            old.push_back("old-" + std::to_string(i) + "!");
        for (int i = 0; i < 5; i++)
            block.push_back("new-" + std::to_string(i) + "!");
        Spool s;
        ASSERT_TRUE(s.Open(path, c.bound, err)) << err;
        ASSERT_EQ(s.AppendAll(old), 0u);
        uint64_t dropped;
        {
            // Room for two and a half of the new entries.
            qelm_test::FileSizeLimit full((rlim_t)FileSize(path) + 2 * entry + entry / 2);
            dropped = s.AppendAll(block);
        }
        std::vector<std::string> want(old.begin() + (ptrdiff_t)(10 - c.oldKept), old.end());
        want.push_back(block[0]);
        want.push_back(block[1]);
        EXPECT_EQ(dropped, 3 + (10 - c.oldKept));
        EXPECT_EQ(s.Count(), want.size());
        EXPECT_TRUE(All(s) == want);
        s.Close();
        ASSERT_TRUE(s.Open(path, c.bound, err)) << err;
        EXPECT_TRUE(All(s) == want) << All(s).size() << " entries at the next start";
        EXPECT_EQ(s.Lost().entries, 0u);
    }
}

// Each exit with the receiver away puts its batch in front; many such
// (more runs than the header holds) keep their order, across a restart.
TEST_F(SpoolTest, ManyPrependsKeepTheirOrder)
{
    std::string err;
    std::vector<std::string> want = {"appended"};
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
        s.Append("appended");
        for (int i = 0; i < 300; i++) {
            ASSERT_EQ(s.Prepend({"p" + std::to_string(i)}), 0u);
            want.insert(want.begin(), "p" + std::to_string(i));
            if (i % 50 == 0) {
                ASSERT_TRUE(All(s) == want) << i;
            }
        }
        s.Append("last");
        want.push_back("last");
        EXPECT_TRUE(All(s) == want);
    }
    Spool s;
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    EXPECT_TRUE(All(s) == want) << All(s).size();
    EXPECT_EQ(s.Lost().entries, 0u);
}

// The spools' directory and files are private: a directory others could
// use is refused in one line, and a spool file is only ever this user's
// regular file, 0600, never reached through a link nor waited on.
TEST_F(SpoolTest, PrivateDirectoryAndFile)
{
    const std::string state = dir + "/state";
    qelm_test::ScopedEnv stateHome("XDG_STATE_HOME", state.c_str());
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((state + "/qelm").c_str(), 0777), 0);
    ASSERT_EQ(chmod((state + "/qelm").c_str(), 0777), 0);
    std::string got, err;
    EXPECT_FALSE(Spool::StateDir(got, err));
    EXPECT_EQ(err, "qelm: state directory " + state + "/qelm is writable by group or others; refusing it");
    rmdir((state + "/qelm").c_str());
    rmdir(state.c_str());

    Spool s;
    qelm_test::WriteFile(path, "");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(s.Open(path, 1 << 20, err)) << err;
    s.Close();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(s.Open(path, 1 << 20, err));
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}
