/*
 * Code page 437: every byte has a glyph, control bytes and bytes above 0x7F
 * included, so that no byte of a text ever reaches the terminal raw.
 */
#pragma once

#include <cstdint>

namespace qelm::term {

char32_t Cp437Glyph(uint8_t byte) noexcept;
// Writes the UTF-8 form of a code point; returns the byte count (1 to 4).
int EncodeUtf8(char32_t cp, char out[4]) noexcept;

} // namespace qelm::term
