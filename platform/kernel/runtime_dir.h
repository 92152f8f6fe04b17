/*
 * The runtime directory R that holds this user's pipes and semaphores:
 * $QELM_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qelm, else /tmp/qelm-<uid>.
 * Created 0700 with its parents; refused, with one line on stderr, when it is
 * not a directory owned by this user or when group or others may write it.
 */
#pragma once

#include <string>

namespace qelm::kernel {

// Fills path with R (no trailing slash) and returns true, or returns false
// after saying why on stderr.  Checks the directory again on every call, so
// a directory that changes under a running program is noticed.
bool RuntimeDir(std::string& path) noexcept;

// Maps an old-style name ("\PIPE\A\B", "\SEM\X") to a path below R: ASCII
// letters folded to upper case, backslashes become slashes; the directories
// between are created 0700.  False when R is refused or the name is empty,
// holds "..", or is too long for a socket path.
bool RuntimePath(const char* name, std::string& path) noexcept;

} // namespace qelm::kernel
