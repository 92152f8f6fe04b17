/*
 * Reading a text's bytes as the cells they take.  Without UTF-8 every byte
 * is its code page 437 glyph, one cell (cp437.h).  With it (the terminal's
 * locale is UTF-8), each well-formed UTF-8 sequence is its character, with
 * the width the C library's table gives it: two cells for East Asian wide
 * characters, none for a combining mark (it joins the glyph before it);
 * zero-width and bidirectional controls, and characters the table cannot
 * print, are shown as visible glyphs of one cell, never passed on.  Control
 * bytes and bytes outside a well-formed sequence keep their code page 437
 * glyphs.  With SGR on, an SGR sequence (ESC [ ... m) sets the pen and takes
 * no cell; every other escape stays glyphs.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/term/cell_buffer.h"

namespace qelm::term {

// Whether texts are read as UTF-8: set once the display knows the locale.
void SetTextUtf8(bool on) noexcept;
bool TextUtf8() noexcept;
// Whether the environment's locale (LC_ALL, LC_CTYPE, LANG) is UTF-8 and a
// UTF-8 table of widths is at hand.
bool EnvironmentIsUtf8() noexcept;

constexpr char32_t kFormatGlyph = U'\u25AF';   // a zero-width or bidirectional control
constexpr char32_t kUnprintable = U'\uFFFD';   // a character without a glyph
constexpr char32_t kMarkBase = U'\u25CC';      // a mark with nothing before it to join

// The pen an SGR sequence leaves: colours, where set, override the text's
// own; flags are added to it.
struct SgrPen {
    uint32_t fg = 0, bg = 0;
    bool fg_set = false, bg_set = false;
    uint8_t flags = 0;
    friend bool operator==(const SgrPen&, const SgrPen&) = default;
};

struct TextStep {
    enum Kind : uint8_t { kGlyph, kMark, kTab, kPen };
    Kind kind = kGlyph;
    uint8_t width = 1;   // kGlyph: 1 or 2 cells
    char32_t glyph = 0;  // kGlyph, kMark
    size_t at = 0;       // the step's first byte
    size_t len = 0;      // its bytes
};

class TextReader {
public:
    TextReader(const char* p, size_t n, bool utf8, bool sgr) noexcept
        : p_(reinterpret_cast<const unsigned char*>(p)), n_(n), utf8_(utf8), sgr_(sgr) {}
    // The next step; false at the end of the text.
    bool next(TextStep& s) noexcept;
    // The pen after the last kPen step.
    const SgrPen& pen() const noexcept { return pen_; }

private:
    bool sgr_at(size_t i, TextStep& s) noexcept;
    void apply_sgr(const unsigned char* p, size_t n) noexcept;

    const unsigned char* p_;
    size_t n_;
    size_t i_ = 0;
    bool utf8_, sgr_;
    SgrPen pen_;
};

// The cells a character takes by the C library's UTF-8 table: 1 or 2, 0
// for one that joins the glyph before it, -1 for one without a glyph.
int CharWidth(char32_t cp) noexcept;

// The cells a text takes on one row (tabs to the next multiple of 8, SGR
// as the reader reads it).
int TextCells(const char* p, size_t n, bool utf8, bool sgr) noexcept;

} // namespace qelm::term
