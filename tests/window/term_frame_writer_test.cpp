// The frame writer: its bytes, played on a small model of an ANSI terminal,
// leave the screen showing the cell buffer frame after frame (changed
// cells, moved blocks, the pen, the cursor), and a moved block is cheaper
// than drawing it.
#include <gtest/gtest.h>
#include <locale.h>

#include <random>
#include <string>
#include <vector>

#include "platform/term/cp437.h"
#include "platform/term/frame_writer.h"
#include "platform/term/text_reader.h"

using namespace qelm::term;

namespace {

// The writer gets its terminal knowledge from these strings alone, and Screen::Play has to
// understand each of them: CSI sequences, plus a bare newline for ind. A string of another form
// added here stops Play at an assertion until the model learns it.
TermStrings AnsiStrings()
{
    // The display runs with a UTF-8 locale: box glyphs are one column wide.
    setlocale(LC_CTYPE, "C.UTF-8");
    TermStrings t;
    t.clear = "\x1b[H\x1b[2J";
    t.sgr0 = "\x1b[0m";
    t.bold = "\x1b[1m";
    t.underline = "\x1b[4m";
    t.reverse = "\x1b[7m";
    t.orig_pair = "\x1b[39;49m";
    // Indexes 0 to 7 use the normal SGR ranges and 8 to 15 the bright ones: i = 1 gives 31 and 41,
    // i = 9 gives 91 and 101. The index is in ANSI order, which differs from the order of Attr
    // colours; Sgr below makes that conversion for the expected values.
    for (int i = 0; i < 16; ++i) {
        t.setaf[i] = "\x1b[" + std::to_string(i < 8 ? 30 + i : 90 + i - 8) + "m";
        t.setab[i] = "\x1b[" + std::to_string(i < 8 ? 40 + i : 100 + i - 8) + "m";
    }
    t.civis = "\x1b[?25l";
    t.cnorm = "\x1b[?25h";
    t.ind = "\n";
    // Lets the writer set a scroll region and move a block with ind. The second test switches it
    // off to measure what the same frame costs when drawn.
    t.csr_ansi = true;
    t.colours = 16;
    return t;
}

// What a terminal cell shows: a code point, the SGR colour numbers and flags.
// A wide glyph's right half is a cell of width 0; marks join a glyph.
struct Shown {
    char32_t glyph = U' ';
    int fg = 39, bg = 49;
    bool bold = false, underline = false, reverse = false, dim = false, italic = false;
    int width = 1;
    std::u32string marks;
    bool operator==(const Shown&) const = default;
};

// The subset of an ANSI terminal that the writer speaks.
class Screen {
public:
    // The scroll region starts as the whole screen, rows 0 to rows - 1, both ends included.
    Screen(int cols, int rows) : cols_(cols), rows_(rows), cells_(size_t(cols * rows)), bottom_(rows - 1) {}

    void Play(const std::string& s)
    {
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == 0x1b) {
                ASSERT_EQ(s[i + 1], '[') << "only CSI sequences expected";
                size_t j = i + 2;
                std::string params;
                while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?'))
                    params += s[j++];
                Csi(params, s[j]);
                i = j + 1;
            } else if (c == '\n') {
                if (row_ == bottom_) Scroll();
                else if (row_ < rows_ - 1) ++row_;
                ++i;
            } else {
                ASSERT_GE(c, 0x20) << "a control byte in the frame";
                char32_t cp = 0;
                int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                cp = len == 1 ? c : c & (0x7F >> len);
                for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + size_t(k)]) & 0x3F);
                i += size_t(len);
                const int width = cp < 0x300 ? 1 : CharWidth(cp);
                if (width == 0) {
                    ASSERT_GE(last_, 0) << "a mark with no glyph before it";
                    cells_[size_t(last_)].marks += cp;
                    continue;
                }
                ASSERT_LE(col_ + width, cols_) << "a glyph written past the last column";
                // Writing over half of a wide glyph blanks its other half.
                for (int k = 0; k < width; ++k) {
                    Shown& old = cells_[size_t(row_ * cols_ + col_ + k)];
                    if (old.width == 0 && col_ + k > 0 && k == 0)
                        cells_[size_t(row_ * cols_ + col_ - 1)] = Blank();
                    if (old.width == 2 && col_ + k + 1 < cols_ && k == width - 1)
                        cells_[size_t(row_ * cols_ + col_ + k + 1)] = Blank();
                }
                last_ = row_ * cols_ + col_;
                Shown& cell = cells_[size_t(last_)];
                cell = pen_;
                cell.glyph = cp;
                cell.width = width;
                if (width == 2) {
                    Shown& tail = cells_[size_t(last_ + 1)];
                    tail = pen_;
                    tail.width = 0;
                }
                col_ += width;
            }
        }
    }
    const Shown& At(int c, int r) const { return cells_[size_t(r * cols_ + c)]; }
    int col() const { return col_; }
    int row() const { return row_; }
    bool cursor_visible() const { return cursor_; }

private:
    void Csi(const std::string& params, char final)
    {
        std::vector<int> n;
        std::string cur;
        for (char ch : params + ";") {
            if (ch == ';') {
                n.push_back(cur.empty() ? 0 : std::stoi(cur));
                cur.clear();
            } else if (ch != '?') {
                cur += ch;
            }
        }
        switch (final) {
        case 'H': row_ = (n[0] ? n[0] : 1) - 1; col_ = (n.size() > 1 && n[1] ? n[1] : 1) - 1; last_ = -1; break;
        case 'J': for (auto& c : cells_) c = Blank(); break;
        case 'r': top_ = n[0] - 1; bottom_ = n[1] - 1; row_ = col_ = 0; break;
        case 'l': cursor_ = false; break;
        case 'h': cursor_ = true; break;
        case 'm':
            for (size_t k = 0; k < n.size(); ++k) {
                int v = n[k];
                if (v == 0) pen_ = Shown{};
                else if (v == 1) pen_.bold = true;
                else if (v == 2) pen_.dim = true;
                else if (v == 3) pen_.italic = true;
                else if ((v == 38 || v == 48) && k + 2 < n.size() && n[k + 1] == 5) {
                    (v == 38 ? pen_.fg : pen_.bg) = 1000 + n[k + 2]; // 256 colours as 1000 + n
                    k += 2;
                } else if ((v == 38 || v == 48) && k + 4 < n.size() && n[k + 1] == 2) {
                    (v == 38 ? pen_.fg : pen_.bg) = 0x1000000 | n[k + 2] << 16 | n[k + 3] << 8 | n[k + 4];
                    k += 4;
                }
                else if (v == 4) pen_.underline = true;
                else if (v == 7) pen_.reverse = true;
                else if (v == 39) pen_.fg = 39;
                else if (v == 49) pen_.bg = 49;
                else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) pen_.fg = v;
                else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) pen_.bg = v;
                else ADD_FAILURE() << "SGR " << v;
            }
            break;
        default: ADD_FAILURE() << "CSI " << final;
        }
    }
    // Cleared and scrolled-in cells take the pen's background, as with bce.
    Shown Blank() const
    {
        Shown b;
        b.bg = pen_.bg;
        return b;
    }
    void Scroll()
    {
        for (int r = top_; r < bottom_; ++r)
            for (int c = 0; c < cols_; ++c) cells_[size_t(r * cols_ + c)] = cells_[size_t((r + 1) * cols_ + c)];
        for (int c = 0; c < cols_; ++c) cells_[size_t(bottom_ * cols_ + c)] = Blank();
    }

    int cols_, rows_;
    std::vector<Shown> cells_;
    int top_ = 0, bottom_;
    int row_ = 0, col_ = 0;
    int last_ = -1; // the last glyph's cell, which a mark joins
    Shown pen_;
    bool cursor_ = true;
};

// The old palette's colour as the terminal's SGR number.
int Sgr(int colour, int base)
{
    // The two palettes swap red and blue, so bits 0 and 2 trade places; bit 3 selects the bright
    // range. Foreground 12 becomes 90 + 1 = 91, and background 1 becomes 40 + 4 = 44.
    static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return (colour & 8 ? base + 60 : base) + kAnsi[colour & 7];
}

void ExpectShows(const Screen& s, const CellBuffer& b, const char* when)
{
    for (int r = 0; r < b.rows(); ++r)
        for (int c = 0; c < b.cols(); ++c) {
            const Cell& want = b.at(c, r);
            const Shown& got = s.At(c, r);
            // The buffer may hold control codes, and RandomCell puts 0x07 there, so the screen is
            // compared with the glyph SafeGlyph makes of it.
            ASSERT_EQ(got.glyph, SafeGlyph(want.glyph)) << when << " at " << c << "," << r;
            // Every colour explicit, light gray on black too.
            ASSERT_EQ(got.fg, Sgr(want.attr.fg, 30)) << when << " at " << c << "," << r;
            ASSERT_EQ(got.bg, Sgr(want.attr.bg, 40)) << when << " at " << c << "," << r;
            ASSERT_EQ(got.bold, (want.attr.flags & kBold) != 0) << when << " at " << c << "," << r;
            ASSERT_EQ(got.reverse, (want.attr.flags & kReverse) != 0) << when << " at " << c << "," << r;
        }
}

Cell RandomCell(std::mt19937& rng)
{
    // The mix covers UTF-8 of one, two and three bytes and one control code that must not reach
    // the terminal as it is.
    static const char32_t kGlyphs[] = {U' ', U'a', U'Z', U'\u2502', U'\u00e9', 0x07, U'#'};
    Cell c;
    c.glyph = kGlyphs[rng() % 7];
    c.attr = Attr{uint8_t(rng() % 16), uint8_t(rng() % 3 == 0 ? rng() % 16 : unsigned(kBlack)),
                  uint8_t(rng() % 5 == 0 ? (rng() % 2 ? kBold : kReverse) : 0)};
    if (rng() % 3 == 0) c.attr = Attr{};
    return c;
}

// A screen like the logger's: a fixed header, a list that takes n new lines.
void ScrollList(CellBuffer& b, int first, int n, std::mt19937& rng)
{
    // Rows are filled from the top so that row r + n is still the old one when it is copied. With
    // 12 rows and n = 3, row 2 takes row 5, and rows 9 to 11 get random cells. The buffer sees
    // only set calls; nothing tells the writer that a block moved.
    for (int r = first; r < b.rows(); ++r)
        for (int c = 0; c < b.cols(); ++c)
            b.set(c, r, r + n < b.rows() ? b.at(c, r + n) : RandomCell(rng));
}

} // namespace

TEST(FrameWriter, FramesOfChangesAndMovedBlocksLeaveTheScreenShowingTheBuffer)
{
    const int cols = 24, rows = 12;
    std::mt19937 rng(7);
    FrameWriter w;
    w.set_strings(AnsiStrings());
    w.reset(cols, rows);
    Screen screen(cols, rows);
    CellBuffer b(cols, rows);
    for (int frame = 0; frame < 200; ++frame) {
        switch (frame % 5) {
        case 0: // scattered cells
            for (int i = 0; i < 20; ++i) b.set(int(rng() % cols), int(rng() % rows), RandomCell(rng));
            break;
        case 1: case 2: case 3: // the list moves up by 1..4 lines under a 2-row header
            ScrollList(b, 2, 1 + int(rng() % 4), rng);
            break;
        default: // nothing changed
            break;
        }
        if (frame == 100) { // the terminal forgot what it showed
            // Without the reset the writer would still count the wiped cells as shown and skip
            // them. The bytes played next also leave a red pen, so it may not rely on its old pen
            // either.
            w.reset(cols, rows);
            screen.Play("\x1b[31m\x1b[H\x1b[2J"); // something else drew over it
        }
        std::string out;
        w.render(b, 3, 4, frame % 7 == 0, out);
        // Render leaves this to its caller. Cleared here, the damage seen by the next render comes
        // from the next frame's changes alone.
        b.clear_damage();
        screen.Play(out);
        ExpectShows(screen, b, ("frame " + std::to_string(frame)).c_str());
        // Since 5 and 7 share no factor, the visible cursor meets each kind of change within 35
        // frames. Its position matters only while it is shown.
        if (frame % 7 == 0) {
            EXPECT_TRUE(screen.cursor_visible());
            EXPECT_EQ(screen.col(), 3);
            EXPECT_EQ(screen.row(), 4);
        } else {
            EXPECT_FALSE(screen.cursor_visible());
        }
    }
}

TEST(FrameWriter, AMovedBlockCostsLessThanDrawingItAndTheLastCellCanBeLeftAlone)
{
    const int cols = 40, rows = 20;
    std::mt19937 rng(3);
    CellBuffer b(cols, rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) b.set(c, r, RandomCell(rng));
    size_t bytes[2];
    for (int scroll = 0; scroll < 2; ++scroll) {
        CellBuffer frame = b;
        FrameWriter w;
        TermStrings t = AnsiStrings();
        t.csr_ansi = scroll == 1;
        w.set_strings(t);
        w.reset(cols, rows);
        Screen screen(cols, rows);
        std::string out;
        w.render(frame, 0, 0, false, out);
        screen.Play(out);
        ScrollList(frame, 1, 2, rng);
        // Drops the bytes of the first, full drawing, so that only the frame after the move is
        // measured.
        out.clear();
        w.render(frame, 0, 0, false, out);
        screen.Play(out);
        ExpectShows(screen, frame, scroll ? "scrolled" : "drawn");
        bytes[scroll] = out.size();
    }
    // Drawing touches rows 1 to 19, while a move needs only the 2 new rows and a few control
    // sequences. The factor of 3 is well inside that gap and leaves room for the random
    // attributes, which differ between the runs.
    EXPECT_LT(bytes[1] * 3, bytes[0]) << "the moved block was drawn cell by cell";

    // A repeated line: the last rows show the same as before the move, so
    // nothing marks them damaged, but the move blanked them.
    {
        CellBuffer frame(cols, rows);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                frame.set(c, r, r < rows - 2 ? RandomCell(rng) : Cell{U'C', Attr{kWhite, kRed, 0}});
        FrameWriter w;
        w.set_strings(AnsiStrings());
        w.reset(cols, rows);
        Screen screen(cols, rows);
        std::string out;
        w.render(frame, 0, 0, false, out);
        screen.Play(out);
        // Needed for the case to arise: damage left from filling the buffer would cover the last
        // rows and get them redrawn anyway.
        frame.clear_damage();
        // Rows 0 to 17 take the row two below, and rows 18 and 19 are set to what they already
        // hold. Rows 16 to 19 then all show the red line.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c)
                frame.set(c, r, r + 2 < rows ? frame.at(c, r + 2) : frame.at(c, r));
        out.clear();
        w.render(frame, 0, 0, false, out);
        screen.Play(out);
        ExpectShows(screen, frame, "repeated line");
    }

    // A terminal that scrolls when its bottom-right cell is written.
    FrameWriter w;
    TermStrings t = AnsiStrings();
    t.skip_last_cell = true;
    w.set_strings(t);
    w.reset(cols, rows);
    Screen screen(cols, rows);
    b.set(cols - 1, rows - 1, Cell{U'#', Attr{}});
    std::string out;
    w.render(b, 0, 0, false, out);
    screen.Play(out);
    EXPECT_EQ(screen.At(cols - 1, rows - 1).glyph, U' ');
    // The neighbour must be drawn, so the writer may leave out the corner cell but not the end of
    // the row.
    EXPECT_EQ(screen.At(cols - 2, rows - 1).glyph, SafeGlyph(b.at(cols - 2, rows - 1).glyph));
}

// Wide glyphs, marks and a program's colours on the model terminal: a wide
// glyph shows only with its tail and room for both halves, and a cell
// written over half of one leaves no stray half.
TEST(FrameWriter, WideGlyphsMarksAndProgramColours)
{
    const int cols = 8, rows = 2;
    TermStrings t = AnsiStrings();
    t.colours = 256;
    t.rgb = true;
    t.dim = "\x1b[2m";
    t.italic = "\x1b[3m";
    for (int i = 16; i < 256; ++i) {
        t.setaf[i] = "\x1b[38;5;" + std::to_string(i) + "m";
        t.setab[i] = "\x1b[48;5;" + std::to_string(i) + "m";
    }
    FrameWriter w;
    w.set_strings(t);
    w.reset(cols, rows);
    Screen screen(cols, rows);
    CellBuffer b(cols, rows);
    const char32_t acute[] = {U'\u0301'};
    auto draw = [&](const char* when) {
        std::string out;
        w.render(b, 0, 0, false, out);
        screen.Play(out);
        b.clear_damage();
        SCOPED_TRACE(when);
    };

    b.set(0, 0, Cell{U'中', Attr{kColourIndexed | 196, kBlack, kDim}});
    b.set(1, 0, Cell{kWideTail, Attr{kColourIndexed | 196, kBlack, kDim}});
    b.set(2, 0, Cell{U'e', Attr{kColourRgb | 0x102030, kBlack, kItalic}, InternMarks(acute, 1)});
    b.set(4, 0, Cell{kWideTail, Attr{}});  // a tail without its glyph
    b.set(7, 0, Cell{U'文', Attr{}});       // a wide glyph with no room
    draw("first frame");
    EXPECT_EQ(screen.At(0, 0).glyph, U'中');
    EXPECT_EQ(screen.At(0, 0).width, 2);
    EXPECT_EQ(screen.At(0, 0).fg, 1000 + 196);
    EXPECT_TRUE(screen.At(0, 0).dim);
    EXPECT_EQ(screen.At(1, 0).width, 0);
    EXPECT_EQ(screen.At(2, 0).glyph, U'e');
    EXPECT_EQ(screen.At(2, 0).marks, std::u32string(U"\u0301"));
    EXPECT_EQ(screen.At(2, 0).fg, 0x1102030);
    EXPECT_TRUE(screen.At(2, 0).italic);
    EXPECT_EQ(screen.At(4, 0).glyph, U' ');
    EXPECT_EQ(screen.At(7, 0).glyph, U' ');

    // A narrow glyph over the wide one's left half: its right half, still a
    // tail in the buffer, shows blank.
    b.set(0, 0, Cell{U'x', Attr{}});
    draw("narrow over wide");
    EXPECT_EQ(screen.At(0, 0).glyph, U'x');
    EXPECT_EQ(screen.At(1, 0).glyph, U' ');
    EXPECT_EQ(screen.At(1, 0).width, 1);

    // A wide glyph over a narrow one and the marked e.
    b.set(1, 0, Cell{U'😀', Attr{}});
    b.set(2, 0, Cell{kWideTail, Attr{}});
    draw("wide over narrow");
    EXPECT_EQ(screen.At(1, 0).glyph, U'😀');
    EXPECT_EQ(screen.At(2, 0).width, 0);
    EXPECT_EQ(screen.At(0, 0).glyph, U'x');

    // Without 24-bit colours the nearest of the 256; with 16, of the 16.
    t.rgb = false;
    FrameWriter w256;
    w256.set_strings(t);
    w256.reset(cols, rows);
    Screen s256(cols, rows);
    CellBuffer c(cols, rows);
    c.set(0, 0, Cell{U'a', Attr{kColourRgb | 0xFF0000, kBlack, 0}});
    c.set(1, 0, Cell{U'b', Attr{kColourIndexed | 196, kBlack, 0}});
    std::string out;
    w256.render(c, 0, 0, false, out);
    s256.Play(out);
    EXPECT_EQ(s256.At(0, 0).fg, 1000 + 196);
    FrameWriter w16;
    w16.set_strings(AnsiStrings());
    w16.reset(cols, rows);
    Screen s16(cols, rows);
    out.clear();
    w16.render(c, 0, 0, false, out);
    s16.Play(out);
    EXPECT_EQ(s16.At(0, 0).fg, 91) << "pure red is the bright red of the 16";
    EXPECT_EQ(s16.At(1, 0).fg, 91);
}
