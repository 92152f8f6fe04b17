/*
 * What the built-in control classes (platform/controls) need from the window
 * core beyond the public window services.
 */
#pragma once

#include "platform/os2types.h"

namespace qelm::win {

enum BuiltinClassFlags : unsigned {
    // The core may run this class's procedure on a thread that sends to one
    // of its windows from another thread, under the window system's lock,
    // instead of waiting for the owning thread.  The owning thread also runs
    // it under that lock.  Such a procedure must not send to windows of other
    // classes while it handles a message (it may invalidate and post).
    kClassThreadAgile = 0x1,
};

// Registers a built-in class named WC_CLASSNAME(n) for every thread.
// Where a window lies on the screen in cells, as the core maps its pixel
// edges to cell lines: the cells it paints and the cells its mouse messages
// are counted in.  Controls must take their geometry from here, not divide
// pixels themselves: an edge that is not on a cell line rounds, and a
// division of the pixel height would then disagree by a row.
struct WindowCellRect {
    int col = 0, row = 0;   // top-left cell, row 0 at the top of the screen
    int cols = 0, rows = 0;
};
bool QueryWindowCells(HWND hwnd, WindowCellRect* out) noexcept;

bool RegisterBuiltinClass(USHORT n, PFNWP proc, ULONG classStyle, USHORT cbWindowData,
                          unsigned flags = 0) noexcept;

} // namespace qelm::win
