/*
 * This user's state directory for the logger, as the XDG rules name it:
 * $XDG_STATE_HOME/qelm when XDG_STATE_HOME is an absolute path, else
 * $HOME/.local/state/qelm.  The window state, the forwarding spools and
 * the history live there.  It gets the runtime directory's rules
 * (private_files.h): every file in it is this user's and 0600, opened with
 * OpenPrivateFile.
 */
#pragma once

#include <string>

#include "platform/kernel/private_files.h"

namespace qelm::kernel {

// Fills dir (no trailing slash); false when neither variable names an
// absolute path.  Nothing is created or checked.
bool StateDir(std::string& dir) noexcept;

// The state directory, made (0700, with its parents) when missing and
// checked as CheckPrivateDir does: true with dir filled, or false with one
// line in why ("qelm: state directory DIR is writable by group or others;
// refusing it"), without its line feed.
bool PrivateStateDir(std::string& dir, std::string& why) noexcept;

} // namespace qelm::kernel
