/*
 * Exit hooks: a fixed array of function pointers, so that registering and
 * running need no lock and no allocation and RunExitHooks may be called from
 * a fatal-signal handler.  Each slot is taken by an atomic exchange when it
 * runs, which makes every hook run at most once even when two threads (or a
 * thread and a signal handler) end the process at the same moment.
 */
#include "platform/kernel/exit_hooks.h"

#include <atomic>
#include <unistd.h>

namespace qelm::kernel {

namespace {

constexpr int kMaxHooks = 16;

std::atomic<void (*)()> g_hooks[kMaxHooks];
std::atomic<int> g_hookCount{0};  // slots claimed so far (may pass kMaxHooks)

} // namespace

void AddExitHook(void (*hook)()) noexcept {
    if (!hook) return;
    int i = g_hookCount.fetch_add(1);
    if (i >= kMaxHooks) {
        static const char msg[] = "qelm: too many exit hooks; one is ignored\n";
        ssize_t r = write(2, msg, sizeof msg - 1);
        (void)r;
        return;
    }
    g_hooks[i].store(hook);
}

void RunExitHooks() noexcept {
    int n = g_hookCount.load();
    if (n > kMaxHooks) n = kMaxHooks;
    for (int i = n - 1; i >= 0; --i) {
        void (*hook)() = g_hooks[i].exchange(nullptr);
        if (hook) hook();
    }
}

} // namespace qelm::kernel
