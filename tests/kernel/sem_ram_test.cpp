/*
 * RAM semaphores: a ULONG of the caller's, 0 when clear.  Requests exclude
 * each other across threads, wait for a clear, and honour time-outs.
 */
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/doscalls.h"

namespace {

// Drives DosSemRequest, DosSemClear and DosSemSet on a local ULONG, first from one thread, then
// with a single waiter, then with four threads competing. A granted request leaves the word
// nonzero, and a further request times out even on the same thread until a clear.
TEST(RamSem, RequestSetsTheWordAndTimesOutWhileSet) {
    ULONG word = 0;
    EXPECT_EQ(DosSemRequest(&word, SEM_IMMEDIATE_RETURN), NO_ERROR);
    EXPECT_NE(word, 0u);
    EXPECT_EQ(DosSemRequest(&word, SEM_IMMEDIATE_RETURN), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemRequest(&word, 20), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(DosSemClear(&word), NO_ERROR);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(DosSemSet(&word), NO_ERROR);
    EXPECT_EQ(DosSemRequest(&word, SEM_IMMEDIATE_RETURN), ERROR_SEM_TIMEOUT);
}

TEST(RamSem, ClearWakesAWaiterOnAnotherThread) {
    // Starting at 1 makes the semaphore held without any request.
    ULONG word = 1;
    auto w = std::async(std::launch::async, [&] { return DosSemRequest(&word, SEM_INDEFINITE_WAIT); });
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    DosSemClear(&word);
    // The minute only bounds a failure; a woken waiter returns at once.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(w.get(), NO_ERROR);
    // Waking includes taking the semaphore, so the word is set again.
    EXPECT_NE(word, 0u);
}

TEST(RamSem, RequestsExcludeEachOther) {
    ULONG word = 0;
    long counter = 0;  // guarded by the semaphore alone: a sanitizer checks
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(DosSemRequest(&word, SEM_INDEFINITE_WAIT), NO_ERROR);
                ++counter;
                DosSemClear(&word);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads times 20,000 rounds; overlapping increments could lose some and fall short.
    EXPECT_EQ(counter, 80000);
}

} // namespace
