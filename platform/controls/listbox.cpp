/*
 * WC_LISTBOX: the list box procedure.  The items, the top index and the
 * selection live in a ListModel (list_model.h); this file turns the LM_*
 * messages, keys, the wheel and the mouse into model calls and draws.
 *
 * The class is thread-agile: a send from another thread (the reader thread
 * appending lines to the message area) runs this procedure on the sending
 * thread under the window system's lock.  So it never sends to another
 * window and never sets the focus; it only invalidates itself.
 *
 * Layout: the outer ring of cells is the border (a parent that wants only the
 * content lets it overhang by one cell and clips it away); items fill the
 * rows inside, one per row, from the top index.
 *
 * Following new lines: the message area appends with LM_INSERTITEM and then
 * LM_SETTOPINDEX(index - 1); the top index is clamped to count - rows, so that
 * request puts the newest line on the bottom row.  Once the user scrolls up
 * (keys, wheel), clicks an item, or sends LM_SETHOLD, the view is held:
 * LM_SETTOPINDEX no longer moves it, and the rows on screen are drawn from a
 * copy taken when the view last moved, so what the user reads stays put even
 * when the oldest lines, those on screen included, are deleted.  The items
 * themselves change as without the hold.  Scrolling back to the bottom, End,
 * LM_SETHOLD(FALSE) or LM_DELETEALL releases the hold and the view follows
 * new lines again.  The copy costs nothing per item: only a move of the view
 * (or a resize) while held takes it.
 *
 * Tabs are drawn to the next multiple of 8 columns; the item keeps the byte.
 */
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"
#include "platform/controls/list_model.h"

namespace qelm::controls {

namespace {

struct ListBox {
    ListModel model;
    int rows = 1;        // item rows inside the border
    int cols = 0;        // text columns inside the border
    int hscroll = 0;     // first column of the texts shown
    bool held = false;   // the user scrolled away from the bottom
    bool focused = false;

    // The held view: the rows as they were when the view last moved.
    std::vector<std::string> snap; // keeps its strings' capacity between holds
    int snap_rows = 0;   // rows of snap that hold a line
    int snap_first = 0;  // item index of snap's first row; negative once deleted
    ULONG added = 0;     // items inserted since the hold began
};

constexpr int kTabWidth = 8;

void Invalidate(HWND hwnd) noexcept
{
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

// Copies the rows of the view from item first on.
void TakeSnapshot(ListBox& lb, int first) noexcept
{
    if (static_cast<int>(lb.snap.size()) < lb.rows)
        lb.snap.resize(static_cast<size_t>(lb.rows));
    lb.snap_first = first;
    lb.snap_rows = 0;
    for (int r = 0; r < lb.rows && first + r < lb.model.count(); ++r) {
        std::string_view s = lb.model.item(first + r);
        lb.snap[r].assign(s.data(), s.size());
        lb.snap_rows = r + 1;
    }
}

// A held view that gets more or fewer rows keeps its top line: fewer rows
// cut the copy, more rows take the items that follow its last row.
void ResizeSnapshot(ListBox& lb) noexcept
{
    if (lb.snap_rows > lb.rows)
        lb.snap_rows = lb.rows;
    if (static_cast<int>(lb.snap.size()) < lb.rows)
        lb.snap.resize(static_cast<size_t>(lb.rows));
    for (int r = lb.snap_rows; r < lb.rows; ++r) {
        int index = lb.snap_first + r;
        if (index < 0 || index >= lb.model.count())
            break;
        std::string_view s = lb.model.item(index);
        lb.snap[r].assign(s.data(), s.size());
        lb.snap_rows = r + 1;
    }
}

void Hold(ListBox& lb) noexcept
{
    if (!lb.held)
        lb.added = 0;
    lb.held = true;
    TakeSnapshot(lb, lb.model.top());
}

void Release(HWND hwnd, ListBox& lb) noexcept
{
    lb.held = false;
    lb.added = 0;
    lb.snap_rows = 0;
    lb.model.set_top(lb.model.max_top(lb.rows), lb.rows);
    Invalidate(hwnd);
}

void SetCells(ListBox& lb, int cols, int rows) noexcept
{
    bool at_bottom = !lb.held && lb.model.top() >= lb.model.max_top(lb.rows);
    int before = lb.rows;
    lb.cols = cols > 2 ? cols - 2 : 0;
    lb.rows = rows > 2 ? rows - 2 : 1;
    if (at_bottom)
        lb.model.set_top(lb.model.max_top(lb.rows), lb.rows);
    else
        lb.model.clamp_top(lb.rows);
    if (lb.held && lb.rows != before)
        ResizeSnapshot(lb);
}

bool Visible(const ListBox& lb, int index) noexcept
{
    return index >= lb.model.top() && index < lb.model.top() + lb.rows;
}

// A scroll that the user asked for: it holds the view unless it reaches the
// bottom, which follows again.  A held view that moves copies its new rows.
void UserScroll(HWND hwnd, ListBox& lb, int top) noexcept
{
    int before = lb.model.top();
    lb.model.set_top(top, lb.rows);
    if (lb.model.top() >= lb.model.max_top(lb.rows)) {
        if (lb.held)
            Release(hwnd, lb);
        else if (lb.model.top() != before)
            Invalidate(hwnd);
        return;
    }
    if (lb.held && lb.model.top() == before && lb.snap_first == before)
        return; // already there, the copy still shows these items
    Hold(lb);
    Invalidate(hwnd);
}

void UserHScroll(HWND hwnd, ListBox& lb, int col) noexcept
{
    if (col < 0)
        col = 0;
    if (col > 4096)
        col = 4096;
    if (col != lb.hscroll) {
        lb.hscroll = col;
        Invalidate(hwnd);
    }
}

// Moves the selection and scrolls it into view.
void UserSelect(HWND hwnd, ListBox& lb, int index) noexcept
{
    int n = lb.model.count();
    if (n == 0)
        return;
    index = index < 0 ? 0 : (index >= n ? n - 1 : index);
    lb.model.select(index, true);
    int top = lb.model.top();
    if (index < top)
        top = index;
    else if (index >= top + lb.rows)
        top = index - lb.rows + 1;
    UserScroll(hwnd, lb, top);
    Invalidate(hwnd);
}

MRESULT Insert(HWND hwnd, ListBox& lb, MPARAM mp1, MPARAM mp2) noexcept
{
    const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
    if (!text)
        return MRFROMSLONG(LIT_ERROR);
    int top = lb.model.top();
    int index = lb.model.insert(SLONGFROMMP(mp1), std::string_view(text, std::strlen(text)));
    if (index < 0)
        return MRFROMSLONG(index);
    if (lb.held) {
        // The screen shows the copy: nothing to draw.
        ++lb.added;
        if (index <= lb.snap_first)
            ++lb.snap_first;
        return MRFROMSLONG(index);
    }
    // An item below the view (the usual append to a full area) changes
    // nothing on the screen until the top index moves.
    if (index < top + lb.rows || lb.model.top() != top)
        Invalidate(hwnd);
    return MRFROMSLONG(index);
}

MRESULT SetTop(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    int index = SLONGFROMMP(mp1);
    // A negative index (an insert that failed, minus one) or one past the
    // items would move the view for nothing.
    if (index < 0 || index >= lb.model.count())
        return MRFROMSHORT(FALSE);
    if (lb.held)
        return MRFROMSHORT(FALSE);
    int before = lb.model.top();
    lb.model.set_top(index, lb.rows);
    if (lb.model.top() != before)
        Invalidate(hwnd);
    return MRFROMSHORT(TRUE);
}

MRESULT Delete(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    int index = SLONGFROMMP(mp1);
    bool shown = index >= lb.model.top() && index < lb.model.top() + lb.rows;
    int left = lb.model.erase(index);
    if (left < 0)
        return MRFROMSLONG(LIT_ERROR);
    lb.model.clamp_top(lb.rows);
    if (lb.held) {
        // The rows after it move up one item; a copied row whose item left
        // stays on screen, its index now below snap_first's range.
        if (index < lb.snap_first + lb.snap_rows)
            --lb.snap_first;
        return MRFROMSLONG(left);
    }
    if (shown)
        Invalidate(hwnd);
    return MRFROMSLONG(left);
}

MRESULT QueryText(const ListBox& lb, MPARAM mp1, MPARAM mp2) noexcept
{
    int index = static_cast<SHORT>(SHORT1FROMMP(mp1));
    size_t size = SHORT2FROMMP(mp1);
    char* buf = static_cast<char*>(PVOIDFROMMP(mp2));
    if (!buf || size == 0)
        return MRFROMSHORT(0);
    std::string_view s = lb.model.item(index);
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    if (n)
        std::memcpy(buf, s.data(), n);
    buf[n] = '\0';
    return MRFROMSHORT(n);
}

// Draws one item's text on a row: columns hscroll .. hscroll + cols of the
// text, a tab advancing to the next multiple of kTabWidth.  Runs without a
// tab go out in one call.
void DrawRow(win::Painter& p, const ListBox& lb, int row, std::string_view s, term::Attr attr) noexcept
{
    const int first = lb.hscroll, last = lb.hscroll + lb.cols; // shown: first <= col < last
    int col = 0;
    size_t i = 0;
    while (i < s.size() && col < last) {
        if (s[i] == '\t') {
            col = (col / kTabWidth + 1) * kTabWidth; // the cells stay blank
            ++i;
            continue;
        }
        size_t end = s.find('\t', i);
        if (end == std::string_view::npos)
            end = s.size();
        int run_end = col + static_cast<int>(end - i);
        int from = col > first ? col : first;
        int to = run_end < last ? run_end : last;
        if (from < to)
            p.text(1 + from - first, row, s.data() + i + (from - col), static_cast<size_t>(to - from), attr);
        col = run_end;
        i = end;
    }
}

void Paint(HWND hwnd, ListBox& lb) noexcept
{
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    win::Painter* p = win::PainterFromHps(hps);
    if (p) {
        const win::Theme& th = win::CurrentTheme();
        int w = p->width(), h = p->height();
        SetCells(lb, w, h);
        p->fill(0, 0, w, h, th.window);
        Box(*p, w, h, th.window);
        int top = lb.held ? lb.snap_first : lb.model.top();
        int shown = lb.held ? lb.snap_rows : lb.model.count() - top;
        for (int r = 0; r < lb.rows && r < shown; ++r) {
            std::string_view s = lb.held ? std::string_view(lb.snap[r]) : lb.model.item(top + r);
            term::Attr attr = th.window_text;
            int sel = lb.model.selection();
            if (sel != ListModel::kNone && top + r == sel) {
                attr = th.entry_selection;
                p->fill(1, 1 + r, lb.cols, 1, attr);
            }
            DrawRow(*p, lb, 1 + r, s, attr);
        }
    }
    WinEndPaint(hps);
}

bool HandleKey(HWND hwnd, ListBox& lb, const Key& k) noexcept
{
    if (k.up() || !(k.fs & KC_VIRTUALKEY))
        return false;
    int top = lb.model.top(), page = lb.rows > 1 ? lb.rows - 1 : 1;
    int sel = lb.model.selection();
    bool moving = sel != ListModel::kNone;
    switch (k.vk) {
    case VK_UP: moving ? UserSelect(hwnd, lb, sel - 1) : UserScroll(hwnd, lb, top - 1); return true;
    case VK_DOWN: moving ? UserSelect(hwnd, lb, sel + 1) : UserScroll(hwnd, lb, top + 1); return true;
    case VK_PAGEUP: moving ? UserSelect(hwnd, lb, sel - page) : UserScroll(hwnd, lb, top - page); return true;
    case VK_PAGEDOWN: moving ? UserSelect(hwnd, lb, sel + page) : UserScroll(hwnd, lb, top + page); return true;
    case VK_HOME:
        if (k.ctrl() || !moving) {
            UserScroll(hwnd, lb, 0);
            UserHScroll(hwnd, lb, 0);
        }
        if (moving)
            UserSelect(hwnd, lb, 0);
        return true;
    case VK_END:
        if (moving)
            UserSelect(hwnd, lb, lb.model.count() - 1);
        else
            UserScroll(hwnd, lb, lb.model.max_top(lb.rows));
        return true;
    case VK_LEFT: UserHScroll(hwnd, lb, lb.hscroll - (k.ctrl() ? lb.cols / 2 : 1)); return true;
    case VK_RIGHT: UserHScroll(hwnd, lb, lb.hscroll + (k.ctrl() ? lb.cols / 2 : 1)); return true;
    case VK_ESC:
        if (!moving)
            return false;
        lb.model.select(sel, false);
        Invalidate(hwnd);
        return true;
    default: return false;
    }
}

void Scroll(HWND hwnd, ListBox& lb, MPARAM mp2, bool vertical) noexcept
{
    int pos = static_cast<SHORT>(SHORT1FROMMP(mp2));
    int now = vertical ? lb.model.top() : lb.hscroll;
    int page = vertical ? (lb.rows > 1 ? lb.rows - 1 : 1) : (lb.cols > 1 ? lb.cols / 2 : 1);
    int to = now;
    switch (SHORT2FROMMP(mp2)) {
    case SB_LINEUP: to = now - 1; break;
    case SB_LINEDOWN: to = now + 1; break;
    case SB_PAGEUP: to = now - page; break;
    case SB_PAGEDOWN: to = now + page; break;
    case SB_SLIDERTRACK:
    case SB_SLIDERPOSITION: to = pos; break;
    default: return;
    }
    if (vertical)
        UserScroll(hwnd, lb, to);
    else
        UserHScroll(hwnd, lb, to);
}

void Click(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    CellPos at = MouseCell(mp1, lb.rows + 2);
    if (at.row < 1 || at.row > lb.rows)
        return;
    int index = (lb.held ? lb.snap_first : lb.model.top()) + at.row - 1;
    if (index < 0 || index >= lb.model.count())
        return;
    UserSelect(hwnd, lb, index);
    // A click means the user reads that line: the view stops following.
    if (!lb.held) {
        Hold(lb);
        Invalidate(hwnd);
    }
}

MRESULT SetHold(HWND hwnd, ListBox& lb, bool on) noexcept
{
    if (on && !lb.held) {
        Hold(lb);
        Invalidate(hwnd);
    } else if (!on && lb.held) {
        Release(hwnd, lb);
    }
    return MRFROMSHORT(TRUE);
}

MRESULT QueryView(const ListBox& lb, MPARAM mp2) noexcept
{
    PLISTVIEW v = static_cast<PLISTVIEW>(PVOIDFROMMP(mp2));
    if (!v)
        return MRFROMSHORT(FALSE);
    v->held = lb.held ? TRUE : FALSE;
    v->added = lb.held ? lb.added : 0;
    int gone = lb.held && lb.snap_first < 0 ? -lb.snap_first : 0;
    v->dropped = static_cast<ULONG>(gone < lb.snap_rows ? gone : lb.snap_rows);
    return MRFROMSHORT(TRUE);
}

} // namespace

MRESULT ListBoxProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    ListBox* lb = StateOf<ListBox>(hwnd);
    if (msg == WM_CREATE) {
        lb = new (std::nothrow) ListBox;
        if (!lb)
            return MRFROMSHORT(TRUE); // refuse the window
        WinSetWindowPtr(hwnd, 0, lb);
        CellSize cs = WindowCells(hwnd);
        SetCells(*lb, cs.cols, cs.rows);
        return MRFROMSHORT(FALSE);
    }
    if (!lb)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);

    switch (msg) {
    case WM_DESTROY:
        WinSetWindowPtr(hwnd, 0, nullptr);
        delete lb;
        return 0;
    case LM_INSERTITEM: return Insert(hwnd, *lb, mp1, mp2);
    case LM_SETTOPINDEX: return SetTop(hwnd, *lb, mp1);
    case LM_QUERYTOPINDEX:
        return MRFROMSLONG(lb->model.count() ? lb->model.top() : LIT_NONE);
    case LM_DELETEITEM: return Delete(hwnd, *lb, mp1);
    case LM_DELETEALL:
        lb->model.clear();
        lb->held = false;
        lb->added = 0;
        lb->snap_rows = 0;
        lb->hscroll = 0;
        Invalidate(hwnd);
        return MRFROMSHORT(TRUE);
    case LM_QUERYITEMCOUNT: return MRFROMSHORT(lb->model.count());
    case LM_QUERYITEMTEXT: return QueryText(*lb, mp1, mp2);
    case LM_QUERYITEMTEXTLENGTH: {
        int index = SLONGFROMMP(mp1);
        if (index < 0 || index >= lb->model.count())
            return MRFROMSLONG(LIT_ERROR);
        return MRFROMSHORT(lb->model.item(index).size());
    }
    case LM_SETITEMTEXT: {
        const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
        int index = SLONGFROMMP(mp1);
        if (!text || !lb->model.set_text(index, std::string_view(text, std::strlen(text))))
            return MRFROMSHORT(FALSE);
        if (Visible(*lb, index))
            Invalidate(hwnd);
        return MRFROMSHORT(TRUE);
    }
    case LM_SELECTITEM: {
        int index = SLONGFROMMP(mp1);
        bool on = SHORT1FROMMP(mp2) != 0;
        if (index == LIT_NONE) {
            lb->model.select(lb->model.selection(), false);
            Invalidate(hwnd);
            return MRFROMSHORT(TRUE);
        }
        if (!lb->model.select(index, on))
            return MRFROMSHORT(FALSE);
        Invalidate(hwnd);
        return MRFROMSHORT(TRUE);
    }
    case LM_QUERYSELECTION: return MRFROMSLONG(lb->model.selection());
    case LM_SETHOLD: return SetHold(hwnd, *lb, SHORT1FROMMP(mp1) != 0);
    case LM_QUERYVIEW: return QueryView(*lb, mp2);
    case LM_QUERYITEMSERIAL: return MRFROMLONG(lb->model.serial(SLONGFROMMP(mp1)));
    case WM_SIZE: {
        int before = lb->model.top();
        SetCells(*lb, SHORT1FROMMP(mp2) / kCellCx, SHORT2FROMMP(mp2) / kCellCy);
        if (lb->model.top() != before)
            Invalidate(hwnd);
        return 0;
    }
    case WM_PAINT: Paint(hwnd, *lb); return 0;
    case WM_CHAR:
        if (HandleKey(hwnd, *lb, DecodeKey(mp1, mp2)))
            return MRFROMSHORT(TRUE);
        break;
    case WM_VSCROLL: Scroll(hwnd, *lb, mp2, true); return 0;
    case WM_HSCROLL: Scroll(hwnd, *lb, mp2, false); return 0;
    case WM_BUTTON1DOWN: Click(hwnd, *lb, mp1); return MRFROMSHORT(TRUE);
    case WM_SETFOCUS:
        lb->focused = SHORT1FROMMP(mp2) != 0;
        return 0;
    case WM_QUERYDLGCODE: return MRFROMSHORT(DLGC_LISTBOX | DLGC_WANTARROWS);
    default: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
