/*
 * Giving the terminal back on every way out: the normal close, exit(),
 * DosExit (through the kernel's exit hooks) and the fatal signals.  The
 * ncurses display records here what it took; whoever ends first restores,
 * exactly once.
 */
#pragma once

#include <termios.h>

namespace qelm::term {

// The terminal was taken: in_fd is where its mode lives, saved that mode
// before, out_fd where reset is written (the bytes that undo our modes, at
// most 255 are kept).  Installs the fatal
// signal handlers, the exit hook and the atexit handler the first time.
void RestoreArm(int in_fd, int out_fd, const termios& saved, const char* reset) noexcept;
// True for exactly one caller after RestoreArm: the normal close path, which
// then restores through ncurses itself.
bool RestoreClaim() noexcept;
// True between RestoreArm and the restore: the terminal is still ours.
bool RestoreArmed() noexcept;
// Output to the terminal and a restore from another thread exclude each
// other: the display holds this while it writes a frame, so the restore
// never lands in the middle of one and no frame follows it.
void RestoreLockOutput() noexcept;
void RestoreUnlockOutput() noexcept;
// For thread context (exit hooks, atexit, close from another thread): waits
// briefly for a frame in flight to finish, then restores.  A terminal that
// stopped reading cannot hold the process up: after a short wait it
// restores anyway.
void RestoreFromThread() noexcept;
// Async-signal-safe: if still armed, writes the reset bytes and puts the
// saved mode back with tcsetattr.  Safe from any thread.
void RestoreNow() noexcept;

} // namespace qelm::term
