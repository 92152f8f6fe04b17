/*
 * The text reader: see text_reader.h.  Widths come from the C library's
 * table (wcwidth) and its "combining" class, read under a UTF-8 locale of
 * their own on the calling thread, so neither the process's locale nor any
 * other thread's changes.
 */
#include "platform/term/text_reader.h"

#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>

#include "platform/term/cp437.h"
#include "platform/term/utf8.h"

namespace qelm::term {
namespace {

std::atomic<bool> g_utf8{false};

locale_t Utf8Locale() noexcept
{
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// How a character shows: its cells (-1: no glyph), and whether it is a
// combining mark.  The table is only asked for characters it may not know
// at a glance.
struct Shape {
    int width;
    bool combining;
};

Shape ShapeOf(char32_t cp) noexcept
{
    locale_t loc = Utf8Locale();
    static thread_local wctype_t combining = wctype_l("combining", loc);
    locale_t old = uselocale(loc);
    Shape s{wcwidth(static_cast<wchar_t>(cp)), false};
    uselocale(old);
    if (s.width == 0)
        s.combining = iswctype_l(static_cast<wint_t>(cp), combining, loc) != 0;
    return s;
}

// A small cache of shapes, by the low bits of the code point: text repeats
// its characters.
struct ShapeCache {
    char32_t cp[256] = {};
    Shape shape[256] = {};
};

Shape CachedShape(char32_t cp) noexcept
{
    static thread_local ShapeCache cache;
    unsigned k = cp & 0xFF;
    if (cache.cp[k] != cp || cp == 0) {
        cache.cp[k] = cp;
        cache.shape[k] = ShapeOf(cp);
    }
    return cache.shape[k];
}

// The old palette's order (blue is bit 0) and ANSI's (red is bit 0) map
// onto each other by the same swap.
constexpr uint8_t kAnsiOld[8] = {0, 4, 2, 6, 1, 5, 3, 7};

uint32_t IndexedColour(unsigned n) noexcept
{
    if (n < 8)
        return kAnsiOld[n];
    if (n < 16)
        return kAnsiOld[n - 8] + 8u;
    return kColourIndexed | (n & 0xFF);
}

constexpr size_t kMaxSgr = 64;    // a longer sequence is shown as glyphs
constexpr int kMaxParams = 32;
constexpr int kMaxSubs = 6;

} // namespace

void SetTextUtf8(bool on) noexcept { g_utf8.store(on && Utf8Locale() != static_cast<locale_t>(0)); }

bool TextUtf8() noexcept { return g_utf8.load(std::memory_order_relaxed); }

bool EnvironmentIsUtf8() noexcept
{
    locale_t env = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    bool utf8 = false;
    if (env != static_cast<locale_t>(0)) {
        const char* cs = nl_langinfo_l(CODESET, env);
        utf8 = cs && strcmp(cs, "UTF-8") == 0;
        freelocale(env);
    } else {
        // A locale named but not installed here: its name says what the
        // terminal speaks.
        const char* name = getenv("LC_ALL");
        if (!name || !*name)
            name = getenv("LC_CTYPE");
        if (!name || !*name)
            name = getenv("LANG");
        utf8 = name && (strcasestr(name, "utf-8") || strcasestr(name, "utf8"));
    }
    return utf8 && Utf8Locale() != static_cast<locale_t>(0);
}

bool TextReader::sgr_at(size_t i, TextStep& s) noexcept
{
    if (i + 2 >= n_ || p_[i + 1] != '[')
        return false;
    size_t j = i + 2;
    while (j < n_ && j - i < kMaxSgr && ((p_[j] >= '0' && p_[j] <= '9') || p_[j] == ';' || p_[j] == ':'))
        ++j;
    if (j >= n_ || p_[j] != 'm')
        return false;
    apply_sgr(p_ + i + 2, j - (i + 2));
    s.kind = TextStep::kPen;
    s.at = i;
    s.len = j + 1 - i;
    return true;
}

void TextReader::apply_sgr(const unsigned char* p, size_t n) noexcept
{
    // Parameters split by ';', each with sub-parameters split by ':'.
    unsigned v[kMaxParams][kMaxSubs] = {};
    int subs[kMaxParams] = {};
    int count = 0;
    for (size_t i = 0; count < kMaxParams;) {
        int k = 0;
        unsigned* cur = v[count];
        for (; i < n && p[i] != ';'; ++i) {
            if (p[i] == ':') {
                if (k + 1 < kMaxSubs)
                    ++k;
                continue;
            }
            if (cur[k] < 100000)
                cur[k] = cur[k] * 10 + (p[i] - '0');
        }
        subs[count++] = k + 1;
        if (i >= n)
            break;
        ++i; // the ';'
    }
    SgrPen& pen = pen_;
    for (int k = 0; k < count; ++k) {
        unsigned a = v[k][0];
        if (a == 38 || a == 48) {
            // 38;5;N or 38;2;R;G;B, or the same with colons (38:2::R:G:B).
            unsigned mode, c[3] = {};
            bool ok = false;
            uint32_t colour = 0;
            if (subs[k] > 1) {
                mode = v[k][1];
                if (mode == 5 && subs[k] > 2) {
                    colour = IndexedColour(v[k][2]);
                    ok = v[k][2] < 256;
                } else if (mode == 2 && subs[k] >= 5) {
                    int f = subs[k] >= 6 ? 3 : 2; // the colour space id, when given, first
                    c[0] = v[k][f], c[1] = v[k][f + 1], c[2] = v[k][f + 2];
                    ok = true;
                    colour = kColourRgb;
                }
            } else if (k + 1 < count) {
                mode = v[k + 1][0];
                if (mode == 5 && k + 2 < count) {
                    colour = IndexedColour(v[k + 2][0]);
                    ok = v[k + 2][0] < 256;
                    k += 2;
                } else if (mode == 2 && k + 4 < count) {
                    c[0] = v[k + 2][0], c[1] = v[k + 3][0], c[2] = v[k + 4][0];
                    ok = true;
                    colour = kColourRgb;
                    k += 4;
                } else {
                    k += 1;
                }
            }
            if (ok && colour == kColourRgb) {
                ok = c[0] < 256 && c[1] < 256 && c[2] < 256;
                colour |= c[0] << 16 | c[1] << 8 | c[2];
            }
            if (ok) {
                (a == 38 ? pen.fg : pen.bg) = colour;
                (a == 38 ? pen.fg_set : pen.bg_set) = true;
            }
            continue;
        }
        switch (a) {
        case 0: pen = SgrPen{}; break;
        case 1: pen.flags |= kBold; break;
        case 2: pen.flags |= kDim; break;
        case 3: pen.flags |= kItalic; break;
        case 4:
            if (subs[k] > 1 && v[k][1] == 0)
                pen.flags &= static_cast<uint8_t>(~kUnderline);
            else
                pen.flags |= kUnderline;
            break;
        case 7: pen.flags |= kReverse; break;
        case 21: pen.flags |= kUnderline; break;
        case 22: pen.flags &= static_cast<uint8_t>(~(kBold | kDim)); break;
        case 23: pen.flags &= static_cast<uint8_t>(~kItalic); break;
        case 24: pen.flags &= static_cast<uint8_t>(~kUnderline); break;
        case 27: pen.flags &= static_cast<uint8_t>(~kReverse); break;
        case 39: pen.fg_set = false; break;
        case 49: pen.bg_set = false; break;
        default:
            if (a >= 30 && a <= 37) {
                pen.fg = IndexedColour(a - 30), pen.fg_set = true;
            } else if (a >= 90 && a <= 97) {
                pen.fg = IndexedColour(a - 90 + 8), pen.fg_set = true;
            } else if (a >= 40 && a <= 47) {
                pen.bg = IndexedColour(a - 40), pen.bg_set = true;
            } else if (a >= 100 && a <= 107) {
                pen.bg = IndexedColour(a - 100 + 8), pen.bg_set = true;
            }
            // Anything else (blink, conceal, strike, fonts) is left out.
            break;
        }
    }
}

bool TextReader::next(TextStep& s) noexcept
{
    if (i_ >= n_)
        return false;
    const size_t i = i_;
    const unsigned char b = p_[i];
    s.at = i;
    s.len = 1;
    s.width = 1;
    if (b < 0x80) {
        if (b == '\t') {
            s.kind = TextStep::kTab;
        } else if (b == 0x1B && sgr_ && sgr_at(i, s)) {
            i_ = i + s.len;
            return true;
        } else {
            s.kind = TextStep::kGlyph;
            s.glyph = Cp437Glyph(b);
        }
        i_ = i + 1;
        return true;
    }
    char32_t cp = 0;
    int n = utf8_ ? Utf8Sequence(p_ + i, p_ + n_, &cp) : 0;
    if (n == 0 || cp < 0xA0) {
        // Not UTF-8 here, or a control character (C1): the byte as always.
        s.kind = TextStep::kGlyph;
        s.glyph = Cp437Glyph(b);
        i_ = i + 1;
        return true;
    }
    s.len = static_cast<size_t>(n);
    i_ = i + s.len;
    Shape sh = CachedShape(cp);
    if (sh.width == 0 && sh.combining) {
        s.kind = TextStep::kMark;
        s.glyph = cp;
        return true;
    }
    s.kind = TextStep::kGlyph;
    if (sh.width == 0)
        s.glyph = kFormatGlyph;
    else if (sh.width < 0)
        s.glyph = kUnprintable;
    else
        s.glyph = cp;
    s.width = sh.width == 2 ? 2 : 1;
    return true;
}

int CharWidth(char32_t cp) noexcept
{
    if (Utf8Locale() == static_cast<locale_t>(0))
        return cp < 0x7F && cp >= 0x20 ? 1 : -1;
    return CachedShape(cp).width;
}

int TextCells(const char* p, size_t n, bool utf8, bool sgr) noexcept
{
    TextReader r(p, n, utf8, sgr);
    TextStep s;
    int col = 0;
    while (r.next(s)) {
        if (s.kind == TextStep::kGlyph)
            col += s.width;
        else if (s.kind == TextStep::kTab)
            col = (col / 8 + 1) * 8;
    }
    return col;
}

} // namespace qelm::term
