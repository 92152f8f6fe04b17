/*
 * FrameWriter: a cell buffer to terminal bytes.  See frame_writer.h.
 */
#include "platform/term/frame_writer.h"

#include <wchar.h>

#include <algorithm>

#include "platform/term/colours.h"
#include "platform/term/cp437.h"
#include "platform/term/text_reader.h"

namespace qelm::term {

namespace {

// The old palette's order (blue is bit 0) to the terminal's (red is bit 0).
constexpr int8_t kTermColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendNumber(std::string& out, int n)
{
    char buf[12];
    int i = sizeof buf;
    do {
        buf[--i] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    out.append(buf + i, sizeof buf - static_cast<size_t>(i));
}

uint64_t RowHash(const Cell* c, int n)
{
    uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < n; ++i) {
        uint64_t v = static_cast<uint64_t>(c[i].glyph) | static_cast<uint64_t>(c[i].marks) << 32 |
                     static_cast<uint64_t>(c[i].attr.flags) << 48;
        h = (h ^ v) * 1099511628211ULL;
        h = (h ^ (static_cast<uint64_t>(c[i].attr.fg) | static_cast<uint64_t>(c[i].attr.bg) << 32)) * 1099511628211ULL;
    }
    return h;
}

// A cell the terminal may show in any way (cleared or scrolled in with its
// own default colours): never equal to a cell of a frame, so it is drawn.
const Cell kUnknown{char32_t(0xFFFFFFFF), Attr{}};

// The fewest rows a scroll is worth: below it drawing them is as cheap.
constexpr int kMinScrollRows = 3;

void MoveTo(std::string& out, int col, int row)
{
    out += "\x1b[";
    AppendNumber(out, row + 1);
    out += ';';
    AppendNumber(out, col + 1);
    out += 'H';
}

} // namespace

void FrameWriter::reset(int cols, int rows) noexcept
{
    cols_ = std::max(cols, 0);
    rows_ = std::max(rows, 0);
    full_ = true;
    pen_known_ = false;
}

// The same choice as the display made through ncurses' colour pairs: every
// colour explicit, light gray on black too (the terminal's own default may
// be another); with 8 colours the bright foregrounds are bold; with none,
// dark on light is reverse.  A colour the terminal lacks is the nearest it
// has.
FrameWriter::Pen FrameWriter::pen_for(const Attr& a) const noexcept
{
    Pen p;
    p.flags = a.flags & (kBold | kUnderline | kReverse | kDim | kItalic);
    if (strings_.colours == 0) {
        if (NearestOf16(a.fg) == kBlack && NearestOf16(a.bg) != kBlack)
            p.flags |= kReverse;
        return p;
    }
    p.fg = colour_for(a.fg, p.flags, true);
    p.bg = colour_for(a.bg, p.flags, false);
    return p;
}

int32_t FrameWriter::colour_for(uint32_t c, uint8_t& flags, bool fg) const noexcept
{
    if (c >= 16) {
        if ((c & kColourRgb) && strings_.rgb)
            return static_cast<int32_t>(c);
        if (strings_.colours >= 256)
            return NearestOf256(c);
        c = static_cast<uint32_t>(NearestOf16(c));
    }
    if (strings_.colours >= 16)
        return kTermColour[c & 7] + static_cast<int32_t>(c & 8);
    if (fg && (c & 8))
        flags |= kBold;
    return kTermColour[c & 7];
}

void FrameWriter::colour(int32_t c, bool fg, std::string& out) noexcept
{
    if (c & static_cast<int32_t>(kColourRgb)) {
        out += fg ? "\x1b[38;2;" : "\x1b[48;2;";
        AppendNumber(out, c >> 16 & 0xFF);
        out += ';';
        AppendNumber(out, c >> 8 & 0xFF);
        out += ';';
        AppendNumber(out, c & 0xFF);
        out += 'm';
        return;
    }
    out += fg ? strings_.setaf[c & 0xFF] : strings_.setab[c & 0xFF];
}

void FrameWriter::set_pen(const Pen& want, std::string& out) noexcept
{
    if (pen_known_ && want == pen_)
        return;
    // Attributes are only ever turned off all at once, with the colours.
    if (!pen_known_ || (pen_.flags & ~want.flags)) {
        out += strings_.sgr0;
        pen_ = Pen{};
        pen_known_ = true;
    }
    uint8_t add = want.flags & ~pen_.flags;
    if (add & kBold)
        out += strings_.bold;
    if (add & kDim)
        out += strings_.dim;
    if (add & kItalic)
        out += strings_.italic;
    if (add & kUnderline)
        out += strings_.underline;
    if (add & kReverse)
        out += strings_.reverse;
    if (want.fg < 0) {
        if (pen_.fg >= 0)
            out += strings_.orig_pair;
    } else {
        if (want.fg != pen_.fg)
            colour(want.fg, true, out);
        if (want.bg != pen_.bg)
            colour(want.bg, false, out);
    }
    pen_ = want;
}

// The glyph's bytes and its marks'; the row was made showable first.
void FrameWriter::glyph(const Cell& c, std::string& out) noexcept
{
    if (c.glyph != last_glyph_ || c.marks != last_marks_ || last_len_ == 0) {
        last_glyph_ = c.glyph;
        last_marks_ = c.marks;
        last_len_ = EncodeUtf8(c.glyph, last_bytes_);
        char32_t m[kMaxMarks];
        int n = MarksOf(c.marks, m);
        for (int i = 0; i < n; ++i)
            last_len_ += EncodeUtf8(m[i], last_bytes_ + last_len_);
    }
    out.append(last_bytes_, static_cast<size_t>(last_len_));
}

// Finds the longest block of rows that the new frame shows k rows higher
// than the terminal does, and has the terminal move it: a scroll region over
// the block and the k rows below it, k line feeds at its bottom.  The rows
// it touched are compared in full afterwards.
void FrameWriter::scroll_block(const CellBuffer& cells, int rows, std::string& out) noexcept
{
    if (!strings_.csr_ansi || strings_.ind.empty() || cells.cols() != cols_ || rows < kMinScrollRows + 1)
        return;
    int damaged = 0;
    for (int r = 0; r < rows; ++r)
        damaged += cells.row_damaged(r) ? 1 : 0;
    if (damaged < kMinScrollRows)
        return;
    want_hash_.resize(static_cast<size_t>(rows));
    have_hash_.resize(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        want_hash_[r] = RowHash(&cells.at(0, r), cols_);
        have_hash_[r] = RowHash(shown_.data() + static_cast<size_t>(r) * static_cast<size_t>(cols_), cols_);
    }
    int best_k = 0, best_start = 0, best_len = 0;
    for (int k = 1; k < rows; ++k) {
        int run = 0;
        for (int r = 0; r + k < rows; ++r) {
            bool moved = want_hash_[r] == have_hash_[r + k] && want_hash_[r] != have_hash_[r];
            run = moved ? run + 1 : 0;
            if (run > best_len) {
                best_len = run;
                best_k = k;
                best_start = r - run + 1;
            }
        }
    }
    if (best_len < kMinScrollRows)
        return;
    const int top = best_start, bottom = best_start + best_len + best_k - 1;
    // New rows come in blank, with the pen's background on some terminals;
    // they are drawn again below.
    set_pen(Pen{}, out);
    out += "[";
    AppendNumber(out, top + 1);
    out += ';';
    AppendNumber(out, bottom + 1);
    out += 'r';
    MoveTo(out, 0, bottom);
    for (int i = 0; i < best_k; ++i)
        out += strings_.ind;
    out += "[1;";
    AppendNumber(out, rows_);
    out += 'r';
    Cell* base = shown_.data();
    const size_t w = static_cast<size_t>(cols_);
    std::move(base + static_cast<size_t>(top + best_k) * w, base + static_cast<size_t>(bottom + 1) * w,
              base + static_cast<size_t>(top) * w);
    std::fill(base + static_cast<size_t>(bottom + 1 - best_k) * w, base + static_cast<size_t>(bottom + 1) * w,
              kUnknown);
    for (int r = top; r <= bottom; ++r)
        redo_[r] = 1;
}

// Row r of cells as the terminal can show it, into row_: control code
// points as their pictures, a wide glyph only with its tail beside it (and
// room for both), a tail only after its glyph, blanks otherwise.
void FrameWriter::showable_row(const CellBuffer& cells, int r, int cols) noexcept
{
    for (int c = 0; c < cols; ++c) {
        Cell w = cells.at(c, r);
        if (w.glyph == kWideTail) {
            w.glyph = U' '; // its glyph is not before it
            w.marks = 0;
            row_[c] = w;
            continue;
        }
        const char32_t g = SafeGlyph(w.glyph);
        const int width = g < 0x300 ? 1 : CharWidth(g);
        const bool room = c + 1 < cols && cells.at(c + 1, r).glyph == kWideTail &&
                          !(strings_.skip_last_cell && r == rows_ - 1 && c + 1 == cols_ - 1);
        if (width == 2 && room) {
            w.glyph = g;
            row_[c] = w;
            row_[c + 1] = cells.at(c + 1, r);
            ++c;
            continue;
        }
        w.glyph = width == 1 ? g : width == 2 ? U' ' : U'?';
        if (width != 1)
            w.marks = 0;
        row_[c] = w;
    }
}

void FrameWriter::render(const CellBuffer& cells, int cursor_col, int cursor_row, bool cursor_visible,
                         std::string& out) noexcept
{
    const int rows = std::min(cells.rows(), rows_);
    const int cols = std::min(cells.cols(), cols_);
    const bool full = full_;
    if (full) {
        // Cleared with the default pen; then every cell is drawn.
        pen_known_ = false;
        set_pen(Pen{}, out);
        out += strings_.clear;
        shown_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), kUnknown);
        full_ = false;
    }
    redo_.assign(static_cast<size_t>(std::max(rows, 0)), 0);
    if (!full)
        scroll_block(cells, rows, out);
    row_.resize(static_cast<size_t>(std::max(cols, 0)));
    for (int r = 0; r < rows; ++r) {
        if (!full && !cells.row_damaged(r) && !redo_[r])
            continue;
        showable_row(cells, r, cols);
        Cell* have = shown_.data() + static_cast<size_t>(r) * static_cast<size_t>(cols_);
        int at = -1; // the cursor's column when it is on this row
        for (int c = 0; c < cols; ++c) {
            // shown_ keeps the cells as given, row_ as the terminal shows them.
            const Cell& want = row_[c];
            if (want.glyph == kWideTail)
                continue; // drawn with its glyph
            const bool wide = c + 1 < cols && row_[c + 1].glyph == kWideTail;
            if (cells.at(c, r) == have[c] && (!wide || cells.at(c + 1, r) == have[c + 1]))
                continue;
            if (strings_.skip_last_cell && r == rows_ - 1 && c == cols_ - 1)
                continue;
            if (at != c)
                MoveTo(out, c, r);
            set_pen(pen_for(want.attr), out);
            glyph(want, out);
            // Writing over half of a wide glyph blanks its other half.
            const int end = wide ? c + 2 : c + 1;
            if (end < cols_ && have[end].glyph == kWideTail)
                have[end] = kUnknown;
            have[c] = cells.at(c, r);
            if (wide)
                have[c + 1] = cells.at(c + 1, r);
            // After the last column the cursor waits to wrap: move it anew.
            at = end < cols_ ? end : -1;
        }
    }
    bool show = cursor_visible && cursor_col >= 0 && cursor_row >= 0 && cursor_col < cols_ &&
                cursor_row < rows_;
    if (show)
        MoveTo(out, cursor_col, cursor_row);
    if (cursor_shown_ != (show ? 1 : 0)) {
        out += show ? strings_.cnorm : strings_.civis;
        cursor_shown_ = show ? 1 : 0;
    }
}

} // namespace qelm::term
