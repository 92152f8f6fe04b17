/*
 * WC_ENTRYFIELD: a one-line text entry.  The window core keeps the text (the
 * dialog reads it with WinQueryDlgItemText); this procedure keeps a copy for
 * editing, the cursor, the selection and the horizontal scroll, and writes
 * every edit back with WinSetWindowText.  A text set from outside arrives as
 * WM_SETWINDOWPARAMS and replaces the copy.
 *
 * Getting the focus selects the whole text, so typing replaces it.  Typing
 * stops at the text limit (EM_SETTEXTLIMIT, 32 at first); a text set from
 * outside is kept whole even when longer.  ES_MARGIN gives one cell of
 * margin at each end, where arrows show that the text runs on; ES_AUTOSCROLL
 * scrolls to keep the cursor in view, and without it typing stops when the
 * field is full.  Keys the field does not use (Tab, Enter, Esc, Up, Down)
 * go on to the owner, as WinDefWindowProc sends them.
 */
#include <algorithm>
#include <new>
#include <string>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"

namespace qelm::controls {

namespace {

constexpr int kDefaultLimit = 32;

struct Entry {
    std::string text;        // the window's text, as last written or heard
    int limit = kDefaultLimit;
    int cursor = 0;          // insertion point, 0..size
    int anchor = 0;          // the selection's other end; == cursor: none
    int scroll = 0;          // first character shown
    bool overwrite = false;  // Insert toggles it
    bool focused = false;
    bool changed = false;    // for EM_QUERYCHANGED
    bool writing = false;    // inside our own WinSetWindowText
    bool tracking = false;   // selecting with button 1
};

ULONG Style(HWND hwnd) noexcept { return WinQueryWindowULong(hwnd, QWL_STYLE); }
void Invalidate(HWND hwnd) noexcept { WinInvalidateRect(hwnd, nullptr, FALSE); }
int Len(const Entry& e) noexcept { return static_cast<int>(e.text.size()); }
int SelMin(const Entry& e) noexcept { return std::min(e.cursor, e.anchor); }
int SelMax(const Entry& e) noexcept { return std::max(e.cursor, e.anchor); }

// Where the text sits in the window.
struct Layout {
    int col = 0;   // first text column
    int width = 1; // text columns
    int row = 0;
    bool boxed = false;
    bool margin = false;
};

Layout LayoutFor(ULONG style, int cols, int rows) noexcept
{
    Layout l;
    l.row = rows > 0 ? (rows - 1) / 2 : 0;
    if ((style & ES_MARGIN) && cols > 2) {
        l.margin = true;
        l.boxed = rows >= 3;
        l.col = 1;
        l.width = cols - 2;
    } else {
        l.width = cols > 0 ? cols : 1;
    }
    return l;
}

Layout LayoutOf(HWND hwnd) noexcept
{
    CellSize cs = WindowCells(hwnd);
    return LayoutFor(Style(hwnd), cs.cols, cs.rows);
}

void KeepCursorInView(Entry& e, int width) noexcept
{
    int len = Len(e);
    if (e.cursor < e.scroll)
        e.scroll = e.cursor;
    if (e.cursor > e.scroll + width - 1)
        e.scroll = e.cursor - width + 1;
    // Show as much text as fits once the end is in view.
    if (e.scroll > 0 && len - e.scroll < width - 1)
        e.scroll = std::max(0, len - width + 1);
    if (e.scroll < 0)
        e.scroll = 0;
}

void Moved(HWND hwnd, Entry& e) noexcept
{
    KeepCursorInView(e, LayoutOf(hwnd).width);
    Invalidate(hwnd);
}

void Write(HWND hwnd, Entry& e) noexcept
{
    e.writing = true;
    WinSetWindowText(hwnd, e.text.c_str());
    e.writing = false;
    e.changed = true;
    Moved(hwnd, e);
    HWND owner = WinQueryWindow(hwnd, QW_OWNER, FALSE);
    if (owner)
        WinSendMsg(owner, WM_CONTROL, MPFROM2SHORT(WinQueryWindowUShort(hwnd, QWS_ID), EN_CHANGE),
                   MPFROMHWND(hwnd));
}

bool DeleteSelection(Entry& e) noexcept
{
    if (e.cursor == e.anchor)
        return false;
    int lo = SelMin(e);
    e.text.erase(static_cast<size_t>(lo), static_cast<size_t>(SelMax(e) - lo));
    e.cursor = e.anchor = lo;
    return true;
}

// The longest text the field takes: the limit, and without ES_AUTOSCROLL
// also what fits (the cursor needs the cell after the last character).
int Capacity(HWND hwnd, const Entry& e) noexcept
{
    if (Style(hwnd) & ES_AUTOSCROLL)
        return e.limit;
    return std::min(e.limit, LayoutOf(hwnd).width - 1);
}

void Type(HWND hwnd, Entry& e, char c) noexcept
{
    bool replacing = e.cursor != e.anchor;
    bool over = !replacing && e.overwrite && e.cursor < Len(e);
    int after = Len(e) - (SelMax(e) - SelMin(e)) + (over ? 0 : 1);
    if (after > Capacity(hwnd, e))
        return;
    DeleteSelection(e);
    if (over)
        e.text[static_cast<size_t>(e.cursor)] = c;
    else
        e.text.insert(e.text.begin() + e.cursor, c);
    e.anchor = ++e.cursor;
    Write(hwnd, e);
}

bool IsWordChar(char c) noexcept { return c != ' ' && c != '\t'; }

int WordLeft(const Entry& e) noexcept
{
    int i = e.cursor;
    while (i > 0 && !IsWordChar(e.text[i - 1]))
        --i;
    while (i > 0 && IsWordChar(e.text[i - 1]))
        --i;
    return i;
}

int WordRight(const Entry& e) noexcept
{
    int i = e.cursor, n = Len(e);
    while (i < n && IsWordChar(e.text[i]))
        ++i;
    while (i < n && !IsWordChar(e.text[i]))
        ++i;
    return i;
}

void MoveTo(HWND hwnd, Entry& e, int to, bool extend) noexcept
{
    e.cursor = std::clamp(to, 0, Len(e));
    if (!extend)
        e.anchor = e.cursor;
    Moved(hwnd, e);
}

bool HandleKey(HWND hwnd, Entry& e, const Key& k) noexcept
{
    if (k.up())
        return false;
    bool ro = Style(hwnd) & ES_READONLY;
    bool sel = e.cursor != e.anchor;
    if (k.fs & KC_VIRTUALKEY) {
        switch (k.vk) {
        case VK_LEFT:
            if (k.ctrl())
                MoveTo(hwnd, e, WordLeft(e), k.shift());
            else if (sel && !k.shift())
                MoveTo(hwnd, e, SelMin(e), false);
            else
                MoveTo(hwnd, e, e.cursor - 1, k.shift());
            return true;
        case VK_RIGHT:
            if (k.ctrl())
                MoveTo(hwnd, e, WordRight(e), k.shift());
            else if (sel && !k.shift())
                MoveTo(hwnd, e, SelMax(e), false);
            else
                MoveTo(hwnd, e, e.cursor + 1, k.shift());
            return true;
        case VK_HOME: MoveTo(hwnd, e, 0, k.shift()); return true;
        case VK_END: MoveTo(hwnd, e, Len(e), k.shift()); return true;
        case VK_INSERT:
            if (k.shift() || k.ctrl())
                return false;
            e.overwrite = !e.overwrite;
            return true;
        case VK_BACKSPACE:
            if (ro)
                return true;
            if (!DeleteSelection(e)) {
                if (e.cursor == 0)
                    return true;
                e.text.erase(static_cast<size_t>(--e.cursor), 1);
                e.anchor = e.cursor;
            }
            Write(hwnd, e);
            return true;
        case VK_DELETE:
            if (ro)
                return true;
            if (!DeleteSelection(e)) {
                if (e.cursor >= Len(e))
                    return true;
                e.text.erase(static_cast<size_t>(e.cursor), 1);
            }
            Write(hwnd, e);
            return true;
        default: break;
        }
    }
    if (k.ctrl() && !k.alt() && (k.fs & KC_CHAR) && (k.ch == 'a' || k.ch == 'A' || k.ch == 1)) {
        e.anchor = 0;
        e.cursor = Len(e);
        Moved(hwnd, e);
        return true;
    }
    if (k.printable()) {
        if (!ro)
            Type(hwnd, e, static_cast<char>(k.ch));
        return true;
    }
    return false;
}

void Paint(HWND hwnd, Entry& e) noexcept
{
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    if (win::Painter* p = win::PainterFromHps(hps)) {
        const win::Theme& th = win::CurrentTheme();
        int w = p->width(), h = p->height();
        Layout l = LayoutFor(Style(hwnd), w, h);
        KeepCursorInView(e, l.width);
        p->fill(0, 0, w, h, th.entry);
        if (l.boxed)
            Box(*p, w, h, th.entry);
        int len = Len(e);
        int shown = std::max(0, std::min(l.width, len - e.scroll));
        p->text(l.col, l.row, e.text.data() + e.scroll, static_cast<size_t>(shown), th.entry);
        if (e.focused && e.cursor != e.anchor) {
            int lo = std::max(SelMin(e), e.scroll), hi = std::min(SelMax(e), e.scroll + shown);
            if (hi > lo)
                p->text(l.col + lo - e.scroll, l.row, e.text.data() + lo, static_cast<size_t>(hi - lo),
                        th.entry_selection);
        }
        if (l.margin) {
            if (e.scroll > 0)
                p->glyph(0, l.row, U'◄', th.entry);
            if (len - e.scroll > l.width)
                p->glyph(w - 1, l.row, U'►', th.entry);
        }
        if (e.focused)
            p->cursor(l.col + e.cursor - e.scroll, l.row);
    }
    WinEndPaint(hps);
}

void Mouse(HWND hwnd, Entry& e, USHORT msg, MPARAM mp1) noexcept
{
    CellSize cs = WindowCells(hwnd);
    Layout l = LayoutFor(Style(hwnd), cs.cols, cs.rows);
    int at = e.scroll + MouseCell(mp1, cs.rows).col - l.col;
    switch (msg) {
    case WM_BUTTON1DOWN:
        if (!e.focused)
            WinSetFocus(HWND_DESKTOP, hwnd);
        MoveTo(hwnd, e, at, false);
        e.tracking = true;
        WinSetCapture(HWND_DESKTOP, hwnd);
        break;
    case WM_BUTTON1DBLCLK:
        e.anchor = 0;
        MoveTo(hwnd, e, Len(e), true);
        break;
    case WM_MOUSEMOVE:
        if (e.tracking)
            MoveTo(hwnd, e, at, true);
        break;
    case WM_BUTTON1UP:
        if (e.tracking) {
            e.tracking = false;
            WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        }
        break;
    default: break;
    }
}

} // namespace

MRESULT EntryFieldProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    Entry* e = StateOf<Entry>(hwnd);
    if (msg == WM_CREATE) {
        e = new (std::nothrow) Entry;
        if (!e)
            return MRFROMSHORT(TRUE);
        e->text = WindowText(hwnd);
        WinSetWindowPtr(hwnd, 0, e);
        return MRFROMSHORT(FALSE);
    }
    if (!e)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);

    switch (msg) {
    case WM_DESTROY:
        DropState(hwnd, e);
        return 0;
    case WM_SETWINDOWPARAMS:
        if (!e->writing) {
            e->text = WindowText(hwnd);
            e->cursor = e->anchor = e->scroll = 0;
            if (e->focused) { // as on getting the focus
                e->cursor = Len(*e);
                Moved(hwnd, *e);
            }
            e->changed = true;
            Invalidate(hwnd);
        }
        return MRFROMSHORT(TRUE);
    case WM_SETFOCUS:
        e->focused = SHORT1FROMMP(mp2) != 0;
        if (e->focused) {
            e->anchor = 0;
            e->cursor = Len(*e);
            Moved(hwnd, *e);
        }
        Invalidate(hwnd);
        return 0;
    case WM_PAINT: Paint(hwnd, *e); return 0;
    case WM_CHAR:
        if (HandleKey(hwnd, *e, DecodeKey(mp1, mp2)))
            return MRFROMSHORT(TRUE);
        break;
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
    case WM_BUTTON1UP:
    case WM_MOUSEMOVE:
        Mouse(hwnd, *e, msg, mp1);
        return MRFROMSHORT(TRUE);
    case EM_SETTEXTLIMIT: {
        int limit = SHORT1FROMMP(mp1);
        e->limit = limit > 0x7FFE ? 0x7FFE : limit;
        return MRFROMSHORT(TRUE);
    }
    case EM_SETSEL: {
        int a = SHORT1FROMMP(mp1), b = SHORT2FROMMP(mp1);
        e->anchor = std::clamp(std::min(a, b), 0, Len(*e));
        e->cursor = std::clamp(std::max(a, b), 0, Len(*e));
        Moved(hwnd, *e);
        return MRFROMSHORT(TRUE);
    }
    case EM_QUERYSEL: return MPFROM2SHORT(SelMin(*e), SelMax(*e)); // MRESULT and MPARAM are one type
    case EM_QUERYCHANGED: {
        bool c = e->changed;
        e->changed = false;
        return MRFROMSHORT(c);
    }
    case WM_QUERYDLGCODE: return MRFROMSHORT(DLGC_ENTRYFIELD);
    default: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
