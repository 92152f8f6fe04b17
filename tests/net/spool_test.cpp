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
