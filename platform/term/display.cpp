/*
 * Choosing the display back end: headless when asked for, the terminal when
 * there is one, and otherwise none, with the reason.
 */
#include "platform/term/display.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/term/headless_display.h"
#include "platform/term/ncurses_display.h"
#include "platform/term/terminfo_check.h"
#include "platform/term/text_reader.h"

namespace qelm::term {

std::unique_ptr<Display> MakeDisplay(char* why, size_t why_len) noexcept
{
    // Texts show as UTF-8 when the user's locale says the terminal speaks it.
    SetTextUtf8(EnvironmentIsUtf8());
    const char* headless = getenv("QELM_HEADLESS");
    if (headless && strcmp(headless, "1") == 0)
        return std::make_unique<HeadlessDisplay>();
    const char* reason = nullptr;
    if (!isatty(STDIN_FILENO))
        reason = "qelm: no terminal: stdin is not a terminal";
    else if (!isatty(STDOUT_FILENO))
        reason = "qelm: no terminal: stdout is not a terminal";
    if (reason) {
        if (why && why_len > 0)
            snprintf(why, why_len, "%s", reason);
        return nullptr;
    }
    if (!TerminalUsable(why, why_len))
        return nullptr;
    return MakeNcursesDisplay();
}

} // namespace qelm::term
