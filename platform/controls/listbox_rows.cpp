/*
 * Rows of a list box: see listbox_rows.h.
 */
#include "platform/controls/listbox_rows.h"

#include <cstring>

#include "platform/term/text_reader.h"

namespace qelm::controls {

// Asks an optional view proc how a list item should look or whether it is hidden, gathers the
// items that fill the visible rows, and paints one row. CollectRows puts each candidate through
// AskView but keeps only its index, discarding the filled LISTROW. AskView also bounds what the
// proc wrote, which DrawRow and Highlighted rely on when they read the prefix and ranges.
bool AskView(PFNLISTVIEW view, unsigned long serial, std::string_view text, LISTROW& row) noexcept
{
    std::memset(&row, 0, sizeof row);
    if (!view)
        return true;
    row.serial = serial;
    row.text = text.data();
    // Capped because the field is a USHORT: a plain cast would turn 65536 bytes into length 0.
    row.length = static_cast<USHORT>(text.size() < 0xFFFF ? text.size() : 0xFFFF);
    view(&row);
    // The proc may fill prefix to its last byte, and DrawRow takes its strlen.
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
    // Hidden items use up no row, so the walk goes further back until rows are filled; indexes
    // come out descending.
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

namespace {

// A glyph read but not yet put: marks that follow join it.
struct PendingGlyph {
    bool on = false;
    int col = 0;
    int width = 1;
    term::Cell cell;
    char32_t marks[term::kMaxMarks];
    int nmarks = 0;
};

// Puts g on the row where it falls within text columns [first, last): a
// wide glyph with only one half inside shows that half blank.
void PutGlyph(win::Painter& p, int row, int x0, int first, int last, PendingGlyph& g) noexcept
{
    if (!g.on)
        return;
    g.on = false;
    if (g.nmarks)
        g.cell.marks = term::InternMarks(g.marks, g.nmarks);
    const bool head = g.col >= first && g.col < last;
    if (g.width == 1) {
        if (head)
            p.cell(x0 + g.col - first, row, g.cell);
        return;
    }
    const bool tail = g.col + 1 >= first && g.col + 1 < last;
    const term::Cell blank{U' ', g.cell.attr};
    if (head && tail) {
        p.cell(x0 + g.col - first, row, g.cell);
        p.cell(x0 + g.col + 1 - first, row, term::Cell{term::kWideTail, g.cell.attr});
    } else if (head) {
        p.cell(x0 + g.col - first, row, blank);
    } else if (tail) {
        p.cell(x0 + g.col + 1 - first, row, blank);
    }
}

} // namespace

// Columns are cells: a wide character takes two, a combining mark none, an
// SGR sequence (with LISTROW_SGR) none.  The highlight wins over every
// colour, the owner's color over the program's, the program's over
// textColor and the list's own.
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
    const bool selected = attr == hilite;
    if (!selected) {
        if (d.textColor)
            attr.fg = static_cast<uint8_t>((d.textColor - 1) & 0x0F);
        if (d.flags & LISTROW_DIM)
            attr.flags |= term::kDim;
    }
    if (d.color)
        attr.fg = static_cast<uint8_t>((d.color - 1) & 0x0F);
    const bool sgr = (d.flags & LISTROW_SGR) != 0;
    const bool own_colours = !selected && !d.color; // the program's colours may show
    const int first = hscroll, last = hscroll + cols; // shown: first <= col < last

    term::TextReader reader(s.data(), s.size(), term::TextUtf8(), sgr);
    auto attr_at = [&](size_t at) noexcept {
        if (int lit = d.hilites ? Highlighted(d, at) : 0)
            return lit == d.current ? win::CurrentTheme().hilite_current : hilite;
        win::Attr a = attr;
        if (sgr) {
            const term::SgrPen& pen = reader.pen();
            a.flags |= pen.flags;
            if (own_colours && pen.fg_set)
                a.fg = pen.fg;
            if (own_colours && pen.bg_set)
                a.bg = pen.bg;
        }
        return a;
    };
    PendingGlyph g;
    term::TextStep st;
    int col = 0;
    while (reader.next(st)) {
        if (st.kind == term::TextStep::kMark) {
            if (!g.on) {
                // Nothing before it to join: it sits on a circle of its own.
                g = PendingGlyph{};
                g.on = true;
                g.col = col++;
                g.cell = term::Cell{term::kMarkBase, attr_at(st.at)};
            }
            if (g.nmarks < term::kMaxMarks)
                g.marks[g.nmarks++] = st.glyph;
            continue;
        }
        PutGlyph(p, row, x0, first, last, g);
        if (col >= last)
            break;
        if (st.kind == term::TextStep::kTab) {
            col = (col / kTabWidth + 1) * kTabWidth; // the cells stay blank
            continue;
        }
        if (st.kind == term::TextStep::kPen)
            continue;
        g = PendingGlyph{};
        g.on = true;
        g.col = col;
        g.width = st.width;
        g.cell = term::Cell{st.glyph, attr_at(st.at)};
        col += st.width;
    }
    PutGlyph(p, row, x0, first, last, g);
}

} // namespace qelm::controls
