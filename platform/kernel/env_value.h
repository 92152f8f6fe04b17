/*
 * The platform's settings come from the environment; a variable set to
 * the empty string counts as unset.
 */
#pragma once

#include <cstdlib>

namespace qelm::kernel {

// The variable's value, or null when it is unset or empty.
inline const char* EnvValue(const char* name) noexcept {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

} // namespace qelm::kernel
