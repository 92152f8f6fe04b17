/*
 * The terminal display on ncursesw.  ncurses does the output (its own diff
 * against what the screen shows); the input bytes are read from the tty and
 * decoded here (input_decoder.h), so that Esc-prefixed Alt keys and SGR mouse
 * reports work the same in every terminal.
 */
#pragma once

#include <memory>

#include "platform/term/display.h"

namespace qelm::term {

// Not yet open; stdin and stdout must be the terminal.
std::unique_ptr<Display> MakeNcursesDisplay() noexcept;

} // namespace qelm::term
