// The code page 437 table, the UTF-8 encoder and the control-glyph guard.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/term/cp437.h"
#include "platform/term/input_decoder.h"
#include "platform/winsys.h"

using namespace qelm::term;

namespace {

// Four bytes hold the longest UTF-8 form. The string is built from the returned length, since
// nothing here relies on a terminator.
std::string Utf8(char32_t cp)
{
    char b[4];
    return std::string(b, static_cast<size_t>(EncodeUtf8(cp, b)));
}

// Covers C0, DEL and also C1 (0x80 to 0x9F), because a terminal may act on those code points as
// 8-bit controls.
bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

} // namespace

TEST(Cp437, EveryControlByteHasItsPicture)
{
    // Indexed by byte value. Byte 0 shows as a space, the same glyph as byte 0x20.
    const char32_t expected[32] = {
        U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
        U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
        U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
        U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    };
    for (int b = 0; b < 32; ++b)
        EXPECT_EQ(Cp437Glyph(static_cast<uint8_t>(b)), expected[b]) << "byte " << b;
    EXPECT_EQ(Cp437Glyph(0x7F), U'\u2302');
}

TEST(Cp437, HighBytesSpotChecks)
{
    struct Case {
        uint8_t byte;
        char32_t glyph;
    } cases[] = {
        {0x80, U'Ç'}, {0x81, U'ü'}, {0x8E, U'Ä'}, {0x9B, U'¢'}, {0x9E, U'₧'}, {0x9F, U'ƒ'},
        {0xA0, U'á'}, {0xA9, U'⌐'}, {0xAE, U'«'}, {0xB0, U'░'}, {0xB3, U'│'}, {0xBA, U'║'},
        {0xBF, U'┐'}, {0xC4, U'─'}, {0xC5, U'┼'}, {0xC9, U'╔'}, {0xCD, U'═'}, {0xCE, U'╬'},
        {0xD9, U'┘'}, {0xDA, U'┌'}, {0xDB, U'█'}, {0xDF, U'▀'}, {0xE0, U'α'}, {0xE1, U'ß'},
        {0xE3, U'π'}, {0xE6, U'µ'}, {0xEA, U'Ω'}, {0xEC, U'∞'}, {0xF0, U'≡'}, {0xF1, U'±'},
        {0xF6, U'÷'}, {0xF8, U'°'}, {0xFB, U'√'}, {0xFC, U'ⁿ'}, {0xFD, U'²'}, {0xFE, U'■'},
        {0xFF, U'\u00A0'}, {'A', U'A'}, {'~', U'~'}, {' ', U' '},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cp437Glyph(c.byte), c.glyph) << "byte 0x" << std::hex << int(c.byte);
}

TEST(Cp437, NoGlyphIsAControlAndNoneRepeats)
{
    std::set<char32_t> seen;
    // Starts at 1 because byte 0 shares its space with 0x20 and would count as a repeat; it gets
    // its own control check after the loop.
    for (int b = 1; b < 256; ++b) {
        char32_t g = Cp437Glyph(static_cast<uint8_t>(b));
        EXPECT_FALSE(IsControl(g)) << "byte " << b;
        // Unique glyphs are what lets typed text map back to one byte.
        EXPECT_TRUE(seen.insert(g).second) << "byte " << b << " repeats a glyph";
    }
    EXPECT_FALSE(IsControl(Cp437Glyph(0)));
}

TEST(Cp437, EncodeUtf8KnownForms)
{
    // U+07FF is the last code point that fits two bytes. Input that cannot be encoded comes out as
    // the three bytes of U+FFFD, not as an empty string.
    struct Case {
        char32_t cp;
        const char* bytes;
    } cases[] = {
        {U'A', "A"},
        {U'\u00E9', "\xC3\xA9"},
        {U'\u07FF', "\xDF\xBF"},
        {U'\u2500', "\xE2\x94\x80"},
        {U'\uFFFD', "\xEF\xBF\xBD"},
        {U'\U0001F600', "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},   // a surrogate is not a character
        {0x110000, "\xEF\xBF\xBD"}, // beyond Unicode
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(c.cp), c.bytes) << "U+" << std::hex << uint32_t(c.cp);
}

// Typing a glyph gives its byte back: table, encoder and decoder agree.
TEST(Cp437, EveryPrintableGlyphRoundTripsThroughTypedInput)
{
    // One decoder serves the whole loop, so bytes left pending after one glyph would disturb the
    // next.
    InputDecoder dec;
    for (int b = 0x21; b < 0x100; ++b) {
        if (b == 0x7F)
            continue;
        std::vector<qelm::term::InputEvent> out;
        std::string s = Utf8(Cp437Glyph(static_cast<uint8_t>(b)));
        dec.feed(s.data(), s.size(), out);
        ASSERT_EQ(out.size(), 1u) << "byte " << b;
        EXPECT_EQ(out[0].fs, KC_CHAR) << "byte " << b;
        // The event carries the code page byte, not the code point: Ç is fed as C3 87 and must
        // arrive as 0x80.
        EXPECT_EQ(out[0].ch, b);
    }
    // The pictures of control bytes are not typed back into control bytes.
    EXPECT_EQ(Cp437FromGlyph(U'\u263A'), -1);
    // The euro sign has no place in this table, so the lookup answers -1 instead of a similar
    // character.
    EXPECT_EQ(Cp437FromGlyph(U'€'), -1);
}

TEST(Cp437, SafeGlyphLeavesNoControlCodePoint)
{
    for (char32_t cp = 0; cp < 0x100; ++cp)
        EXPECT_FALSE(IsControl(SafeGlyph(cp))) << "U+" << std::hex << uint32_t(cp);
    // A control code point is replaced by the picture of the same byte, here entry 27 of the table
    // above.
    EXPECT_EQ(SafeGlyph(0x1B), U'\u2190');
    EXPECT_EQ(SafeGlyph(0x9B), U'¢'); // the 8-bit CSI
    // A lone surrogate becomes a question mark here, whereas EncodeUtf8 turns one into U+FFFD.
    EXPECT_EQ(SafeGlyph(0xDC00), U'?');
    EXPECT_EQ(SafeGlyph(U'╬'), U'╬');
}
