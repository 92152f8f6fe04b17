/*
 * Painting for the window procedures of the built-in classes.
 *
 * During WM_PAINT a procedure calls WinBeginPaint and turns the HPS into a
 * Painter with PainterFromHps.  Coordinates are cells relative to the
 * window's top-left corner, row 0 at the top (the terminal's order, not the
 * old system's bottom-up pixels); everything is clipped to the part of the
 * window that is visible on the screen.  Text is code page 437 bytes.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os2types.h"
#include "platform/term/cell_buffer.h"

namespace qelm::win {

using term::Attr;

// Colour roles, one table so that every control looks of a piece.
struct Theme {
    Attr desktop{term::kLightGray, term::kBlack, 0};
    Attr window{term::kLightGray, term::kBlue, 0};          // client areas, list boxes
    Attr window_text{term::kWhite, term::kBlue, 0};
    Attr frame_active{term::kWhite, term::kBlue, term::kBold};
    Attr frame_inactive{term::kLightGray, term::kBlue, 0};
    Attr title_active{term::kBlack, term::kCyan, 0};
    Attr title_inactive{term::kLightGray, term::kDarkGray, 0};
    Attr menu{term::kBlack, term::kLightGray, 0};
    Attr menu_hilite{term::kWhite, term::kBlack, 0};
    Attr menu_mnemonic{term::kRed, term::kLightGray, 0};
    Attr menu_disabled{term::kDarkGray, term::kLightGray, 0};
    Attr dialog{term::kBlack, term::kLightGray, 0};
    Attr button{term::kBlack, term::kGreen, 0};
    Attr button_focus{term::kWhite, term::kGreen, term::kBold};
    Attr button_default{term::kYellow, term::kGreen, term::kBold};
    Attr entry{term::kWhite, term::kBlue, 0};
    Attr entry_selection{term::kBlue, term::kLightGray, 0};
    Attr hilite_current{term::kBlack, term::kYellow, term::kBold}; // the current one of highlighted ranges
    Attr shadow{term::kDarkGray, term::kBlack, 0};
};
const Theme& CurrentTheme() noexcept;

class Painter {
public:
    virtual ~Painter() = default;
    virtual int width() const noexcept = 0;  // cells
    virtual int height() const noexcept = 0; // cells
    virtual void fill(int col, int row, int cols, int rows, Attr attr, char32_t glyph = U' ') noexcept = 0;
    virtual void glyph(int col, int row, char32_t glyph, Attr attr) noexcept = 0;
    // Draws len bytes of code page 437 text from (col, row), clipped; returns
    // the column after the last byte.
    virtual int text(int col, int row, const char* bytes, size_t len, Attr attr) noexcept = 0;
    // Puts one cell as it is (a wide glyph's tail, marks), clipped.
    virtual void cell(int col, int row, const term::Cell& c) noexcept = 0;
    // Shows the terminal cursor there (entry fields); hidden otherwise.
    virtual void cursor(int col, int row) noexcept = 0;
};

// The painter behind an HPS from WinBeginPaint; nullptr for any other value.
Painter* PainterFromHps(HPS hps) noexcept;

} // namespace qelm::win
