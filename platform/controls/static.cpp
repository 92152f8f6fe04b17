/*
 * Placeholder until the control lands: default handling only.
 */
#include "platform/controls/control_util.h"

namespace qelm::controls {

MRESULT StaticProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
