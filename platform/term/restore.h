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
// Async-signal-safe: if still armed, writes the reset bytes and puts the
// saved mode back with tcsetattr.  Safe from any thread.
void RestoreNow() noexcept;

} // namespace qelm::term
