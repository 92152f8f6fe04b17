/*
 * The kernel's handle table.  Files and pipe instances share one 16-bit name
 * space, as they did on the old system, so that DosRead, DosWrite and
 * DosClose take either.  Each handle names a KernelObject; the table holds a
 * shared reference, so an object stays alive while a call on another thread
 * still uses it, even after DosClose has freed the handle.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "platform/os2types.h"

namespace qelm::kernel {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Defaults answer ERROR_INVALID_HANDLE (6): not every object reads or writes.
    virtual USHORT read(void* buf, USHORT len, USHORT* got) noexcept;
    virtual USHORT write(const void* buf, USHORT len, USHORT* put) noexcept;
    // Called once, when the handle is closed.
    virtual USHORT close() noexcept { return 0; }
};

// Returns the new handle (1 to 65535), or 0 when the table is full.
USHORT HandleAdd(std::shared_ptr<KernelObject> obj) noexcept;
// The object behind a handle, or null.
std::shared_ptr<KernelObject> HandleGet(USHORT h) noexcept;
// Typed lookup; null when the handle names something else.
template <class T>
std::shared_ptr<T> HandleGetAs(USHORT h) noexcept {
    return std::dynamic_pointer_cast<T>(HandleGet(h));
}
// Removes the handle and returns what it named (null if none).
std::shared_ptr<KernelObject> HandleRemove(USHORT h) noexcept;

} // namespace qelm::kernel
