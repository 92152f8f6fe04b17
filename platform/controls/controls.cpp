/*
 * Registers the built-in control classes with the window core.  The list box
 * is thread-agile (the reader thread's sends run on that thread under the
 * window system's lock); the others run on their own thread as usual.
 */
#include "platform/controls/controls.h"

#include "platform/controls/control_util.h"
#include "platform/window/builtin.h"

namespace qelm::controls {

namespace {
USHORT ClassNumber(PCSZ cls) noexcept
{
    return static_cast<USHORT>(reinterpret_cast<uintptr_t>(cls) & 0xFFFF);
}
} // namespace

void RegisterAll() noexcept
{
    using win::RegisterBuiltinClass;
    RegisterBuiltinClass(ClassNumber(WC_LISTBOX), ListBoxProc, 0, kStateBytes, win::kClassThreadAgile);
    RegisterBuiltinClass(ClassNumber(WC_STATIC), StaticProc, 0, kStateBytes);
    RegisterBuiltinClass(ClassNumber(WC_BUTTON), ButtonProc, 0, kStateBytes);
    RegisterBuiltinClass(ClassNumber(WC_ENTRYFIELD), EntryFieldProc, 0, kStateBytes);
    RegisterBuiltinClass(ClassNumber(WC_MENU), MenuProc, CS_SAVEBITS, kStateBytes);
}

} // namespace qelm::controls
