/*
 * WC_STATIC: text, group boxes, rectangles and frames that take no input.
 * The text is the window's own (the core keeps it); SS_TEXT lays it out with
 * the DT_* flags of the style: left, centred or right, top, centred or
 * bottom, broken at words with DT_WORDBREAK, and a "~" mnemonic shown
 * underlined with DT_MNEMONIC.  Line feeds start new lines.
 */
#include <string_view>
#include <vector>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"

namespace qelm::controls {

namespace {

struct Line {
    size_t start; // offset in the label
    size_t len;
};

// Splits at line feeds and, with wrap, at the last blank that fits.
std::vector<Line> Lines(std::string_view s, int width, bool wrap) noexcept
{
    std::vector<Line> out;
    size_t w = width > 0 ? static_cast<size_t>(width) : 1;
    size_t i = 0;
    while (i <= s.size()) {
        size_t end = s.find('\n', i);
        if (end == std::string_view::npos)
            end = s.size();
        size_t pos = i;
        while (wrap && end - pos > w) {
            size_t cut = s.rfind(' ', pos + w);
            if (cut == std::string_view::npos || cut < pos)
                cut = pos + w; // one word longer than the line: break it
            out.push_back({pos, cut - pos});
            pos = cut;
            while (pos < end && s[pos] == ' ')
                ++pos;
        }
        out.push_back({pos, end - pos});
        i = end + 1;
    }
    return out;
}

void PaintText(win::Painter& p, ULONG style, const std::string& raw, term::Attr attr) noexcept
{
    int w = p.width(), h = p.height();
    Mnemonic m;
    if (style & DT_MNEMONIC)
        m = ParseMnemonic(raw);
    else
        m.label = raw;
    std::vector<Line> lines = Lines(m.label, w, style & DT_WORDBREAK);
    int n = static_cast<int>(lines.size());
    int row = 0;
    if (style & DT_VCENTER)
        row = (h - n) / 2;
    else if (style & DT_BOTTOM)
        row = h - n;
    if (row < 0)
        row = 0;
    term::Attr mn = Underlined(attr);
    for (const Line& l : lines) {
        int len = static_cast<int>(l.len);
        int col = 0;
        if (style & DT_CENTER)
            col = (w - len) / 2;
        else if (style & DT_RIGHT)
            col = w - len;
        if (col < 0)
            col = 0; // too long: show its start
        const char* s = m.label.data() + l.start;
        size_t at = m.pos >= 0 ? static_cast<size_t>(m.pos) : std::string::npos;
        if (at >= l.start && at < l.start + l.len) {
            size_t k = at - l.start;
            int c = p.text(col, row, s, k, attr);
            c = p.text(c, row, s + k, 1, mn);
            p.text(c, row, s + k + 1, l.len - k - 1, attr);
        } else {
            p.text(col, row, s, l.len, attr);
        }
        if (++row >= h)
            break;
    }
}

void Paint(HWND hwnd) noexcept
{
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    if (win::Painter* p = win::PainterFromHps(hps)) {
        const win::Theme& th = win::CurrentTheme();
        ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
        int w = p->width(), h = p->height();
        term::Attr a = th.dialog;
        switch (style & 0xFF) {
        case SS_TEXT:
            p->fill(0, 0, w, h, a);
            PaintText(*p, style, WindowText(hwnd), a);
            break;
        case SS_GROUPBOX: {
            p->fill(0, 0, w, h, a);
            Box(*p, w, h, a);
            std::string t = WindowText(hwnd);
            if (!t.empty() && w > 4) {
                size_t n = t.size() < static_cast<size_t>(w - 4) ? t.size() : static_cast<size_t>(w - 4);
                p->glyph(1, 0, U' ', a);
                int c = p->text(2, 0, t.data(), n, a);
                p->glyph(c, 0, U' ', a);
            }
            break;
        }
        case SS_FGNDRECT: p->fill(0, 0, w, h, a, U'█'); break;
        case SS_HALFTONERECT: p->fill(0, 0, w, h, a, U'▒'); break;
        case SS_BKGNDRECT: p->fill(0, 0, w, h, a); break;
        case SS_FGNDFRAME:
        case SS_HALFTONEFRAME:
        case SS_BKGNDFRAME:
            Box(*p, w, h, a);
            break;
        default: // icons and bitmaps: the cells stay as the parent drew them
            break;
        }
    }
    WinEndPaint(hps);
}

} // namespace

MRESULT StaticProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_PAINT: Paint(hwnd); return 0;
    case WM_SETWINDOWPARAMS: {
        MRESULT r = WinDefWindowProc(hwnd, msg, mp1, mp2);
        WinInvalidateRect(hwnd, nullptr, FALSE);
        return r;
    }
    case WM_QUERYDLGCODE: return MRFROMSHORT(DLGC_STATIC);
    case WM_MATCHMNEMONIC: {
        ULONG style = WinQueryWindowULong(hwnd, QWL_STYLE);
        if ((style & 0xFF) != SS_TEXT || !(style & DT_MNEMONIC))
            return MRFROMSHORT(FALSE);
        return MRFROMSHORT(MatchesMnemonic(ParseMnemonic(WindowText(hwnd)), SHORT1FROMMP(mp1)));
    }
    default: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
