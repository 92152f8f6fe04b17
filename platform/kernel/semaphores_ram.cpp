/*
 * RAM semaphores: a ULONG in the caller's data, 0 when clear.  A request
 * sets the word from 0 to 1 with one compare-and-swap, or sleeps on the word
 * with a futex until it changes.  Clearing stores 0 and wakes every sleeper;
 * the sleepers race for the word again, so that a DosSemSet done by hand in
 * between (which a flag of "waiters present" would miss) never strands one.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/semaphores.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

long Futex(ULONG* word, int op, ULONG val, const timespec* ts) noexcept {
    return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, val, ts, nullptr, 0);
}

} // namespace

USHORT RamSemRequest(ULONG* word, LONG timeoutMs) noexcept {
    static_assert(std::atomic_ref<ULONG>::is_always_lock_free);
    std::atomic_ref<ULONG> w(*word);
    const bool forever = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        ULONG seen = 0;
        if (w.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return NO_ERROR;
        timespec ts{};
        const timespec* tsp = nullptr;
        if (!forever) {
            auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return ERROR_SEM_TIMEOUT;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tsp = &ts;
        }
        // Sleeps only while the word still holds what we saw.
        Futex(word, FUTEX_WAIT, seen, tsp);
    }
}

USHORT RamSemClear(ULONG* word) noexcept {
    std::atomic_ref<ULONG>(*word).store(0, std::memory_order_release);
    Futex(word, FUTEX_WAKE, INT_MAX, nullptr);
    return NO_ERROR;
}

USHORT RamSemSet(ULONG* word) noexcept {
    std::atomic_ref<ULONG>(*word).store(1, std::memory_order_relaxed);
    return NO_ERROR;
}

} // namespace qelm::kernel
