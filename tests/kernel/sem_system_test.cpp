/*
 * System semaphores: the name is exclusive across processes and within this
 * one, a holder that dies frees it, closing frees it, and requests honour
 * their time-outs.
 */
#include <csignal>
#include <cstdio>
#include <future>
#include <sys/wait.h>

#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

// Sets this process against a forked helper, and against itself, over one semaphore name. A Holder
// starts the helper and waits for its one-line answer, so by the time a test goes on, the helper
// has either taken the name or been turned away. Killing the Holder frees the name again. The
// runtime directory comes from the fixture and reaches the helper through the inherited
// environment.
constexpr const char* kSem = "\\SEM\\QELM\\TEST\\HOLD";

// The helper process, started with this test's runtime directory.
struct Holder {
    explicit Holder(const char* name) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(QELM_HELPER_DIR "/sem_holder_helper", "sem_holder_helper", name, (char*)nullptr);
            _exit(127);
        }
        // While the parent kept this write end open, fgets would never see end of file from a
        // helper that died silently.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[64] = "";
        // No answer, as when execl fails, leaves said empty, which matches neither expected reply.
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        said = line;
        fclose(f);
    }
    ~Holder() { kill(); }
    void kill() {
        // The destructor runs after an explicit kill too, and signalling pid -1 would hit every
        // process this user may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        // Waiting reaps the child and makes sure it is gone before the caller tries the name
        // again.
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t pid = -1;
    std::string said;
};

using SysSemTest = RuntimeDirTest;

TEST_F(SysSemTest, AnotherProcessHoldsTheNameUntilItDies) {
    Holder first(kSem);
    ASSERT_EQ(first.said, "held\n");
    HSYSSEM s = nullptr;
    EXPECT_EQ(DosCreateSem(CSEM_PUBLIC, &s, kSem), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DosCreateSem(CSEM_PUBLIC, &s, "\\sem\\qelm\\test\\hold"), ERROR_ALREADY_EXISTS) << "case-blind";
    first.kill();  // no chance to clean up: the lock dies with it
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &s, kSem), NO_ERROR);
    // And now this process holds it against the next one.
    Holder second(kSem);
    // The helper prints its own DosCreateSem result; 183 is ERROR_ALREADY_EXISTS.
    EXPECT_EQ(second.said, "busy 183\n");
    EXPECT_EQ(DosCloseSem(s), NO_ERROR);
}

TEST_F(SysSemTest, SameProcessCannotCreateTwiceButCanAfterClosing) {
    HSYSSEM a = nullptr, b = nullptr;
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &a, kSem), NO_ERROR);
    EXPECT_EQ(DosCreateSem(CSEM_PUBLIC, &b, kSem), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(DosCloseSem(a), NO_ERROR);
    EXPECT_EQ(DosCloseSem(a), ERROR_INVALID_HANDLE);
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &b, kSem), NO_ERROR);
    Holder other(kSem);
    EXPECT_EQ(other.said, "busy 183\n");
    EXPECT_EQ(DosCloseSem(b), NO_ERROR);
    Holder after(kSem);
    EXPECT_EQ(after.said, "held\n");
}

TEST_F(SysSemTest, RequestWaitsForClearAndHonoursTimeouts) {
    HSYSSEM s = nullptr;
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &s, kSem), NO_ERROR);
    EXPECT_EQ(DosSemRequest(s, SEM_IMMEDIATE_RETURN), NO_ERROR);  // made clear
    EXPECT_EQ(DosSemRequest(s, SEM_IMMEDIATE_RETURN), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemRequest(s, 20), ERROR_SEM_TIMEOUT);
    auto w = std::async(std::launch::async, [&] { return DosSemRequest(s, SEM_INDEFINITE_WAIT); });
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    EXPECT_EQ(DosSemClear(s), NO_ERROR);
    EXPECT_EQ(w.get(), NO_ERROR);
    // The request was granted on the other thread, yet this one may clear it.
    EXPECT_EQ(DosSemClear(s), NO_ERROR);
    EXPECT_EQ(DosSemSet(s), NO_ERROR);
    EXPECT_EQ(DosSemRequest(s, SEM_IMMEDIATE_RETURN), ERROR_SEM_TIMEOUT);
    DosCloseSem(s);
}

// The last name lacks its leading backslash, which RuntimePath would accept but DosCreateSem does
// not.
TEST_F(SysSemTest, BadNamesAreRefused) {
    HSYSSEM s = nullptr;
    for (const char* name : {"", "\\PIPE\\X", "\\SEM\\", "\\SEM\\..\\X", "SEM\\X"})
        EXPECT_NE(DosCreateSem(CSEM_PUBLIC, &s, name), NO_ERROR) << name;
}

} // namespace
