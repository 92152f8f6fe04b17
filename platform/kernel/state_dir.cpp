/*
 * The state directory's name, its making and its check (see state_dir.h).
 */
#include "platform/kernel/state_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qelm::kernel {

bool StateDir(std::string& dir) noexcept {
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    // A relative or empty XDG_STATE_HOME counts as unset: with "state" there and HOME=/home/u the
    // result is /home/u/.local/state/qelm.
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

bool PrivateStateDir(std::string& dir, std::string& why) noexcept {
    std::string name;
    if (!StateDir(name)) {
        why = "qelm: no state directory: neither XDG_STATE_HOME nor HOME is an absolute path";
        return false;
    }
    // Made first, checked second, so a directory that already existed must pass the same check as
    // a new one.
    if (!MakeDirs(name)) {
        why = "qelm: cannot make the state directory " + name + ": " + strerror(errno);
        return false;
    }
    std::string wrong;
    if (!CheckPrivateDir(name, wrong)) {
        why = "qelm: state directory " + name + " " + wrong + "; refusing it";
        return false;
    }
    // The caller's dir is written only here, so after a failure it still holds what it held
    // before.
    dir = std::move(name);
    return true;
}

} // namespace qelm::kernel
