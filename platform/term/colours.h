/*
 * Colours a terminal may lack: a 256-colour or 24-bit colour of a cell
 * (cell_buffer.h) brought down to what the terminal shows, by the nearest
 * colour of the xterm palette.
 */
#pragma once

#include <cstdint>

namespace qelm::term {

// The colour's red, green and blue as 0xRRGGBB (a palette colour by the
// xterm default palette).
uint32_t ColourRgb(uint32_t colour) noexcept;
// The nearest of the 16 (old palette order, 0 to 15).
int NearestOf16(uint32_t colour) noexcept;
// The nearest of the 256-colour palette (terminal numbers, 0 to 255).
int NearestOf256(uint32_t colour) noexcept;

} // namespace qelm::term
