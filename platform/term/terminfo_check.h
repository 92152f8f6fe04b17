/*
 * Whether $TERM names a terminal the ncurses display can draw on, asked of
 * the terminal database before the display takes the terminal.
 */
#pragma once

#include <stddef.h>

namespace qelm::term {

// True when $TERM is set, known to the terminal database and able to
// address the cursor.  When not, the one-line reason, naming what is
// missing, goes to why (at most why_len bytes).
bool TerminalUsable(char* why, size_t why_len) noexcept;

} // namespace qelm::term
