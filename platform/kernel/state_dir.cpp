/*
 * The state directory's name and its making (see state_dir.h).
 */
#include "platform/kernel/state_dir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace qelm::kernel {

// Builds the path from the environment without touching the disk; MakeDirs creates such a path
// from the top down.
bool StateDir(std::string& dir) noexcept {
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (state != nullptr && state[0] == '/') {
        dir = state;
    } else if (home != nullptr && home[0] == '/') {
        dir = home;
        dir += "/.local/state";
    } else {
        return false;
    }
    dir += "/qelm";
    return true;
}

bool MakeDirs(const std::string& dir) noexcept {
    for (size_t i = 1; i <= dir.size(); i++) {
        // Cuts at each slash after the first character and at the end: "/a/b" gives "/a", then
        // "/a/b".
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        // An existing name counts as made, so repeated or concurrent calls succeed.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

} // namespace qelm::kernel
