/*
 * Shared helpers of the built-in controls.  See control_util.h.
 */
#include "platform/controls/control_util.h"

#include "platform/window/builtin.h"

namespace qelm::controls {

CellSize WindowCells(HWND hwnd) noexcept
{
    // The core's own mapping: mouse rows are counted in these cells.
    win::WindowCellRect r;
    if (!win::QueryWindowCells(hwnd, &r))
        return {};
    return {r.cols, r.rows};
}

CellPos MouseCell(MPARAM mp1, int rows) noexcept
{
    // The casts bring back the sign: 0xFFFF must read as -1, because a captured mouse can be left
    // of or below the window.
    int x = static_cast<SHORT>(SHORT1FROMMP(mp1));
    int y = static_cast<SHORT>(SHORT2FROMMP(mp1));
    // Floor division, so that a point just left of or below the window is
    // outside it, not in column or row 0.
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // Window y grows upwards from the bottom while rows count down from the top, hence the flip.
    // With rows = 3, y = 0 gives row 2, and y = -1 floors to -1 and gives row 3, just outside.
    return {floor_div(x, kCellCx), rows - 1 - floor_div(y, kCellCy)};
}

CellPos MouseCell(HWND hwnd, MPARAM mp1) noexcept
{
    return MouseCell(mp1, WindowCells(hwnd).rows);
}

std::string WindowText(HWND hwnd) noexcept
{
    int len = WinQueryWindowTextLength(hwnd);
    if (len <= 0)
        return {};
    // One byte more than the text, for the terminating zero that the query writes; the resize
    // below drops it again.
    std::string s(static_cast<size_t>(len) + 1, '\0');
    // The count is passed as a SHORT, so it stops at 32767 and a longer text comes back cut.
    int got = WinQueryWindowText(hwnd, static_cast<SHORT>(s.size() > 32767 ? 32767 : s.size()), s.data());
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

bool Key::printable() const noexcept
{
    if (up() || ctrl() || alt() || !(fs & KC_CHAR))
        return false;
    return ch >= 0x20 && ch <= 0xFF && ch != 0x7F;
}

Key DecodeKey(MPARAM mp1, MPARAM mp2) noexcept
{
    Key k;
    k.fs = CHARMSG_FS(mp1);
    k.ch = CHARMSG_CHR(mp2);
    k.vk = CHARMSG_VKEY(mp2);
    return k;
}

char FoldCase(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first "~x" marks x as the mnemonic, later ones only lose their tilde, "~~" gives a literal
// tilde and a lone tilde at the end stays. "S~~a~ve" becomes the label "S~ave" with pos 3, an
// index into the label and not into the source text.
Mnemonic ParseMnemonic(std::string_view text) noexcept
{
    Mnemonic m;
    m.label.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '~' && i + 1 < text.size()) {
            ++i;
            if (text[i] != '~' && m.pos < 0)
                m.pos = static_cast<int>(m.label.size());
            m.label.push_back(text[i]);
            continue;
        }
        m.label.push_back(c);
    }
    return m;
}

bool MatchesMnemonic(const Mnemonic& m, uint16_t ch) noexcept
{
    // Without the range test the cast would cut 0x141 to 0x41 and match it as an A.
    return m.pos >= 0 && ch != 0 && ch < 0x100 && m.key() == FoldCase(static_cast<char>(ch));
}

term::Attr Underlined(term::Attr a) noexcept
{
    a.flags = static_cast<uint8_t>(a.flags | term::kUnderline);
    return a;
}

// A single-line frame around the w x h cells from the top-left corner.
void Box(win::Painter& p, int w, int h, term::Attr a) noexcept
{
    if (w < 2 || h < 2)
        return;
    p.fill(1, 0, w - 2, 1, a, U'─');
    p.fill(1, h - 1, w - 2, 1, a, U'─');
    p.fill(0, 1, 1, h - 2, a, U'│');
    p.fill(w - 1, 1, 1, h - 2, a, U'│');
    p.glyph(0, 0, U'┌', a);
    p.glyph(w - 1, 0, U'┐', a);
    p.glyph(0, h - 1, U'└', a);
    p.glyph(w - 1, h - 1, U'┘', a);
}

int DrawLabel(win::Painter& p, int col, int row, const Mnemonic& m, term::Attr attr, term::Attr mn_attr) noexcept
{
    const char* s = m.label.data();
    size_t n = m.label.size();
    if (m.pos < 0)
        return p.text(col, row, s, n, attr);
    // ParseMnemonic appends a character right after setting pos, so pos is below n and n - at - 1
    // cannot wrap.
    size_t at = static_cast<size_t>(m.pos);
    col = p.text(col, row, s, at, attr);
    col = p.text(col, row, s + at, 1, mn_attr);
    return p.text(col, row, s + at + 1, n - at - 1, attr);
}

} // namespace qelm::controls
