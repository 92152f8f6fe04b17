/*
 * Rows of a list box: see listbox_rows.h.
 */
#include "platform/controls/listbox_rows.h"

#include <cstring>

namespace qelm::controls {

bool AskView(PFNLISTVIEW view, unsigned long serial, std::string_view text, LISTROW& row) noexcept
{
    std::memset(&row, 0, sizeof row);
    if (!view)
        return true;
    row.serial = serial;
    row.text = text.data();
    row.length = static_cast<USHORT>(text.size() < 0xFFFF ? text.size() : 0xFFFF);
    view(&row);
    row.prefix[sizeof row.prefix - 1] = '\0';
    if (row.hilites > LISTROW_MAXHILITE)
        row.hilites = LISTROW_MAXHILITE;
    return !row.hidden;
}

bool AskView(PFNLISTVIEW view, const ListModel& model, int index, LISTROW& row) noexcept
{
    return AskView(view, model.serial(index), model.item(index), row);
}

void CollectRows(PFNLISTVIEW view, const ListModel& model, int first, bool from_end, int rows,
                 std::vector<int>& out) noexcept
{
    out.clear();
    LISTROW row;
    if (!from_end) {
        for (int i = first < 0 ? 0 : first; i < model.count() && static_cast<int>(out.size()) < rows; ++i)
            if (AskView(view, model, i, row))
                out.push_back(i);
        return;
    }
    for (int i = model.count() - 1; i >= 0 && static_cast<int>(out.size()) < rows; --i)
        if (AskView(view, model, i, row))
            out.push_back(i);
    for (size_t a = 0, b = out.size(); a + 1 < b; ++a, --b)
        std::swap(out[a], out[b - 1]);
}

namespace {

// Whether text byte i lies inside one of the ranges: 1 + the range, or 0.
int Highlighted(const LISTROW& d, size_t i) noexcept
{
    for (USHORT k = 0; k < d.hilites; ++k)
        if (i >= d.hiliteStart[k] && i < static_cast<size_t>(d.hiliteStart[k]) + d.hiliteLength[k])
            return k + 1;
    return 0;
}

} // namespace

void DrawRow(win::Painter& p, int row, int hscroll, int cols, std::string_view s, const LISTROW& d,
             win::Attr attr, win::Attr hilite) noexcept
{
    int x0 = 1;
    size_t plen = std::strlen(d.prefix);
    if (plen) {
        if (plen > static_cast<size_t>(cols))
            plen = static_cast<size_t>(cols);
        p.text(x0, row, d.prefix, plen, attr);
        x0 += static_cast<int>(plen);
        cols -= static_cast<int>(plen);
    }
    if (d.color)
        attr.fg = static_cast<uint8_t>((d.color - 1) & 0x0F);
    const int first = hscroll, last = hscroll + cols; // shown: first <= col < last
    int col = 0;
    size_t i = 0;
    while (i < s.size() && col < last) {
        if (s[i] == '\t') {
            col = (col / kTabWidth + 1) * kTabWidth; // the cells stay blank
            ++i;
            continue;
        }
        // A run without a tab, and within one highlight state when there are
        // highlights, goes out in one call.
        size_t end = s.find('\t', i);
        if (end == std::string_view::npos)
            end = s.size();
        int lit = 0;
        if (d.hilites) {
            lit = Highlighted(d, i);
            size_t j = i + 1;
            while (j < end && Highlighted(d, j) == lit)
                ++j;
            end = j;
        }
        int run_end = col + static_cast<int>(end - i);
        int from = col > first ? col : first;
        int to = run_end < last ? run_end : last;
        if (from < to)
            p.text(x0 + from - first, row, s.data() + i + (from - col), static_cast<size_t>(to - from),
                   !lit ? attr : lit == d.current ? win::CurrentTheme().hilite_current : hilite);
        col = run_end;
        i = end;
    }
}

} // namespace qelm::controls
