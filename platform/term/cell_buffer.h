/*
 * The cell buffer: what the screen should show, one cell per character
 * position, rows from the top.  The window layer paints into it; a display
 * back end (display.h) makes the terminal match it.  Glyphs are Unicode code
 * points: text bytes are translated from code page 437 (cp437.h) before they
 * get here, so nothing in a cell can be a control byte.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace qelm::term {

// Colours in the order of the old 16-colour palette.
enum Colour : uint8_t {
    kBlack, kBlue, kGreen, kCyan, kRed, kMagenta, kBrown, kLightGray,
    kDarkGray, kLightBlue, kLightGreen, kLightCyan, kLightRed, kLightMagenta, kYellow, kWhite,
};

enum CellFlags : uint8_t {
    kBold = 0x01,
    kUnderline = 0x02,
    kReverse = 0x04,
};

struct Attr {
    uint8_t fg = kLightGray;
    uint8_t bg = kBlack;
    uint8_t flags = 0;
    friend bool operator==(const Attr&, const Attr&) = default;
};

struct Cell {
    char32_t glyph = U' ';
    Attr attr;
    friend bool operator==(const Cell&, const Cell&) = default;
};

class CellBuffer {
public:
    CellBuffer() = default;
    CellBuffer(int cols, int rows) { resize(cols, rows); }

    void resize(int cols, int rows);
    int cols() const noexcept { return cols_; }
    int rows() const noexcept { return rows_; }

    // Out-of-range positions are ignored on writes and read as a blank cell.
    const Cell& at(int col, int row) const noexcept;
    void set(int col, int row, const Cell& c) noexcept;
    void fill(const Cell& c) noexcept;

    // Rows whose content changed since the last clear_damage(); lets a back
    // end rewrite only what moved.
    bool row_damaged(int row) const noexcept;
    void clear_damage() noexcept;

private:
    int cols_ = 0;
    int rows_ = 0;
    std::vector<Cell> cells_;
    std::vector<uint8_t> damage_;
};

} // namespace qelm::term
