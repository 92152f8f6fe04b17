/*
 * The waiting lines of notice.h: a fixed buffer, no allocation, guarded by
 * a spin flag that the signal path only tries, so that a fatal signal that
 * interrupts a Notice on the same thread skips rather than deadlocks.
 */
#include "platform/kernel/notice.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/doscalls.h"

namespace qelm::kernel {

namespace {

constexpr size_t kNoticeSize = 2048;

char g_lines[kNoticeSize];
size_t g_length = 0;                  // bytes waiting in g_lines
bool g_held = false;                  // the terminal is taken
std::atomic<bool> g_given{false};     // a line was said (or waits)
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

void WriteAll(const char* p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void Lock() noexcept {
    while (g_busy.test_and_set(std::memory_order_acquire)) {
    }
}

void Unlock() noexcept { g_busy.clear(std::memory_order_release); }

} // namespace

void NoticeHold() noexcept {
    Lock();
    g_held = true;
    Unlock();
}

void NoticeRelease() noexcept {
    // Another thread's Notice holds the flag only for a copy or a write: wait
    // for it.  A fatal signal that interrupted a Notice on this very thread
    // would wait for ever, so the wait is bounded.
    for (int tries = 0; g_busy.test_and_set(std::memory_order_acquire); ++tries) {
        if (tries == 2000) return;
        struct timespec pause = {0, 50000};  // 2000 x 50 us: 0.1 s
        nanosleep(&pause, nullptr);
    }
    g_held = false;
    WriteAll(g_lines, g_length);
    g_length = 0;
    Unlock();
}

void Notice(const char* line) noexcept {
    size_t n = strlen(line);
    bool newline = n == 0 || line[n - 1] != '\n';
    g_given = true;
    Lock();
    if (!g_held) {
        WriteAll(line, n);
        if (newline) WriteAll("\n", 1);
    } else {
        size_t room = kNoticeSize - g_length;
        size_t take = n + (newline ? 1 : 0) <= room ? n : (room > 1 ? room - 1 : 0);
        memcpy(g_lines + g_length, line, take);
        g_length += take;
        if (g_length < kNoticeSize && (newline || take < n)) g_lines[g_length++] = '\n';
    }
    Unlock();
}

bool NoticeGiven() noexcept { return g_given.load(); }

} // namespace qelm::kernel

extern "C" BOOL DosNoticeGiven(VOID) { return qelm::kernel::NoticeGiven() ? TRUE : FALSE; }

extern "C" VOID DosNotice(PCSZ pszLine) {
    if (pszLine) qelm::kernel::Notice(pszLine);
}
