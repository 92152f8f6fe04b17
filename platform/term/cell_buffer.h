/*
 * The cell buffer: what the screen should show, one cell per character
 * position, rows from the top.  The window layer paints into it; a display
 * back end (display.h) makes the terminal match it.  Glyphs are Unicode code
 * points: text bytes are read as UTF-8 characters or code page 437 glyphs
 * (text_reader.h, cp437.h) before they get here, so nothing in a cell can be
 * a control byte.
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
// Beside the 16 (0 to 15), the colours a program may ask for: one of the
// 256-colour palette's 16 to 255, or a 24-bit colour.  The back end shows
// them as near as the terminal can.
constexpr uint32_t kColourIndexed = 0x100;   // | n, 16 <= n <= 255
constexpr uint32_t kColourRgb = 0x1000000;   // | 0xRRGGBB

enum CellFlags : uint8_t {
    kBold = 0x01,
    kUnderline = 0x02,
    kReverse = 0x04,
    kDim = 0x08,
    kItalic = 0x10,
};

struct Attr {
    uint32_t fg = kLightGray;
    uint32_t bg = kBlack;
    uint8_t flags = 0;
    friend bool operator==(const Attr&, const Attr&) = default;
};

// The right half of a glyph two cells wide: the cell before holds the glyph.
constexpr char32_t kWideTail = 0x110000;

// A cell holds one glyph (never a control code point) and the combining
// marks drawn on it, kept in a table of mark sequences (marks 0: none).
// A glyph two cells wide is followed by a kWideTail cell; a back end shows
// a wide glyph only with its tail beside it, and a tail only after its
// glyph, blank otherwise, so a window painted over half of one leaves no
// stray half on the screen.
struct Cell {
    char32_t glyph = U' ';
    Attr attr;
    uint16_t marks = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Combining marks joined to a glyph: at most kMaxMarks per cell, more are
// dropped.  Any thread; a sequence keeps its number for the process's life.
constexpr int kMaxMarks = 4;
// The number of the sequence m[0..n), 0 when n is 0 or the table is full.
uint16_t InternMarks(const char32_t* m, int n) noexcept;
// The marks of number id into out; returns how many.
int MarksOf(uint16_t id, char32_t out[kMaxMarks]) noexcept;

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
