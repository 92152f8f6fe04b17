// Reading a text's bytes as cells: UTF-8 characters with their widths,
// marks, format characters, bytes that are not UTF-8, and SGR sequences.
#include <gtest/gtest.h>

#include <string>

#include "platform/term/cp437.h"
#include "platform/term/text_reader.h"

using namespace qelm::term;

namespace {

// Four bytes hold the longest UTF-8 character. The string is built from the returned length, so b
// needs no terminator.
std::string Utf8(char32_t cp)
{
    char b[4];
    return std::string(b, static_cast<size_t>(EncodeUtf8(cp, b)));
}

// The steps as words: a glyph as itself ("2" before a wide one), a mark
// after "+", a tab as "\t", an SGR sequence as "m".
std::string Steps(const std::string& bytes, bool utf8, bool sgr)
{
    TextReader r(bytes.data(), bytes.size(), utf8, sgr);
    TextStep s;
    std::string out;
    size_t next = 0;
    while (r.next(s)) {
        // Each step must begin where the last one ended. With the check after the loop this proves
        // that every byte belongs to exactly one step: "caf\xC3\xA9" as UTF-8 gives lengths 1, 1,
        // 1 and 2, which end at 5.
        EXPECT_EQ(s.at, next) << "steps leave out or repeat bytes";
        next = s.at + s.len;
        if (!out.empty())
            out += ' ';
        switch (s.kind) {
        case TextStep::kGlyph: out += (s.width == 2 ? "2" : "") + Utf8(s.glyph); break;
        case TextStep::kMark: out += "+" + Utf8(s.glyph); break;
        case TextStep::kTab: out += "\\t"; break;
        case TextStep::kPen: out += "m"; break;
        }
    }
    EXPECT_EQ(next, bytes.size());
    return out;
}

// Runs the reader to its end and takes the pen left by the last sequence; the steps themselves are
// ignored.
SgrPen PenAfter(const std::string& bytes)
{
    TextReader r(bytes.data(), bytes.size(), true, true);
    TextStep s;
    while (r.next(s)) {
    }
    return r.pen();
}

} // namespace

TEST(TextReader, BytesBecomeGlyphsMarksTabsAndPens)
{
    // Bytes that do not form a valid character fall back to one glyph each. In "\xE2\x82z" the z
    // cannot continue the sequence, so E2 and 82 become Γ and é, and z is read on its own. The
    // overlong C0 AF, which would spell "/", and the surrogate ED A0 80, which would be U+D800, go
    // the same way.
    struct Case {
        const char* what;
        std::string bytes;
        // With sgr on, only a complete sequence ending in m becomes a pen step; without it, or
        // when the sequence is cut off, ESC shows as ← and the rest as plain characters.
        bool utf8, sgr;
        std::string steps;
    } cases[] = {
        {"UTF-8 text", "caf\xC3\xA9", true, false, "c a f é"},
        {"the same bytes without UTF-8", "caf\xC3\xA9", false, false, "c a f ├ ⌐"},
        {"wide characters", "\xE4\xB8\xAD\xF0\x9F\x98\x80", true, false, "2中 2😀"},
        {"a combining mark joins", "e\xCC\x81", true, false, "e +\xCC\x81"},
        {"a mark with nothing before it", "\xCC\x81x", true, false, "+\xCC\x81 x"},
        {"zero-width space, bidi override, BOM", "a\xE2\x80\x8B\xE2\x80\xAE\xEF\xBB\xBF", true, false,
         "a ▯ ▯ ▯"},
        {"no glyph: unassigned, line separator", "\xCD\xB8\xE2\x80\xA8", true, false, "� �"},
        {"C1 control as UTF-8 keeps its bytes' glyphs", "\xC2\x85", true, false, "┬ à"},
        {"truncated sequence", "\xE2\x82z", true, false, "Γ é z"},
        {"overlong", "\xC0\xAF", true, false, "└ »"},
        {"surrogate", "\xED\xA0\x80", true, false, "φ á Ç"},
        {"Latin-1", "\xE9t\xE9", true, false, "Θ t Θ"},
        {"control bytes and a tab", "\x01\x07\tx", true, false, "☺ • \\t x"},
        {"SGR read", "\x1b[31mR\x1b[0m", true, true, "m R m"},
        {"SGR without program colours", "\x1b[31mR", true, false, "← [ 3 1 m R"},
        {"other CSI stays glyphs", "\x1b[2J\x1b[H", true, true, "← [ 2 J ← [ H"},
        {"OSC stays glyphs", "\x1b]2;x\x07", true, true, "← ] 2 ; x •"},
        {"SGR cut off", "\x1b[31", true, true, "← [ 3 1"},
        {"private CSI is not SGR", "\x1b[?25m", true, true, "← [ ? 2 5 m"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Steps(c.bytes, c.utf8, c.sgr), c.steps) << c.what;
}

TEST(TextReader, SgrSetsThePen)
{
    // The colour and its set flag are separate fields, so an expected pen has to fill in both.
    auto fg = [](uint32_t c) {
        SgrPen p;
        p.fg = c;
        p.fg_set = true;
        return p;
    };
    auto bg = [](uint32_t c) {
        SgrPen p;
        p.bg = c;
        p.bg_set = true;
        return p;
    };
    SgrPen bold_green = fg(kLightGreen);
    bold_green.flags = kBold;
    SgrPen flags;
    flags.flags = kDim | kItalic | kUnderline | kReverse;
    // In the 256-colour form, 9 maps to the palette's kLightRed, while 196 keeps its number under
    // kColourIndexed. Direct colours pack as red, green, blue: 10, 20, 30 become 0x0A141E, and the
    // colon form has an empty colour space field before them. Number 300 is past 255 and changes
    // nothing. After 39 the expected pen still names kRed, but with fg_set off.
    struct Case {
        const char* what;
        std::string bytes;
        SgrPen pen;
    } cases[] = {
        {"ANSI red is the palette's red", "\x1b[31m", fg(kRed)},
        {"bold and bright green", "\x1b[1;92m", bold_green},
        {"background blue", "\x1b[44m", bg(kBlue)},
        {"256 colours", "\x1b[38;5;196m", fg(kColourIndexed | 196)},
        {"256 colours below 16 are the palette", "\x1b[38;5;9m", fg(kLightRed)},
        {"256 colours with colons", "\x1b[38:5:100m", fg(kColourIndexed | 100)},
        {"24-bit background", "\x1b[48;2;1;2;3m", bg(kColourRgb | 0x010203)},
        {"24-bit with colons and a colour space", "\x1b[38:2::10:20:30m", fg(kColourRgb | 0x0A141E)},
        {"flags", "\x1b[2;3;4;7m", flags},
        {"reset", "\x1b[1;31m\x1b[0m", SgrPen{}},
        {"empty is reset", "\x1b[1;31m\x1b[m", SgrPen{}},
        {"normal intensity", "\x1b[1;2m\x1b[22m", SgrPen{}},
        {"underline off by sub-parameter", "\x1b[4m\x1b[4:0m", SgrPen{}},
        {"default foreground", "\x1b[31m\x1b[39m", [] { SgrPen p; p.fg = kRed; return p; }()},
        {"a colour out of range is left out", "\x1b[38;5;300m", SgrPen{}},
        {"unknown parameters are left out", "\x1b[5;8;9m", SgrPen{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PenAfter(c.bytes), c.pen) << c.what;
}

TEST(TextReader, CellsOfAText)
{
    // The wide character fills columns 0 and 1, the a column 2, and the tab runs from 3 to the
    // stop at 8. The literal is split because a is a hex digit and would otherwise be read as part
    // of \xAD.
    EXPECT_EQ(TextCells("\xE4\xB8\xAD" "a\t", 5, true, false), 8);
    EXPECT_EQ(TextCells("e\xCC\x81", 3, true, false), 1);
    // Without UTF-8 each of the three bytes takes a cell of its own.
    EXPECT_EQ(TextCells("e\xCC\x81", 3, false, false), 3);
    // The four bytes of the sequence take no cell; only B does.
    EXPECT_EQ(TextCells("\x1b[1mB", 5, true, true), 1);
    EXPECT_EQ(CharWidth(U'中'), 2);
    EXPECT_EQ(CharWidth(U'\u0301'), 0);
}

TEST(MarkTable, SequencesKeepTheirNumber)
{
    // Both sequences begin with the same mark, so their numbers can differ only if the whole
    // sequence is compared.
    const char32_t acute[] = {U'\u0301'}, two[] = {U'\u0301', U'\u0323'};
    uint16_t a = InternMarks(acute, 1), b = InternMarks(two, 2);
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    // Interning the same marks again must give the same number. Zero is kept for no marks at all,
    // which is why a real sequence may not get it.
    EXPECT_EQ(InternMarks(acute, 1), a);
    EXPECT_EQ(InternMarks(acute, 0), 0);
    // MarksOf writes into the caller's array, so it needs room for kMaxMarks. The marks come back
    // in the order they were given.
    char32_t out[kMaxMarks];
    ASSERT_EQ(MarksOf(b, out), 2);
    EXPECT_EQ(out[1], U'\u0323');
    const char32_t many[] = {U'\u0301', U'\u0302', U'\u0303', U'\u0304', U'\u0305', U'\u0306'};
    EXPECT_EQ(MarksOf(InternMarks(many, 6), out), kMaxMarks) << "more marks than a cell holds are dropped";
}
