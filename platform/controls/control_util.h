/*
 * Small pieces that every built-in control shares: the per-window state
 * pointer kept in the first window word, pixel and cell conversion, the
 * window's text as a string, key decoding, and text with a "~" mnemonic.
 * Nothing here draws on its own or sends to other windows.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os2types.h"
#include "platform/window/paint.h"
#include "platform/winsys.h"

namespace qelm::controls {

// One cell is 8 x 16 pixels.
constexpr int kCellCx = 8;
constexpr int kCellCy = 16;

// Every control keeps a pointer to its state object in window word 0.
constexpr USHORT kStateBytes = sizeof(void*);

template <class T>
T* StateOf(HWND hwnd) noexcept
{
    return static_cast<T*>(WinQueryWindowPtr(hwnd, 0));
}

// Ends a control's state on WM_DESTROY: gives back the mouse capture a
// press still holds, clears the window word, frees the object.
template <class T>
void DropState(HWND hwnd, T* s) noexcept
{
    if (s->tracking)
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    WinSetWindowPtr(hwnd, 0, nullptr);
    delete s;
}

// The window's size in cells.
struct CellSize {
    int cols = 0;
    int rows = 0;
};
CellSize WindowCells(HWND hwnd) noexcept;

// A mouse message's position as a cell of the window, row 0 at the top;
// mp1 carries x | y << 16 in pixels from the window's lower left corner.
struct CellPos {
    int col = 0;
    int row = 0;
};
CellPos MouseCell(HWND hwnd, MPARAM mp1) noexcept;
CellPos MouseCell(MPARAM mp1, int rows) noexcept;

// The window's text, as the window core keeps it.
std::string WindowText(HWND hwnd) noexcept;

// A decoded WM_CHAR.
struct Key {
    uint16_t fs = 0;  // KC_*
    uint16_t ch = 0;  // the character when fs has KC_CHAR
    uint16_t vk = 0;  // the virtual key when fs has KC_VIRTUALKEY
    bool up() const noexcept { return fs & KC_KEYUP; }
    bool shift() const noexcept { return fs & KC_SHIFT; }
    bool ctrl() const noexcept { return fs & KC_CTRL; }
    bool alt() const noexcept { return fs & KC_ALT; }
    bool virt(uint16_t v) const noexcept { return (fs & KC_VIRTUALKEY) && vk == v; }
    // A character to type: not a key release, no Ctrl or Alt, not a control byte.
    bool printable() const noexcept;
};
Key DecodeKey(MPARAM mp1, MPARAM mp2) noexcept;

// ASCII case folding, as mnemonics compare.
char FoldCase(char c) noexcept;

// A text with "~" before its mnemonic character: the label to show with the
// marks taken out, and where the mnemonic sits in it (-1: none).  "~~"
// shows one "~".
struct Mnemonic {
    std::string label;
    int pos = -1;
    char key() const noexcept { return pos >= 0 ? FoldCase(label[pos]) : 0; }
};
Mnemonic ParseMnemonic(std::string_view text) noexcept;
bool MatchesMnemonic(const Mnemonic& m, uint16_t ch) noexcept;

// Draws a label from col, the mnemonic character (if any) in mn_attr;
// returns the column after it.
int DrawLabel(win::Painter& p, int col, int row, const Mnemonic& m, term::Attr attr, term::Attr mn_attr) noexcept;

// The attribute with the underline flag added.
term::Attr Underlined(term::Attr a) noexcept;

// The window procedures, one per file; RegisterAll (controls.cpp) binds them.
MRESULT ListBoxProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT StaticProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT ButtonProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT EntryFieldProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT MenuProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

// A single-line frame around the w x h cells from the top-left corner;
// nothing when the area is too small to hold one.
void Box(win::Painter& p, int w, int h, term::Attr a) noexcept;

} // namespace qelm::controls
