// The spool against a kill -9 at every instant of its work.  The work runs
// in a child process that this one traces (ptrace): the child is killed
// just before its k-th change to a file of the test's directory, for every
// k, and also halfway into each write (a write cut short, as a kill in the
// middle of a long one leaves it).  What a kill leaves is then what the next
// start reads: the checks open the file as it is.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/net/spool.h"
#include "tests/common/sys_util.h"

using qelm::net::Spool;
using qelm::net::SpoolMark;

namespace {

#if defined(__x86_64__)

// One change the child made (or was about to).
struct Change {
    long call;
    unsigned long bytes; // of a write
};

bool IsChange(long call)
{
    return call == SYS_write || call == SYS_pwrite64 || call == SYS_writev || call == SYS_pwritev ||
           call == SYS_ftruncate || call == SYS_fallocate || call == SYS_rename || call == SYS_unlink;
}

bool IsWrite(long call)
{
    return call == SYS_write || call == SYS_pwrite64;
}

// The descriptor fd of process pid names a file below dir.
bool Below(pid_t pid, unsigned long long fd, const std::string& dir)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/%d/fd/%llu", (int)pid, fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::string(target).rfind(dir + "/", 0) == 0;
}

// The child could not be traced (ptrace forbidden here): the tests skip.
constexpr int kNoTrace = 77;
bool g_noTrace = false;

// Runs work in a traced child.  killAt 0: to its end; the changes it made
// go to *changes.  Otherwise the child is killed just before its killAt-th
// change, after `part` bytes of it when it is a write and part >= 0.
// False when the child did not end as planned.
bool RunKilled(const std::string& dir, const std::function<void()>& work, size_t killAt, long part,
               std::vector<Change>* changes = nullptr)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(kNoTrace);
        raise(SIGSTOP);
        work();
        _exit(0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
        if (WIFEXITED(st) && WEXITSTATUS(st) == kNoTrace)
            g_noTrace = true;
        return false;
    }
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    size_t seen = 0;
    bool inCall = false;
    int deliver = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, (void*)(long)deliver);
        deliver = 0;
        if (waitpid(pid, &st, 0) != pid)
            return false;
        if (WIFEXITED(st))
            return killAt == 0 && WEXITSTATUS(st) == 0;
        if (WIFSIGNALED(st))
            return false;
        if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(st);
            continue;
        }
        inCall = !inCall;
        if (!inCall)
            continue;
        user_regs_struct regs;
        ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        long call = (long)regs.orig_rax;
        if (!IsChange(call) || (call != SYS_rename && call != SYS_unlink && !Below(pid, regs.rdi, dir)))
            continue;
        if (changes != nullptr)
            changes->push_back({call, IsWrite(call) ? (unsigned long)regs.rdx : 0});
        if (++seen != killAt)
            continue;
        if (part >= 0 && IsWrite(call) && (unsigned long)part < regs.rdx) {
            regs.rdx = (unsigned long)part;
            ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
            ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
            waitpid(pid, &st, 0); // the write, cut short, is done
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return true;
    }
}

class SpoolCrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qelm_test::MakeTempDir("qelm-spool-crash");
        path = dir + "/s.spool";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // Everything the file holds, front first, as the next start reads it.
    std::vector<std::string> Reopened()
    {
        Spool s;
        std::string err;
        std::vector<std::string> out;
        if (!s.Open(path, kBound, err)) {
            ADD_FAILURE() << err;
            return out;
        }
        std::vector<uint32_t> sizes;
        SpoolMark mark;
        s.Peek(SIZE_MAX, SIZE_MAX, out, mark, sizes);
        return out;
    }
    // Runs work from the file `start`, killed at every change and inside
    // every write; check sees what each kill left.
    void AtEveryKill(const std::string& start, const std::function<void()>& work,
                     const std::function<void(const std::vector<std::string>&, const std::string&)>& check)
    {
        qelm_test::WriteFile(path, start);
        std::vector<Change> changes;
        bool ran = RunKilled(dir, work, 0, -1, &changes);
        if (g_noTrace)
            GTEST_SKIP() << "this machine does not let a process trace its child (ptrace)";
        ASSERT_TRUE(ran);
        check(Reopened(), "run to its end");
        ASSERT_FALSE(changes.empty());
        for (size_t k = 1; k <= changes.size(); k++) {
            std::vector<long> parts = {-1};
            if (IsWrite(changes[k - 1].call) && changes[k - 1].bytes > 1)
                parts = {-1, 1, (long)changes[k - 1].bytes / 2, (long)changes[k - 1].bytes - 1};
            for (long part : parts) {
                qelm_test::WriteFile(path, start);
                ASSERT_TRUE(RunKilled(dir, work, k, part)) << "kill " << k;
                check(Reopened(), "killed before change " + std::to_string(k) + " of " +
                                      std::to_string(changes.size()) + " after " + std::to_string(part) +
                                      " bytes of it");
            }
        }
    }
    static std::vector<std::string> Names(const char* prefix, int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i < to; i++)
            out.push_back(prefix + std::to_string(i) + std::string(40, '.'));
        return out;
    }
    static constexpr uint64_t kBound = 64 << 20;
    std::string dir, path;
};

// Messages older than the spool go in front of it: a kill at any moment
// leaves the spool as it was, or with all of them in front; never an older
// entry lost, none twice.
TEST_F(SpoolCrashTest, PrependLosesAtMostWhatItWrites)
{
    const std::vector<std::string> old = Names("old-", 0, 300);
    const std::vector<std::string> front = Names("front-", 0, 20);
    for (int sent : {0, 100}) { // the sender had taken none, or a third
        std::string err;
        {
            qelm_test::WriteFile(path, "");
            Spool s;
            ASSERT_TRUE(s.Open(path, kBound, err)) << err;
            s.AppendAll(old);
            std::vector<std::string> got;
            std::vector<uint32_t> sizes;
            SpoolMark mark;
            s.Peek((size_t)sent, SIZE_MAX, got, mark, sizes);
            s.Commit(mark, sizes, got.size());
        }
        const std::string start = qelm_test::ReadFile(path);
        std::vector<std::string> kept(old.begin() + sent, old.end());
        std::vector<std::string> all = front;
        all.insert(all.end(), kept.begin(), kept.end());
        AtEveryKill(
            start,
            [&] {
                Spool s;
                std::string e;
                if (s.Open(path, kBound, e))
                    s.Prepend(front);
            },
            [&](const std::vector<std::string>& got, const std::string& when) {
                EXPECT_TRUE(got == kept || got == all)
                    << "sent " << sent << ", " << when << ": " << got.size() << " entries, first "
                    << (got.empty() ? "-" : got.front());
            });
    }
}

// The sender's commits move the front, and once the dead front outgrows
// the live part the file is squeezed (or, emptied, cut back).  A kill at
// any moment of that leaves the entries not yet sent, and no sent one.
TEST_F(SpoolCrashTest, SqueezeNeverBringsSentEntriesBack)
{
    const std::vector<std::string> all = Names("entry-", 0, 30000); // ~1.5 MB, equal sizes
    std::string err;
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, kBound, err)) << err;
        s.AppendAll(all);
    }
    const std::string start = qelm_test::ReadFile(path);
    struct Case {
        size_t commit; // how many the sender has sent at the end
    };
    for (Case c : {Case{20000}, Case{30000}}) {
        std::vector<std::string> left(all.begin() + (ptrdiff_t)c.commit, all.end());
        AtEveryKill(
            start,
            [&] {
                Spool s;
                std::string e;
                if (!s.Open(path, kBound, e))
                    return;
                for (size_t done = 0; done < c.commit;) {
                    std::vector<std::string> got;
                    std::vector<uint32_t> sizes;
                    SpoolMark mark;
                    s.Peek(std::min<size_t>(c.commit - done, 5000), SIZE_MAX, got, mark, sizes);
                    s.Commit(mark, sizes, got.size());
                    done += got.size();
                }
            },
            [&](const std::vector<std::string>& got, const std::string& when) {
                // Some commits may not have landed: a tail of all, at least left.
                ASSERT_GE(got.size(), left.size()) << when;
                ASSERT_LE(got.size(), all.size()) << when;
                std::vector<std::string> tail(all.end() - (ptrdiff_t)got.size(), all.end());
                EXPECT_TRUE(got == tail) << "commit " << c.commit << ", " << when << ": " << got.size()
                                         << " entries, first " << (got.empty() ? "-" : got.front());
            });
    }
}

// Appends, whole blocks of them: a kill keeps every entry written before
// and, of the block being written, at most its first ones.
TEST_F(SpoolCrashTest, AppendLosesAtMostTheBlockInHand)
{
    const std::vector<std::string> before = Names("before-", 0, 50);
    const std::vector<std::string> block = Names("block-", 0, 50);
    std::string err;
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, kBound, err)) << err;
        s.AppendAll(before);
    }
    AtEveryKill(
        qelm_test::ReadFile(path),
        [&] {
            Spool s;
            std::string e;
            if (s.Open(path, kBound, e))
                s.AppendAll(block);
        },
        [&](const std::vector<std::string>& got, const std::string& when) {
            ASSERT_GE(got.size(), before.size()) << when;
            std::vector<std::string> want = before;
            want.insert(want.end(), block.begin(), block.begin() + (ptrdiff_t)(got.size() - before.size()));
            EXPECT_TRUE(got == want) << when << ": " << got.size() << " entries";
        });
}

// A file of the old layout is converted at the first open; a kill at any
// moment of that leaves it to be converted again, every entry kept.
TEST_F(SpoolCrashTest, ConversionOfTheOldLayoutLosesNothing)
{
    const std::vector<std::string> want = Names("old-", 0, 3000);
    std::string file = "QELMSPL1" + std::string(1, '\x10') + std::string(7, '\0');
    for (const std::string& m : want) {
        uint32_t n = (uint32_t)m.size();
        file.append((const char*)&n, 4);
        file += m;
    }
    AtEveryKill(
        file,
        [&] {
            Spool s;
            std::string e;
            s.Open(path, kBound, e);
        },
        [&](const std::vector<std::string>& got, const std::string& when) {
            EXPECT_TRUE(got == want) << when << ": " << got.size() << " entries";
        });
}

// Past 100 runs (as many exits with a backlog never sent) the entries are
// copied into one: a kill inside that copy loses none of them either.
TEST_F(SpoolCrashTest, ManyRunsCopiedIntoOneLoseNothing)
{
    std::vector<std::string> old = {"appended"};
    std::string err;
    {
        Spool s;
        ASSERT_TRUE(s.Open(path, kBound, err)) << err;
        s.Append("appended");
        for (int i = 0; i < 98; i++) { // 100 runs: these, the appended one and the open one
            s.Prepend({"p" + std::to_string(i)});
            old.insert(old.begin(), "p" + std::to_string(i));
        }
    }
    std::vector<std::string> all = old;
    all.insert(all.begin(), "last");
    AtEveryKill(
        qelm_test::ReadFile(path),
        [&] {
            Spool s;
            std::string e;
            if (s.Open(path, kBound, e))
                s.Prepend({"last"});
        },
        [&](const std::vector<std::string>& got, const std::string& when) {
            EXPECT_TRUE(got == old || got == all) << when << ": " << got.size() << " entries";
        });
}

#endif

} // namespace
