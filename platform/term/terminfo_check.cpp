/*
 * The terminal database's word on $TERM.  Without cursor addressing nothing
 * can be drawn where it belongs (TERM=dumb and the like); ncurses would
 * start anyway and serve a screen no one can read, so such a terminal is
 * refused as an unknown one is.  Kept apart from the display: term.h's
 * capability macros clash with ordinary names.
 */
#include "platform/term/terminfo_check.h"

#include <curses.h>
#include <stdio.h>
#include <stdlib.h>
#include <term.h>
#include <unistd.h>

namespace qelm::term {

bool TerminalUsable(char* why, size_t why_len) noexcept
{
    const char* term = getenv("TERM");
    const char* reason = nullptr;
    int err = 0;
    if (term == nullptr || term[0] == '\0') {
        reason = "TERM is not set";
    } else if (setupterm(term, STDOUT_FILENO, &err) != OK) {
        reason = err == -1 ? "the terminal database cannot be found" : "not in the terminal database";
    } else {
        const char* cup = tigetstr("cup");
        if (cup == nullptr || cup == reinterpret_cast<const char*>(-1))
            reason = "no cursor addressing (terminfo cup)";
        del_curterm(cur_term);
    }
    if (reason == nullptr)
        return true;
    if (why && why_len > 0) {
        if (term == nullptr || term[0] == '\0')
            snprintf(why, why_len, "qelm: unusable terminal: %s", reason);
        else
            snprintf(why, why_len, "qelm: unusable terminal: TERM=%.64s: %s", term, reason);
    }
    return false;
}

} // namespace qelm::term
