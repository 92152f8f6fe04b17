/*
 * The process's signal pipe: SIGHUP, SIGTERM, SIGINT and SIGWINCH are caught
 * and their numbers written into a pipe, so that a display's input_fd wakes
 * for them like for a key.  Shared by every display (the handlers are
 * process-wide); the first acquire installs the handlers and the last
 * release puts the previous ones back.
 */
#pragma once

#include <vector>

#include "platform/term/display.h"

namespace qelm::term {

// The read end (non-blocking), or -1 when no pipe could be made.
int SignalPipeAcquire() noexcept;
void SignalPipeRelease() noexcept;
// Reads what is pending: one Signal event per SIGHUP, SIGTERM and SIGINT, and
// true in resized when at least one SIGWINCH came (several are one resize).
void SignalPipeDrain(int fd, std::vector<InputEvent>& out, bool& resized) noexcept;

} // namespace qelm::term
