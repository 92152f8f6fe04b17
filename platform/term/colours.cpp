/*
 * Colour reduction: see colours.h.  Distances are plain squared RGB
 * distances: near enough for telling colours apart, which is all a log
 * line's colour is for.
 */
#include "platform/term/colours.h"

#include "platform/term/cell_buffer.h"

namespace qelm::term {
namespace {

// The 16 in the old palette's order, with xterm's default values.
constexpr uint32_t kPalette[16] = {
    0x000000, 0x0000EE, 0x00CD00, 0x00CDCD, 0xCD0000, 0xCD00CD, 0xCDCD00, 0xE5E5E5,
    0x7F7F7F, 0x5C5CFF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF,
};
// Terminal colour numbers 0 to 15 in the old palette's order.
constexpr uint8_t kOldOfAnsi[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
constexpr int kCube[6] = {0, 95, 135, 175, 215, 255};

uint32_t IndexedRgb(unsigned n) noexcept
{
    if (n < 16)
        return kPalette[kOldOfAnsi[n]];
    if (n < 232) {
        n -= 16;
        return static_cast<uint32_t>(kCube[n / 36] << 16 | kCube[n / 6 % 6] << 8 | kCube[n % 6]);
    }
    uint32_t g = 8 + 10 * (n - 232);
    return g << 16 | g << 8 | g;
}

long Distance(uint32_t a, uint32_t b) noexcept
{
    long dr = static_cast<long>(a >> 16 & 0xFF) - static_cast<long>(b >> 16 & 0xFF);
    long dg = static_cast<long>(a >> 8 & 0xFF) - static_cast<long>(b >> 8 & 0xFF);
    long db = static_cast<long>(a & 0xFF) - static_cast<long>(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}

int CubeStep(unsigned v) noexcept
{
    return v < 48 ? 0 : v < 115 ? 1 : static_cast<int>((v - 35) / 40);
}

} // namespace

uint32_t ColourRgb(uint32_t colour) noexcept
{
    if (colour < 16)
        return kPalette[colour];
    if (colour & kColourRgb)
        return colour & 0xFFFFFF;
    return IndexedRgb(colour & 0xFF);
}

int NearestOf16(uint32_t colour) noexcept
{
    if (colour < 16)
        return static_cast<int>(colour);
    uint32_t rgb = ColourRgb(colour);
    int best = 0;
    for (int i = 1; i < 16; ++i)
        if (Distance(rgb, kPalette[i]) < Distance(rgb, kPalette[best]))
            best = i;
    return best;
}

int NearestOf256(uint32_t colour) noexcept
{
    if (colour < 16) {
        for (int n = 0; n < 16; ++n)
            if (kOldOfAnsi[n] == colour)
                return n;
    }
    if (!(colour & kColourRgb))
        return static_cast<int>(colour & 0xFF);
    uint32_t rgb = colour & 0xFFFFFF;
    unsigned r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    int cube = 16 + 36 * CubeStep(r) + 6 * CubeStep(g) + CubeStep(b);
    unsigned avg = (r + g + b) / 3;
    // (avg - 3) / 10 is at most 23 for avg up to 238: the ramp's last step.
    int grey = avg > 238 ? 255 : 232 + static_cast<int>(avg < 8 ? 0 : (avg - 3) / 10);
    return Distance(rgb, IndexedRgb(static_cast<unsigned>(grey))) < Distance(rgb, IndexedRgb(static_cast<unsigned>(cube)))
               ? grey
               : cube;
}

} // namespace qelm::term
