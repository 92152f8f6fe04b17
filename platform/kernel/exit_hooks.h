/*
 * Work that must happen however the process ends: the window layer restores
 * the terminal here.  DosExit(EXIT_PROCESS) runs the hooks, flushes stdio
 * and ends the process at once, without running static destructors while
 * other threads still run.
 */
#pragma once

namespace qelm::kernel {

// Hooks run in reverse order of registration, each at most once per process.
// Safe to call from any thread; a hook must be async-signal-safe when the
// window layer also calls RunExitHooks from a fatal-signal handler.
void AddExitHook(void (*hook)()) noexcept;
void RunExitHooks() noexcept;

} // namespace qelm::kernel
