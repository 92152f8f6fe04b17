/*
 * WC_MENU: the action bar and its drop-down menus.
 *
 * A menu made with MS_ACTIONBAR is a one-row bar (the frame places it under
 * the title bar); its items come from the MENUTEMPLATE given as control
 * data.  A MIS_SUBMENU item opens a drop-down: a menu window of this class
 * without MS_ACTIONBAR that the bar creates on the desktop, above everything,
 * owned by the bar, and destroys when it closes.  The drop-down only draws;
 * the bar keeps the menu mode: it holds the focus (so keys come to it) and
 * the mouse capture (so clicks anywhere come to it), and it owns the item
 * list with the attributes that MM_SETITEMATTR changes, which the drop-down
 * shows.
 *
 * Choosing an item leaves menu mode (the focus goes back to where it was),
 * then posts to the bar's owner: WM_COMMAND, WM_HELP for MIS_HELP or
 * WM_SYSCOMMAND for MIS_SYSCOMMAND, with the id and CMDSRC_MENU.
 *
 * A menu without MS_ACTIONBAR that no bar made is a pop-up: given
 * MM_STARTMENUMODE it runs the same menu mode over its own vertical list,
 * and it hides itself when menu mode ends.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"
#include "platform/resource.h"
#include "platform/window/builtin.h"

namespace qelm::controls {

namespace {

struct Node {
    USHORT style = 0;      // MIS_*
    USHORT attr = 0;       // MIA_*, changed by MM_SETITEMATTR
    USHORT id = 0;
    const char* raw = "";  // the template's text
    Mnemonic label;        // the text before the tab, "~" taken out
    std::string shortcut;  // the text after the tab
    std::vector<Node> sub; // MIS_SUBMENU items
    bool selectable() const noexcept { return !(style & MIS_SEPARATOR) && !(attr & MIA_DISABLED); }
};

struct Menu {
    std::vector<Node> own;           // built from the template
    std::vector<Node>* items = &own; // shown: own, or the bar's submenu list
    bool bar = false;                // MS_ACTIONBAR
    HWND from_bar = NULLHANDLE;      // the bar that opened this drop-down
    // Menu mode, in the bar (or the pop-up) that runs it.
    bool active = false;
    int sel = -1;                    // selected item of this window
    HWND drop = NULLHANDLE;          // the open drop-down
    HWND saved_focus = NULLHANDLE;   // the focus to give back
    bool ending = false;             // inside EndMode: focus loss is ours
    bool pressed_on_bar = false;     // button 1 went down on a bar item
    bool keep_open = false;          // arrows along the bar reopen drop-downs
};

std::vector<Node> Build(const MENUTEMPLATE* t, int depth) noexcept
{
    std::vector<Node> v;
    if (!t || !t->aItems || depth > 4)
        return v;
    v.reserve(t->cItems);
    for (USHORT i = 0; i < t->cItems; ++i) {
        const MENUITEMDEF& d = t->aItems[i];
        Node n;
        n.style = d.afStyle;
        n.attr = d.afAttribute;
        n.id = d.id;
        n.raw = d.pszText ? d.pszText : "";
        if (n.style & MIS_SEPARATOR)
            n.attr |= MIA_DISABLED; // a separator is never chosen
        std::string_view text(n.raw);
        size_t tab = text.find('\t');
        n.label = ParseMnemonic(text.substr(0, tab));
        if (tab != std::string_view::npos)
            n.shortcut = std::string(text.substr(tab + 1));
        if (n.style & MIS_SUBMENU)
            n.sub = Build(d.pSubmenu, depth + 1);
        v.push_back(std::move(n));
    }
    return v;
}

Node* FindId(std::vector<Node>& v, USHORT id, bool deep) noexcept
{
    for (Node& n : v) {
        if (n.id == id)
            return &n;
        if (deep)
            if (Node* s = FindId(n.sub, id, true))
                return s;
    }
    return nullptr;
}

void Invalidate(HWND hwnd) noexcept { WinInvalidateRect(hwnd, nullptr, FALSE); }

// ---- Geometry ---------------------------------------------------------------

// Bar items: " label " from column 1.
std::vector<int> BarColumns(const std::vector<Node>& items) noexcept
{
    std::vector<int> cols;
    int col = 1;
    for (const Node& n : items) {
        cols.push_back(col);
        col += static_cast<int>(n.label.label.size()) + 2;
    }
    cols.push_back(col);
    return cols;
}

// Drop-down width: border, check column, label, a gap, shortcut, pad, border.
int DropWidth(const std::vector<Node>& items) noexcept
{
    int text = 0, keys = 0;
    for (const Node& n : items) {
        text = std::max(text, static_cast<int>(n.label.label.size()));
        keys = std::max(keys, static_cast<int>(n.shortcut.size()));
    }
    return 1 + 1 + text + (keys ? 3 + keys : 0) + 1 + 1;
}

struct ScreenRect {
    int col = 0, row = 0, cols = 0, rows = 0;
    bool contains(int c, int r) const noexcept { return c >= col && c < col + cols && r >= row && r < row + rows; }
};

ScreenRect RectOnScreen(HWND hwnd) noexcept
{
    // The cells the core paints and counts mouse rows in: a frame placed at
    // pixels off the cell grid rounds to its cell lines, which a plain
    // division would miss by a row.
    win::WindowCellRect r;
    if (!win::QueryWindowCells(hwnd, &r))
        return {};
    return {r.col, r.row, r.cols, r.rows};
}

int Step(const std::vector<Node>& items, int from, int dir) noexcept
{
    int n = static_cast<int>(items.size());
    for (int k = 1; k <= n; ++k) {
        int i = ((from + dir * k) % n + n) % n;
        if (items[i].selectable())
            return i;
    }
    return -1;
}

int First(const std::vector<Node>& items) noexcept { return Step(items, -1, 1); }
int Last(const std::vector<Node>& items) noexcept { return Step(items, 0, -1); }

int ByMnemonic(const std::vector<Node>& items, uint16_t ch) noexcept
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].selectable() && MatchesMnemonic(items[i].label, ch))
            return static_cast<int>(i);
    return -1;
}

// ---- Menu mode --------------------------------------------------------------

Menu* DropState(const Menu& m) noexcept { return m.drop ? StateOf<Menu>(m.drop) : nullptr; }

void CloseDrop(HWND hwnd, Menu& m) noexcept
{
    if (!m.drop)
        return;
    HWND d = m.drop;
    m.drop = NULLHANDLE;
    WinDestroyWindow(d);
    Invalidate(hwnd);
}

void OpenDrop(HWND hwnd, Menu& m, bool select_last = false) noexcept
{
    CloseDrop(hwnd, m);
    if (!m.bar || m.sel < 0)
        return;
    Node& item = (*m.items)[static_cast<size_t>(m.sel)];
    if (!(item.style & MIS_SUBMENU) || !item.selectable() || item.sub.empty())
        return;
    ScreenRect bar = RectOnScreen(hwnd);
    std::vector<int> cols = BarColumns(*m.items);
    int w = DropWidth(item.sub), h = static_cast<int>(item.sub.size()) + 2;
    int scols = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN) / kCellCx;
    int srows = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN) / kCellCy;
    int col = bar.col + cols[static_cast<size_t>(m.sel)] - 1, row = bar.row + 1;
    if (col + w > scols)
        col = std::max(0, scols - w);
    if (row + h > srows) // no room below: open upwards, else as low as the screen lets it end
        row = bar.row - h >= 0 ? bar.row - h : std::max(0, srows - h);
    LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    HWND d = WinCreateWindow(HWND_DESKTOP, WC_MENU, nullptr, WS_VISIBLE | WS_SAVEBITS,
                             static_cast<SHORT>(col * kCellCx), static_cast<SHORT>(cy - (row + h) * kCellCy),
                             static_cast<SHORT>(w * kCellCx), static_cast<SHORT>(h * kCellCy), hwnd, HWND_TOP,
                             item.id, nullptr, nullptr);
    Menu* ds = d ? StateOf<Menu>(d) : nullptr;
    if (!ds) {
        if (d)
            WinDestroyWindow(d);
        return;
    }
    ds->items = &item.sub;
    ds->from_bar = hwnd;
    m.drop = d;
    Invalidate(hwnd);
    // The owner may enable and disable items first; the selection then
    // starts on one that can be chosen.
    std::vector<Node>* sub = &item.sub;
    HWND owner = WinQueryWindow(hwnd, QW_OWNER, FALSE);
    if (owner)
        WinSendMsg(owner, WM_INITMENU, MPFROMSHORT(item.id), MPFROMHWND(d));
    if (StateOf<Menu>(hwnd) != &m || m.drop != d || StateOf<Menu>(d) != ds)
        return; // closed meanwhile
    ds->sel = select_last ? Last(*sub) : First(*sub);
    Invalidate(d);
}

void EndMode(HWND hwnd, Menu& m, bool restore) noexcept
{
    if (!m.active)
        return;
    m.ending = true;
    CloseDrop(hwnd, m);
    m.active = false;
    m.sel = -1;
    m.pressed_on_bar = false;
    m.keep_open = false;
    if (WinQueryCapture(HWND_DESKTOP, FALSE) == hwnd)
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
    HWND back = m.saved_focus;
    m.saved_focus = NULLHANDLE;
    if (restore && back && back != hwnd && WinIsWindow(0, back))
        WinSetFocus(HWND_DESKTOP, back);
    if (!m.bar)
        WinShowWindow(hwnd, FALSE);
    m.ending = false;
    Invalidate(hwnd);
    HWND owner = WinQueryWindow(hwnd, QW_OWNER, FALSE);
    if (owner)
        WinSendMsg(owner, WM_MENUEND, MPFROMSHORT(WinQueryWindowUShort(hwnd, QWS_ID)), MPFROMHWND(hwnd));
}

void BeginMode(HWND hwnd, Menu& m) noexcept
{
    if (m.active)
        return;
    m.saved_focus = WinQueryFocus(HWND_DESKTOP, FALSE);
    m.active = true;
    m.sel = First(*m.items);
    if (!m.bar)
        WinShowWindow(hwnd, TRUE);
    if (m.saved_focus != hwnd)
        WinSetFocus(HWND_DESKTOP, hwnd);
    WinSetCapture(HWND_DESKTOP, hwnd);
    Invalidate(hwnd);
}

void Choose(HWND hwnd, Menu& m, const Node& n) noexcept
{
    if (!n.selectable())
        return;
    if (n.style & MIS_SUBMENU) {
        if (m.bar)
            OpenDrop(hwnd, m);
        return;
    }
    USHORT msg = (n.style & MIS_HELP) ? WM_HELP : (n.style & MIS_SYSCOMMAND) ? WM_SYSCOMMAND : WM_COMMAND;
    USHORT id = n.id;
    EndMode(hwnd, m, true);
    HWND owner = WinQueryWindow(hwnd, QW_OWNER, FALSE);
    if (!owner)
        owner = WinQueryWindow(hwnd, QW_PARENT, FALSE);
    WinPostMsg(owner, msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_MENU, FALSE));
}

// The list that Up, Down and Enter work on: the open drop-down, or a pop-up's own.
struct Column {
    Menu* menu = nullptr;
    HWND hwnd = NULLHANDLE;
};

Column Vertical(HWND hwnd, Menu& m) noexcept
{
    if (Menu* d = DropState(m))
        return {d, m.drop};
    if (!m.bar)
        return {&m, hwnd};
    return {};
}

void MoveIn(Column c, int to) noexcept
{
    if (to >= 0 && to != c.menu->sel) {
        c.menu->sel = to;
        Invalidate(c.hwnd);
    }
}

void BarMove(HWND hwnd, Menu& m, int dir) noexcept
{
    // Passing an item without a drop-down keeps the bar in the open state.
    bool was_open = m.drop != NULLHANDLE || m.keep_open;
    m.keep_open = was_open;
    int to = Step(*m.items, m.sel, dir);
    if (to < 0 || to == m.sel)
        return;
    CloseDrop(hwnd, m);
    m.sel = to;
    Invalidate(hwnd);
    if (was_open)
        OpenDrop(hwnd, m);
}

bool ChooseByLetter(HWND hwnd, Menu& m, uint16_t ch, bool alt) noexcept
{
    // In an open list a letter chooses from that list; Alt+letter, or a
    // letter while no drop-down is open, goes by the bar.
    Column c = Vertical(hwnd, m);
    if (c.menu && !alt) {
        int i = ByMnemonic(*c.menu->items, ch);
        if (i < 0)
            return false;
        Node n = (*c.menu->items)[static_cast<size_t>(i)];
        Choose(hwnd, m, n);
        return true;
    }
    if (!m.bar)
        return false;
    int i = ByMnemonic(*m.items, ch);
    if (i < 0)
        return false;
    CloseDrop(hwnd, m);
    m.sel = i;
    Invalidate(hwnd);
    Choose(hwnd, m, (*m.items)[static_cast<size_t>(i)]);
    return true;
}

void HandleKey(HWND hwnd, Menu& m, const Key& k) noexcept
{
    // Alt pressed and released alone leaves menu mode again, as F10 does.
    if (k.virt(VK_ALT) && (k.fs & KC_LONEKEY)) {
        EndMode(hwnd, m, true);
        return;
    }
    if (k.up())
        return;
    Column c = Vertical(hwnd, m);
    if (k.fs & KC_VIRTUALKEY) {
        switch (k.vk) {
        case VK_ESC:
            if (m.drop || m.keep_open) {
                m.keep_open = false;
                CloseDrop(hwnd, m);
            }
            else
                EndMode(hwnd, m, true);
            return;
        case VK_F10: EndMode(hwnd, m, true); return;
        case VK_LEFT:
        case VK_RIGHT:
            if (m.bar)
                BarMove(hwnd, m, k.vk == VK_LEFT ? -1 : 1);
            return;
        case VK_DOWN:
        case VK_UP: {
            int dir = k.vk == VK_DOWN ? 1 : -1;
            if (c.menu)
                MoveIn(c, Step(*c.menu->items, c.menu->sel, dir));
            else
                OpenDrop(hwnd, m, dir < 0);
            return;
        }
        case VK_HOME:
        case VK_END:
            if (c.menu)
                MoveIn(c, k.vk == VK_HOME ? First(*c.menu->items) : Last(*c.menu->items));
            return;
        case VK_ENTER:
        case VK_NEWLINE:
            if (c.menu && c.menu->sel >= 0) {
                Node n = (*c.menu->items)[static_cast<size_t>(c.menu->sel)];
                Choose(hwnd, m, n);
            } else if (m.bar && m.sel >= 0) {
                Choose(hwnd, m, (*m.items)[static_cast<size_t>(m.sel)]);
            }
            return;
        default: break;
        }
    }
    if ((k.fs & KC_CHAR) && k.ch > ' ' && k.ch < 0x100 && !k.ctrl())
        ChooseByLetter(hwnd, m, k.ch, k.alt());
}

// ---- Mouse ------------------------------------------------------------------

struct Hit {
    enum { None, Bar, Drop } where = None;
    int item = -1;
};

Hit HitAt(HWND hwnd, Menu& m, MPARAM mp1) noexcept
{
    ScreenRect self = RectOnScreen(hwnd);
    CellPos local = MouseCell(mp1, self.rows);
    int col = self.col + local.col, row = self.row + local.row;
    if (m.drop) {
        ScreenRect d = RectOnScreen(m.drop);
        if (d.contains(col, row)) {
            int i = row - d.row - 1;
            Menu* ds = DropState(m);
            bool ok = ds && i >= 0 && i < static_cast<int>(ds->items->size());
            return {Hit::Drop, ok ? i : -1};
        }
    }
    if (!self.contains(col, row))
        return {};
    if (!m.bar) {
        int i = local.row - 1;
        return {Hit::Drop, i >= 0 && i < static_cast<int>(m.items->size()) ? i : -1};
    }
    std::vector<int> cols = BarColumns(*m.items);
    for (size_t i = 0; i + 1 < cols.size(); ++i)
        if (local.col >= cols[i] && local.col < cols[i + 1])
            return {Hit::Bar, static_cast<int>(i)};
    return {Hit::Bar, -1};
}

void Mouse(HWND hwnd, Menu& m, USHORT msg, MPARAM mp1) noexcept
{
    Hit h = HitAt(hwnd, m, mp1);
    Column c = Vertical(hwnd, m);
    if (msg == WM_BUTTON1DOWN) {
        m.pressed_on_bar = false;
        if (h.where == Hit::None || (h.where == Hit::Bar && h.item < 0)) {
            EndMode(hwnd, m, true);
            return;
        }
        if (h.where == Hit::Bar) {
            bool again = m.active && m.sel == h.item && m.drop;
            BeginMode(hwnd, m);
            if (again) {
                EndMode(hwnd, m, true);
                return;
            }
            CloseDrop(hwnd, m);
            m.sel = h.item;
            m.pressed_on_bar = true;
            Invalidate(hwnd);
            OpenDrop(hwnd, m);
            return;
        }
        if (c.menu && h.item >= 0 && (*c.menu->items)[static_cast<size_t>(h.item)].selectable())
            MoveIn(c, h.item);
        return;
    }
    if (!m.active)
        return;
    if (msg == WM_MOUSEMOVE) {
        if (h.where == Hit::Drop && c.menu && h.item >= 0 &&
            (*c.menu->items)[static_cast<size_t>(h.item)].selectable())
            MoveIn(c, h.item);
        else if (h.where == Hit::Bar && h.item >= 0 && h.item != m.sel && m.drop) {
            m.sel = h.item;
            Invalidate(hwnd);
            OpenDrop(hwnd, m);
        }
        return;
    }
    if (msg == WM_BUTTON1UP) {
        if (h.where == Hit::Drop && c.menu && h.item >= 0) {
            Node n = (*c.menu->items)[static_cast<size_t>(h.item)];
            Choose(hwnd, m, n);
        } else if (h.where == Hit::Bar && m.pressed_on_bar && h.item == m.sel && h.item >= 0 &&
                   !((*m.items)[static_cast<size_t>(h.item)].style & MIS_SUBMENU)) {
            Choose(hwnd, m, (*m.items)[static_cast<size_t>(h.item)]);
        }
        m.pressed_on_bar = false;
    }
}

// ---- Drawing ----------------------------------------------------------------

void PaintBar(win::Painter& p, const Menu& m) noexcept
{
    const win::Theme& th = win::CurrentTheme();
    p.fill(0, 0, p.width(), p.height(), th.menu);
    std::vector<int> cols = BarColumns(*m.items);
    for (size_t i = 0; i < m.items->size(); ++i) {
        const Node& n = (*m.items)[i];
        bool hi = m.active && static_cast<int>(i) == m.sel;
        term::Attr a = hi ? th.menu_hilite : (n.attr & MIA_DISABLED) ? th.menu_disabled : th.menu;
        term::Attr mn = Underlined(hi || (n.attr & MIA_DISABLED) ? a : th.menu_mnemonic);
        int width = cols[i + 1] - cols[i];
        p.fill(cols[i], 0, width, 1, a);
        DrawLabel(p, cols[i] + 1, 0, n.label, a, mn);
    }
}

void PaintDrop(win::Painter& p, const Menu& m) noexcept
{
    const win::Theme& th = win::CurrentTheme();
    int w = p.width(), h = p.height();
    term::Attr f = th.menu;
    p.fill(0, 0, w, h, f);
    if (w < 2 || h < 2)
        return;
    Box(p, w, h, f);
    for (size_t i = 0; i < m.items->size() && static_cast<int>(i) + 2 < h + 1; ++i) {
        const Node& n = (*m.items)[i];
        int row = static_cast<int>(i) + 1;
        if (n.style & MIS_SEPARATOR) {
            p.glyph(0, row, U'├', f);
            p.fill(1, row, w - 2, 1, f, U'─');
            p.glyph(w - 1, row, U'┤', f);
            continue;
        }
        bool hi = static_cast<int>(i) == m.sel && (m.active || m.from_bar);
        term::Attr a = hi ? th.menu_hilite : (n.attr & MIA_DISABLED) ? th.menu_disabled : th.menu;
        term::Attr mn = Underlined(hi || (n.attr & MIA_DISABLED) ? a : th.menu_mnemonic);
        p.fill(1, row, w - 2, 1, a);
        if (n.attr & MIA_CHECKED)
            p.glyph(1, row, U'√', a);
        DrawLabel(p, 2, row, n.label, a, mn);
        if (!n.shortcut.empty())
            p.text(w - 2 - static_cast<int>(n.shortcut.size()), row, n.shortcut.data(), n.shortcut.size(), a);
    }
}

void Paint(HWND hwnd, const Menu& m) noexcept
{
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    if (win::Painter* p = win::PainterFromHps(hps)) {
        if (m.bar)
            PaintBar(*p, m);
        else
            PaintDrop(*p, m);
    }
    WinEndPaint(hps);
}

// ---- Item messages ------------------------------------------------------------

MRESULT ItemMessage(HWND hwnd, Menu& m, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept
{
    USHORT id = SHORT1FROMMP(mp1);
    switch (msg) {
    case MM_QUERYITEMCOUNT: return MRFROMSHORT(m.items->size());
    case MM_QUERYITEMATTR: {
        Node* n = FindId(*m.items, id, SHORT2FROMMP(mp1) != 0);
        return MRFROMSHORT(n ? n->attr & SHORT1FROMMP(mp2) : 0);
    }
    case MM_SETITEMATTR: {
        Node* n = FindId(*m.items, id, SHORT2FROMMP(mp1) != 0);
        if (!n)
            return MRFROMSHORT(FALSE);
        USHORT mask = SHORT1FROMMP(mp2), value = SHORT2FROMMP(mp2);
        n->attr = static_cast<USHORT>((n->attr & ~mask) | (value & mask));
        if (n->style & MIS_SEPARATOR)
            n->attr |= MIA_DISABLED;
        Invalidate(hwnd);
        if (m.drop)
            Invalidate(m.drop);
        return MRFROMSHORT(TRUE);
    }
    case MM_QUERYITEMTEXT: {
        Node* n = FindId(*m.items, id, true);
        size_t size = SHORT2FROMMP(mp1);
        char* buf = static_cast<char*>(PVOIDFROMMP(mp2));
        if (!n || !buf || size == 0)
            return MRFROMSHORT(0);
        size_t len = std::min(std::strlen(n->raw), size - 1);
        std::memcpy(buf, n->raw, len);
        buf[len] = '\0';
        return MRFROMSHORT(len);
    }
    default: return MRFROMSHORT(FALSE);
    }
}

MRESULT StartMode(HWND hwnd, Menu& m, MPARAM mp1, MPARAM mp2) noexcept
{
    bool show = SHORT1FROMMP(mp1) != 0;
    USHORT ch = SHORT1FROMMP(mp2);
    if (ch) {
        if (!m.bar || ByMnemonic(*m.items, ch) < 0)
            return MRFROMSHORT(FALSE);
        BeginMode(hwnd, m);
        ChooseByLetter(hwnd, m, ch, true);
        return MRFROMSHORT(TRUE);
    }
    BeginMode(hwnd, m);
    if (show && m.bar && !m.drop)
        OpenDrop(hwnd, m);
    return MRFROMSHORT(TRUE);
}

} // namespace

MRESULT MenuProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    Menu* m = StateOf<Menu>(hwnd);
    if (msg == WM_CREATE) {
        m = new (std::nothrow) Menu;
        if (!m)
            return MRFROMSHORT(TRUE);
        m->bar = (WinQueryWindowULong(hwnd, QWL_STYLE) & MS_ACTIONBAR) != 0;
        m->own = Build(static_cast<const MENUTEMPLATE*>(PVOIDFROMMP(mp1)), 0);
        WinSetWindowPtr(hwnd, 0, m);
        return MRFROMSHORT(FALSE);
    }
    if (!m)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);

    switch (msg) {
    case WM_DESTROY:
        if (m->drop) {
            HWND d = m->drop;
            m->drop = NULLHANDLE;
            WinDestroyWindow(d);
        }
        if (WinQueryCapture(HWND_DESKTOP, FALSE) == hwnd)
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        WinSetWindowPtr(hwnd, 0, nullptr);
        delete m;
        return 0;
    case WM_PAINT: Paint(hwnd, *m); return 0;
    case WM_CHAR:
        if (!m->active)
            break;
        HandleKey(hwnd, *m, DecodeKey(mp1, mp2));
        return MRFROMSHORT(TRUE);
    case WM_BUTTON1DOWN:
    case WM_BUTTON1UP:
    case WM_MOUSEMOVE:
        if (m->from_bar)
            return MRFROMSHORT(TRUE); // the bar has the capture; stray events are dropped
        Mouse(hwnd, *m, msg, mp1);
        return MRFROMSHORT(TRUE);
    case WM_SETFOCUS:
        // Someone else took the focus (a dialog, a click elsewhere): leave
        // menu mode without handing the focus back.
        if (!SHORT1FROMMP(mp2) && m->active && !m->ending)
            EndMode(hwnd, *m, false);
        return 0;
    case MM_STARTMENUMODE: return StartMode(hwnd, *m, mp1, mp2);
    case MM_ENDMENUMODE: EndMode(hwnd, *m, true); return MRFROMSHORT(TRUE);
    case MM_QUERYITEMCOUNT:
    case MM_QUERYITEMATTR:
    case MM_SETITEMATTR:
    case MM_QUERYITEMTEXT:
        return ItemMessage(hwnd, *m, msg, mp1, mp2);
    case MM_QUERYITEM: return MRFROMSHORT(FALSE);
    case WM_QUERYDLGCODE: return MRFROMSHORT(DLGC_MENU);
    default: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
