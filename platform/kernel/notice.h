/*
 * Lines for the user that must stay visible after the program ends.  While
 * the window system has the terminal (the alternate screen is up), a line
 * written to stderr would land on that screen and be wiped with it, so it
 * waits here until the terminal is handed back, on whatever way out.
 */
#pragma once

namespace qelm::kernel {

// The terminal was taken: lines wait from now on.
void NoticeHold() noexcept;
// The terminal was handed back: the waiting lines go to stderr now, once.
// Async-signal-safe (a fatal signal's restore calls it).
void NoticeRelease() noexcept;
// One line (its line feed included, or one is added): to stderr at once, or
// kept while the terminal is taken.  What does not fit (2 KiB in all) is
// cut.
void Notice(const char* line) noexcept;
// A line was said (or waits) in this process.
bool NoticeGiven() noexcept;

} // namespace qelm::kernel
