/*
 * Code page 437: every byte has a glyph, control bytes and bytes above 0x7F
 * included, so that no byte of a text ever reaches the terminal raw.
 */
#pragma once

#include <cstdint>

namespace qelm::term {

char32_t Cp437Glyph(uint8_t byte) noexcept;
// The byte whose glyph is cp, for typed characters: 0x20 to 0xFF only (the
// pictures of control bytes are not typed back into control bytes); -1 when
// the code page has no such glyph.
int Cp437FromGlyph(char32_t cp) noexcept;
// The last line of defence before the terminal: a control code point (below
// 0x20, 0x7F to 0x9F) becomes the picture of that byte, anything that is not
// a Unicode scalar value becomes '?'; every other code point is kept.
char32_t SafeGlyph(char32_t cp) noexcept;
// Writes the UTF-8 form of a code point; returns the byte count (1 to 4).
int EncodeUtf8(char32_t cp, char out[4]) noexcept;

} // namespace qelm::term
