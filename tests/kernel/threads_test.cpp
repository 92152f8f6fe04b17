/*
 * Threads, their ids and process exit, with real threads and, for the exit
 * of the whole process, a real second process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/doscalls.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A latch with a deadline, so a broken thread fails the test instead of
// hanging it.
class Latch {
public:
    void countDown() {
        std::lock_guard<std::mutex> g(m_);
        ++count_;
        cv_.notify_all();
    }
    bool waitFor(int n, std::chrono::seconds limit = 10s) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return count_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

TID MyTid() {
    SEL g, l;
    EXPECT_EQ(DosGetInfoSeg(&g, &l), NO_ERROR);
    PLINFOSEG info = MAKEPLINFOSEG(l);
    return info ? info->tidCurrent : 0;
}

// ---- Ids -----------------------------------------------------------------

// The thread functions take no argument, so each test hands its threads a
// fresh state through a global.  States are kept, never freed: a detached
// thread may still be on its way out when the test ends.
template <class T>
T* Fresh() {
    static std::vector<T*>* kept = new std::vector<T*>;
    kept->push_back(new T);
    return kept->back();
}

struct Seen {
    std::mutex m;
    std::vector<TID> tids;
    Latch recorded;
    Latch release;
};
Seen* g_seen;

void RecordTidAndWait() {
    {
        std::lock_guard<std::mutex> g(g_seen->m);
        g_seen->tids.push_back(MyTid());
    }
    g_seen->recorded.countDown();
    g_seen->release.waitFor(1);
}

TEST(Threads, LiveThreadsHaveDistinctIdsMatchingWhatCreateReported) {
    constexpr int kThreads = 8;
    g_seen = Fresh<Seen>();
    TID mine = MyTid();
    EXPECT_NE(mine, 0);
    EXPECT_EQ(MyTid(), mine);  // stable on one thread

    std::set<TID> reported;
    for (int i = 0; i < kThreads; ++i) {
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(RecordTidAndWait, &tid, nullptr), NO_ERROR);
        reported.insert(tid);
    }
    ASSERT_TRUE(g_seen->recorded.waitFor(kThreads));
    g_seen->release.countDown();

    std::lock_guard<std::mutex> g(g_seen->m);
    std::set<TID> seen(g_seen->tids.begin(), g_seen->tids.end());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(seen, reported);
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(mine), 0u);
}

TEST(Threads, InfoSegmentsCarryProcessIdAndClock) {
    SEL g = 0, l = 0;
    ASSERT_EQ(DosGetInfoSeg(&g, &l), NO_ERROR);
    PLINFOSEG local = MAKEPLINFOSEG(l);
    PGINFOSEG global = MAKEPGINFOSEG(g);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(local->pidCurrent, static_cast<PID>(getpid() & 0xFFFF));
    EXPECT_LE(std::abs(static_cast<long>(global->time) - static_cast<long>(time(nullptr))), 2);
    ULONG before = global->msecs;
    EXPECT_GE(MAKEPGINFOSEG(g)->msecs, before);
    EXPECT_EQ(MAKEPLINFOSEG(g), nullptr);  // selectors are not interchangeable
}

// ---- Stack and thread exit ---------------------------------------------

struct StackReport {
    std::atomic<size_t> size{0};
    Latch done;
};
StackReport* g_stack;

void ReportStack() {
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    // Use a good part of it, as the C library's formatting can.
    volatile char scratch[128 * 1024];
    for (size_t i = 0; i < sizeof scratch; i += 4096) scratch[i] = 1;
    g_stack->size = size;
    g_stack->done.countDown();
}

TEST(Threads, ThreadRunsOnAStackOfAtLeast256KiB) {
    static BYTE tiny[8192];
    g_stack = Fresh<StackReport>();
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(ReportStack, &tid, tiny + sizeof tiny), NO_ERROR);
    ASSERT_TRUE(g_stack->done.waitFor(1));
    EXPECT_GE(g_stack->size.load(), 256u * 1024);
}

struct ExitReport {
    Latch reachedExit, threadEnded;
    std::atomic<bool> pastExit{false};
};
ExitReport* g_exit;

// Destroyed when its thread ends, however it ends.
struct EndSignal {
    ExitReport* report = g_exit;
    ~EndSignal() { report->threadEnded.countDown(); }
};
thread_local EndSignal t_endSignal;

void ExitMidway() {
    (void)&t_endSignal;  // constructed on this thread
    g_exit->reachedExit.countDown();
    DosExit(EXIT_THREAD, 0);
    g_exit->pastExit = true;
}

TEST(Threads, ExitThreadEndsOnlyTheCallingThread) {
    g_exit = Fresh<ExitReport>();
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(ExitMidway, &tid, nullptr), NO_ERROR);
    ASSERT_TRUE(g_exit->reachedExit.waitFor(1));
    ASSERT_TRUE(g_exit->threadEnded.waitFor(1));
    EXPECT_FALSE(g_exit->pastExit.load());
    // This process and this thread go on.
    EXPECT_NE(MyTid(), 0);
}

TEST(Threads, CreateWithoutFunctionIsRefused) {
    TID tid = 5;
    EXPECT_EQ(DosCreateThread(nullptr, &tid, nullptr), ERROR_INVALID_PARAMETER);
}

// ---- Process exit --------------------------------------------------------

struct HelperRun {
    int status = -1;
    std::string out;
};

HelperRun RunHelper(const char* arg) {
    HelperRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string path = std::string(QELM_HELPER_DIR) + "/threads_exit_helper";
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return r;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

TEST(Threads, ExitProcessFromAnyThreadEndsAllWithCodeAndHooksOnce) {
    for (const char* mode : {"once", "twice"}) {
        SCOPED_TRACE(mode);
        HelperRun r = RunHelper(mode);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 7);
        // First thread is 1; hooks run last-registered first, and once.
        EXPECT_EQ(r.out, "tid=1;second;first;unflushed;");
    }
}

} // namespace
