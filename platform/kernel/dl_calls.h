/*
 * A library opened by its soname at run time and its calls looked up into
 * a table of function pointers.  A call missing from the library counts as
 * no library, so a caller never runs half of it; `why` says what is
 * missing.
 */
#pragma once

#include <cstddef>
#include <cstdio>
#include <dlfcn.h>

namespace qelm::kernel {

class DlCalls {
public:
    DlCalls(const char* lib, char* why, size_t whySize) noexcept
        : m_lib(lib), m_why(why), m_whySize(whySize), m_handle(dlopen(lib, RTLD_NOW | RTLD_LOCAL))
    {
        if (m_handle == nullptr)
            snprintf(m_why, m_whySize, "cannot load %s: %s", lib, dlerror());
    }

    /* The handle stays open for the process: the table points into it. */
    template <class F>
    void find(F& slot, const char* name) noexcept
    {
        if (m_handle == nullptr)
            return;
        slot = reinterpret_cast<F>(dlsym(m_handle, name));
        if (slot == nullptr && m_all) {
            snprintf(m_why, m_whySize, "%s has no %s", m_lib, name);
            m_all = false;
        }
    }

    explicit operator bool() const noexcept { return m_handle != nullptr && m_all; }

private:
    const char* m_lib;
    char* m_why;
    size_t m_whySize;
    void* m_handle;
    bool m_all = true;
};

} // namespace qelm::kernel
