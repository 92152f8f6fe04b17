/*
 * The frame writer: the bytes that make a terminal show a cell buffer,
 * built in one string for one write.  It remembers what it last sent, so a
 * frame carries only the cells that changed, the cursor moves only where a
 * run of changed cells starts, and the pen (attributes and colours) changes
 * only when the next cell needs another one.  Rows that moved up as a block
 * (the message area taking new lines) are moved by the terminal: a scroll
 * region and line feeds, then only what is new is drawn.
 *
 * The terminal's own strings (from terminfo) come in a TermStrings record,
 * the colour ones ready-made for every colour, so no terminfo call runs per
 * frame.  The cursor is addressed with the ANSI form, which the display
 * checks the terminal's cup against before using the writer at all.
 */
#pragma once

#include <string>
#include <vector>

#include "platform/term/cell_buffer.h"

namespace qelm::term {

struct TermStrings {
    std::string clear;        // clear the screen (home the cursor)
    std::string sgr0;         // all attributes off, default colours
    std::string bold, underline, reverse, dim, italic;
    std::string orig_pair;    // default colours
    std::string setaf[256];   // foreground, by terminal colour number (colours of them)
    std::string setab[256];   // background
    std::string civis, cnorm; // cursor hidden, shown
    std::string ind;          // a line feed that scrolls at the region's bottom
    bool csr_ansi = false;    // the scroll region is set in the ANSI form
    int colours = 0;          // 0 (none), 8, 16 or 256
    bool rgb = false;         // 24-bit colours in the ANSI form (38;2;R;G;B)
    bool skip_last_cell = false; // writing the bottom-right cell would scroll
};

class FrameWriter {
public:
    void set_strings(TermStrings s) noexcept { strings_ = std::move(s); }
    // The terminal's content is unknown (start, resize): the next frame
    // clears it and draws every cell.
    void reset(int cols, int rows) noexcept;
    // Appends to out what makes the terminal (cols x rows, as reset) show
    // cells: the damaged rows' changed cells, then the cursor.
    void render(const CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible,
                std::string& out) noexcept;

private:
    // The pen as the terminal sees it: flags, and terminal colour numbers
    // (or kColourRgb | 0xRRGGBB) with -1 for the default pair.
    struct Pen {
        uint8_t flags = 0;
        int32_t fg = -1, bg = -1;
        friend bool operator==(const Pen&, const Pen&) = default;
    };
    Pen pen_for(const Attr& a) const noexcept;
    int32_t colour_for(uint32_t colour, uint8_t& flags, bool fg) const noexcept;
    void set_pen(const Pen& want, std::string& out) noexcept;
    void colour(int32_t c, bool fg, std::string& out) noexcept;
    void glyph(const Cell& c, std::string& out) noexcept;
    void showable_row(const CellBuffer& cells, int r, int cols) noexcept;
    void scroll_block(const CellBuffer& cells, int rows, std::string& out) noexcept;

    TermStrings strings_;
    int cols_ = 0, rows_ = 0;
    bool full_ = true;
    std::vector<Cell> shown_;  // what the terminal shows, cols_ x rows_
    Pen pen_;
    bool pen_known_ = false;
    int cursor_shown_ = -1;    // -1 unknown
    char32_t last_glyph_ = 0;  // a one-entry cache of the last glyph's bytes
    char last_bytes_[4 * (1 + kMaxMarks)] = {};
    uint16_t last_marks_ = 0;
    int last_len_ = 0;
    std::vector<uint64_t> want_hash_, have_hash_;
    std::vector<uint8_t> redo_; // rows to compare whether damaged or not
    std::vector<Cell> row_;     // the row being drawn, each wide glyph whole or blank
};

} // namespace qelm::term
