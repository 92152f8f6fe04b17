/*
 * Terminal restore for the ways out that do not pass through close().  Only
 * async-signal-safe calls (write, tcsetattr, sigaction, raise) happen after
 * arming, and the saved state is written before the state flag is set, so a
 * signal handler or another thread never sees half of it.
 */
#include "platform/term/restore.h"

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/kernel/exit_hooks.h"
#include "platform/kernel/notice.h"

namespace qelm::term {
namespace {

enum State { kIdle, kArmed, kDone };

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kNumFatal = sizeof kFatal / sizeof kFatal[0];

std::atomic<int> g_state{kIdle};
int g_in_fd = -1;
int g_out_fd = -1;
termios g_saved;
char g_reset[256];
size_t g_reset_len = 0;
struct sigaction g_old_fatal[kNumFatal];
std::atomic<bool> g_installed{false};
std::mutex g_output; // held while a frame is written

void OnFatal(int signo, siginfo_t* info, void*)
{
    RestoreNow();
    for (size_t i = 0; i < kNumFatal; ++i)
        if (kFatal[i] == signo)
            sigaction(signo, &g_old_fatal[i], nullptr);
    // A fault raised by the processor happens again on return and reaches
    // the previous handler (or the default action); one sent by kill or
    // abort must be raised again.  It stays blocked until we return.
    if (info == nullptr || info->si_code <= 0 || signo == SIGABRT)
        raise(signo);
}

void RestoreHook() { RestoreFromThread(); }

void InstallOnce() noexcept
{
    if (g_installed.exchange(true))
        return;
    struct sigaction sa = {};
    sa.sa_sigaction = OnFatal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    for (size_t i = 0; i < kNumFatal; ++i)
        sigaction(kFatal[i], &sa, &g_old_fatal[i]);
    qelm::kernel::AddExitHook(RestoreHook);
    atexit(RestoreHook);
}

} // namespace

void RestoreArm(int in_fd, int out_fd, const termios& saved, const char* reset) noexcept
{
    g_in_fd = in_fd;
    g_out_fd = out_fd;
    g_saved = saved;
    g_reset_len = strnlen(reset, sizeof g_reset - 1);
    memcpy(g_reset, reset, g_reset_len);
    g_state.store(kArmed, std::memory_order_release);
    qelm::kernel::NoticeHold();
    InstallOnce();
}

bool RestoreClaim() noexcept
{
    int expect = kArmed;
    return g_state.compare_exchange_strong(expect, kDone, std::memory_order_acq_rel);
}

void RestoreLockOutput() noexcept { g_output.lock(); }
void RestoreUnlockOutput() noexcept { g_output.unlock(); }

void RestoreFromThread() noexcept
{
    // try_lock in steps rather than a timed lock: the sanitizers do not all
    // follow a timed lock, and a frame takes a few milliseconds at most.
    bool held = g_output.try_lock();
    for (int i = 0; i < 250 && !held; ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
        held = g_output.try_lock();
    }
    RestoreNow();
    if (held)
        g_output.unlock();
}

bool RestoreArmed() noexcept { return g_state.load(std::memory_order_acquire) == kArmed; }

void RestoreNow() noexcept
{
    if (!RestoreClaim())
        return;
    size_t off = 0;
    while (off < g_reset_len) {
        ssize_t n = write(g_out_fd, g_reset + off, g_reset_len - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    tcsetattr(g_in_fd, TCSANOW, &g_saved);
    qelm::kernel::NoticeRelease();
}

} // namespace qelm::term
