/*
 * This user's state directory for the logger, as the XDG rules name it:
 * $XDG_STATE_HOME/qelm when XDG_STATE_HOME is an absolute path, else
 * $HOME/.local/state/qelm.  The window state and the forwarding spools
 * live there.
 */
#pragma once

#include <string>

namespace qelm::kernel {

// Fills dir (no trailing slash); false when neither variable names an
// absolute path.  Nothing is created.
bool StateDir(std::string& dir) noexcept;

// Makes dir and each missing parent with mode 0700; false with errno set
// when one cannot be made.
bool MakeDirs(const std::string& dir) noexcept;

} // namespace qelm::kernel
