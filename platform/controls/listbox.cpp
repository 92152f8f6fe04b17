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
 * when lines are inserted or deleted anywhere, those on screen included
 * (each copied row knows which item it stands for: listbox_held.h); only
 * LM_SETITEMTEXT of a row's item shows the new text.  The items themselves
 * change as without the hold.  Scrolling back to the bottom, End,
 * LM_SETHOLD(FALSE) or LM_DELETEALL releases the hold and the view follows
 * new lines again.  The copy costs nothing per item: only a move of the view
 * (or a resize) while held takes it.
 *
 * Tabs are drawn to the next multiple of 8 columns; the item keeps the byte.
 *
 * The owner may give a view proc (LM_SETVIEWPROC) that hides items and
 * gives the others a prefix, a colour and highlights (listbox_rows.cpp).  A
 * following view then shows the last items it does not hide; any other
 * view shows those from the top index on.
 */
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"
#include "platform/controls/list_model.h"
#include "platform/controls/listbox_held.h"
#include "platform/controls/listbox_rows.h"

namespace qelm::controls {

namespace {

struct ListBox {
    ListModel model;
    int rows = 1;        // item rows inside the border
    int cols = 0;        // text columns inside the border
    int hscroll = 0;     // first column of the texts shown
    bool held = false;   // the user scrolled away from the bottom
    bool focused = false;

    PFNLISTVIEW view = nullptr; // the owner's say in what shows, or none
    std::vector<int> shown;     // the items on the rows, at the last paint

    HeldRows snap;       // the held view: the rows as they were when it last moved
    ULONG added = 0;     // items inserted since the hold began

    // A held view over the owner's rows (LM_SETOWNERROWS): drawn instead of
    // the copy, the vertical moves left to the owner.
    bool owned = false;
    bool ownerMoves = false; // LM_SETOWNERMOVES: the owner moves the view
    std::vector<std::string> ownText;
    std::vector<ULONG> ownSerial;
};

void Invalidate(HWND hwnd) noexcept
{
    WinInvalidateRect(hwnd, nullptr, FALSE);
}

// Copies rows from.. of the view: the items the view shows from item first
// on, as they are now.
void CopyRows(ListBox& lb, int from, int first) noexcept
{
    CollectRows(lb.view, lb.model, first, false, lb.rows - from, lb.shown);
    lb.snap.truncate(from);
    for (int index : lb.shown)
        lb.snap.append(lb.model.item(index), lb.model.serial(index), index);
}

void TakeSnapshot(ListBox& lb, int first) noexcept
{
    lb.snap.clear();
    CopyRows(lb, 0, first);
}

// A held view that gets more or fewer rows keeps its top line: fewer rows
// cut the copy, more rows take the items that follow its last row.
void ResizeSnapshot(ListBox& lb) noexcept
{
    lb.snap.truncate(lb.rows);
    if (lb.snap.count() == 0 || lb.snap.count() == lb.rows)
        return;
    int next = lb.snap.next_item();
    if (next < 0)
        return; // the copied rows' items are gone: nothing follows them
    CopyRows(lb, lb.snap.count(), next);
}

void RowsNow(ListBox& lb) noexcept;

// Holds the view on what it shows now: with a view proc a following view
// may start above the top index, on the last items it does not hide.
void Hold(ListBox& lb) noexcept
{
    int first = lb.model.top();
    if (!lb.held && lb.view) {
        RowsNow(lb);
        if (!lb.shown.empty()) {
            first = lb.shown[0];
            lb.model.set_top(first, lb.rows);
        }
    }
    if (!lb.held)
        lb.added = 0;
    lb.held = true;
    TakeSnapshot(lb, first);
}

void Release(HWND hwnd, ListBox& lb) noexcept
{
    lb.held = false;
    lb.owned = false;
    lb.added = 0;
    lb.snap.clear();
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
    if (lb.held && lb.model.top() == before && lb.snap.count() > 0 && lb.snap.item(0) == before)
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
    if (lb.held && lb.snap.row_of(index) >= 0) {
        // On the paused screen already: it stays as it is.
        if (lb.snap.item(0) < 0) {
            Invalidate(hwnd);
            return;
        }
        top = lb.snap.item(0);
    }
    if (index < top)
        top = index;
    else if (index >= top + lb.rows)
        top = index - lb.rows + 1;
    UserScroll(hwnd, lb, top);
    Invalidate(hwnd);
}

// The n-th item the view shows going back from item from (itself the
// first), or the oldest one shown when there are fewer; -1 when none is.
int StepBack(const ListBox& lb, int from, int n) noexcept
{
    int found = -1;
    LISTROW row;
    for (int i = from < lb.model.count() ? from : lb.model.count() - 1; i >= 0 && n > 0; --i)
        if (AskView(lb.view, lb.model, i, row)) {
            found = i;
            --n;
        }
    return found;
}

int ViewTop(ListBox& lb) noexcept;

// A move of a held view by `by` rows (up when negative) over the lines it
// shows, counted from its rows as the copy has them: lines that arrived or
// left meanwhile never turn a move up into one down.  A top row whose item
// has left has nothing older than it in the list.
void HeldMove(HWND hwnd, ListBox& lb, int by) noexcept
{
    int rows = lb.snap.count();
    if (rows == 0) {
        UserScroll(hwnd, lb, lb.model.top() + by);
        return;
    }
    if (by < 0) {
        int target = StepBack(lb, lb.snap.position(0) - 1, -by);
        if (target < 0)
            return;
        lb.model.set_top(target, lb.rows);
        TakeSnapshot(lb, lb.model.top());
        Invalidate(hwnd);
        return;
    }
    if (by < rows && lb.snap.item(by) < 0) {
        // Onto a row whose item left: the rows from it on stay as they are.
        lb.snap.drop_front(by);
        int next = lb.snap.next_item();
        if (next >= 0)
            CopyRows(lb, lb.snap.count(), next);
        Invalidate(hwnd);
        return;
    }
    if (by < rows) {
        UserScroll(hwnd, lb, lb.snap.item(by));
        return;
    }
    int next = lb.snap.next_item();
    UserScroll(hwnd, lb, (next >= 0 ? next : lb.snap.position(rows - 1)) + (by - rows));
}

// A move the user asked for by `by` rows over the lines the view shows.
void UserMove(HWND hwnd, ListBox& lb, int by) noexcept
{
    if (lb.held) {
        HeldMove(hwnd, lb, by);
        return;
    }
    int top = ViewTop(lb);
    if (by >= 0) {
        UserScroll(hwnd, lb, top + by);
        return;
    }
    int target = StepBack(lb, top - 1, -by);
    UserScroll(hwnd, lb, target < 0 ? top : target);
}

// The item changes below leave the drawing to their caller: each says, in
// redraw, whether the screen changed, so that a block of lines costs one
// invalidation at most.

// Inserts text at where (tagged: at the end with that serial); returns the
// index or the error.
int InsertItem(ListBox& lb, int where, std::string_view text, bool tagged, ULONG serial, bool& redraw) noexcept
{
    int top = lb.model.top();
    int index = tagged ? lb.model.insert(ListModel::kEnd, text, serial) : lb.model.insert(where, text);
    if (index < 0)
        return index;
    if (lb.held) {
        // The screen shows the copy: nothing to draw.
        ++lb.added;
        lb.snap.inserted(index);
        return index;
    }
    // An item below the view (the usual append to a full area) changes
    // nothing on the screen until the top index moves.
    if (index < top + lb.rows || lb.model.top() != top)
        redraw = true;
    return index;
}

bool MoveTop(ListBox& lb, int index, bool& redraw) noexcept
{
    // A negative index (an insert that failed, minus one) or one past the
    // items would move the view for nothing.
    if (index < 0 || index >= lb.model.count() || lb.held)
        return false;
    int before = lb.model.top();
    lb.model.set_top(index, lb.rows);
    if (lb.model.top() != before)
        redraw = true;
    return true;
}

// Deletes one item; returns the items left or the error.
int DeleteItem(ListBox& lb, int index, bool& redraw) noexcept
{
    bool shown = Visible(lb, index);
    int left = lb.model.erase(index);
    if (left < 0)
        return LIT_ERROR;
    lb.model.clamp_top(lb.rows);
    if (lb.held) {
        // A copied row whose item left stays on screen, standing for none.
        lb.snap.erased(index);
    } else if (shown) {
        redraw = true;
    }
    return left;
}

void Redraw(HWND hwnd, bool redraw) noexcept
{
    if (redraw)
        Invalidate(hwnd);
}

MRESULT Insert(HWND hwnd, ListBox& lb, MPARAM mp1, MPARAM mp2, bool tagged) noexcept
{
    const char* text = static_cast<const char*>(PVOIDFROMMP(mp2));
    if (!text)
        return MRFROMSLONG(LIT_ERROR);
    bool redraw = false;
    int index = InsertItem(lb, SLONGFROMMP(mp1), std::string_view(text, std::strlen(text)), tagged,
                           LONGFROMMP(mp1), redraw);
    Redraw(hwnd, redraw);
    return MRFROMSLONG(index);
}

MRESULT SetTop(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    bool redraw = false;
    bool moved = MoveTop(lb, SLONGFROMMP(mp1), redraw);
    Redraw(hwnd, redraw);
    return MRFROMSHORT(moved);
}

MRESULT Delete(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    bool redraw = false;
    int left = DeleteItem(lb, SLONGFROMMP(mp1), redraw);
    Redraw(hwnd, redraw);
    return MRFROMSLONG(left);
}

// Each line as Insert, SetTop(index - 1) and Delete(0) while the cap is
// reached do it, on the model directly, with one invalidation at most.
MRESULT AppendLines(HWND hwnd, ListBox& lb, MPARAM mp2) noexcept
{
    const LISTAPPEND* a = static_cast<const LISTAPPEND*>(PVOIDFROMMP(mp2));
    if (!a || !a->lines)
        return MRFROMSLONG(LIT_ERROR);
    // Three sends per line with a cap below -2 never stopped deleting (the
    // deletion past the last item returns LIT_ERROR): any negative cap ends
    // as 0 does, the lines deleted as they come.
    LONG cap = a->cap < 0 ? 0 : a->cap;
    bool redraw = false;
    int last = LIT_ERROR;
    for (ULONG i = 0; i < a->count; ++i) {
        const char* text = a->lines[i];
        if (!text) {
            last = LIT_ERROR;
            continue;
        }
        std::string_view s(text, a->lengths ? a->lengths[i] : std::strlen(text));
        last = InsertItem(lb, LIT_END, s, a->tagged, a->serial + i, redraw);
        if (last < 0)
            continue;
        MoveTop(lb, last - 1, redraw);
        for (int n = last; cap <= n;)
            n = DeleteItem(lb, 0, redraw);
    }
    Redraw(hwnd, redraw);
    return MRFROMSLONG(last);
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

// The items on the rows of a view that is not held.
void RowsNow(ListBox& lb) noexcept
{
    int top = lb.model.top();
    if (!lb.view) {
        lb.shown.clear();
        for (int r = 0; r < lb.rows && top + r < lb.model.count(); ++r)
            lb.shown.push_back(top + r);
        return;
    }
    CollectRows(lb.view, lb.model, top, top >= lb.model.max_top(lb.rows), lb.rows, lb.shown);
}

// The item on the top row, where a scroll starts from: with a view proc a
// following view's first row may lie above the top index.
int ViewTop(ListBox& lb) noexcept
{
    if (lb.held || !lb.view)
        return lb.model.top();
    RowsNow(lb);
    return lb.shown.empty() ? lb.model.top() : lb.shown[0];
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
        if (!lb.held)
            RowsNow(lb);
        int n = lb.held ? lb.snap.count() : static_cast<int>(lb.shown.size());
        int sel = lb.model.selection();
        LISTROW deco;
        if (lb.owned) {
            n = static_cast<int>(lb.ownText.size());
            for (int r = 0; r < lb.rows && r < n; ++r) {
                AskView(lb.view, lb.ownSerial[r], lb.ownText[r], deco);
                DrawRow(*p, 1 + r, lb.hscroll, lb.cols, lb.ownText[r], deco, th.window_text, th.entry_selection);
            }
            n = 0;
        }
        for (int r = 0; r < lb.rows && r < n; ++r) {
            int index = lb.held ? lb.snap.item(r) : lb.shown[r];
            std::string_view s = lb.held ? std::string_view(lb.snap.text(r)) : lb.model.item(index);
            if (lb.held)
                AskView(lb.view, lb.snap.serial(r), s, deco);
            else
                AskView(lb.view, lb.model, index, deco);
            term::Attr attr = th.window_text;
            if (sel != ListModel::kNone && index == sel) {
                attr = th.entry_selection;
                p->fill(1, 1 + r, lb.cols, 1, attr);
            }
            DrawRow(*p, 1 + r, lb.hscroll, lb.cols, s, deco, attr, th.entry_selection);
        }
    }
    WinEndPaint(hps);
}

bool HandleKey(HWND hwnd, ListBox& lb, const Key& k) noexcept
{
    if (k.up() || !(k.fs & KC_VIRTUALKEY))
        return false;
    int page = lb.rows > 1 ? lb.rows - 1 : 1;
    int sel = lb.model.selection();
    bool moving = sel != ListModel::kNone;
    if ((lb.owned || (lb.ownerMoves && !moving)) &&
        (k.vk == VK_UP || k.vk == VK_DOWN || k.vk == VK_PAGEUP || k.vk == VK_PAGEDOWN || k.vk == VK_HOME ||
         k.vk == VK_END))
        return false; // the owner moves the view (its rows, or lines the list does not hold)
    switch (k.vk) {
    case VK_UP: moving ? UserSelect(hwnd, lb, sel - 1) : UserMove(hwnd, lb, -1); return true;
    case VK_DOWN: moving ? UserSelect(hwnd, lb, sel + 1) : UserMove(hwnd, lb, 1); return true;
    case VK_PAGEUP: moving ? UserSelect(hwnd, lb, sel - page) : UserMove(hwnd, lb, -page); return true;
    case VK_PAGEDOWN: moving ? UserSelect(hwnd, lb, sel + page) : UserMove(hwnd, lb, page); return true;
    case VK_HOME:
        if (k.ctrl() || !moving) {
            if (lb.held)
                HeldMove(hwnd, lb, -lb.model.count()); // to the oldest, never newer
            else
                UserScroll(hwnd, lb, 0);
            UserHScroll(hwnd, lb, 0);
        }
        if (moving)
            UserSelect(hwnd, lb, 0);
        return true;
    case VK_END:
        if (moving)
            UserSelect(hwnd, lb, lb.model.count() - 1);
        UserScroll(hwnd, lb, lb.model.max_top(lb.rows));
        return true;
    case VK_LEFT: UserHScroll(hwnd, lb, lb.hscroll - (k.ctrl() ? lb.cols / 2 : 1)); return true;
    case VK_RIGHT: UserHScroll(hwnd, lb, lb.hscroll + (k.ctrl() ? lb.cols / 2 : 1)); return true;
    case VK_ESC:
        // Drops the selection but is not the list's alone: it goes on to
        // the owner, so that a dialog cancels and the view clears its search.
        if (moving) {
            lb.model.select(sel, false);
            Invalidate(hwnd);
        }
        return false;
    default: return false;
    }
}

void Scroll(HWND hwnd, ListBox& lb, MPARAM mp2, bool vertical) noexcept
{
    int pos = static_cast<SHORT>(SHORT1FROMMP(mp2));
    int now = vertical ? ViewTop(lb) : lb.hscroll;
    int page = vertical ? (lb.rows > 1 ? lb.rows - 1 : 1) : (lb.cols > 1 ? lb.cols / 2 : 1);
    int to = now;
    int by = 0;
    switch (SHORT2FROMMP(mp2)) {
    case SB_LINEUP: by = -1; break;
    case SB_LINEDOWN: by = 1; break;
    case SB_PAGEUP: by = -page; break;
    case SB_PAGEDOWN: by = page; break;
    case SB_SLIDERTRACK:
    case SB_SLIDERPOSITION: to = pos; break;
    default: return;
    }
    if (vertical && by)
        UserMove(hwnd, lb, by);
    else if (vertical)
        UserScroll(hwnd, lb, to);
    else if (by)
        UserHScroll(hwnd, lb, now + by);
    else
        UserHScroll(hwnd, lb, to);
}

void Click(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    CellPos at = MouseCell(mp1, lb.rows + 2);
    if (at.row < 1 || at.row > lb.rows || lb.owned)
        return;
    if (!lb.held)
        RowsNow(lb); // lines may have come and gone since the last paint
    int r = at.row - 1;
    int n = lb.held ? lb.snap.count() : static_cast<int>(lb.shown.size());
    if (r >= n)
        return;
    int index = lb.held ? lb.snap.item(r) : lb.shown[r];
    if (index < 0 || index >= lb.model.count())
        return;
    UserSelect(hwnd, lb, index);
    // A click means the user reads that line: the view stops following.
    if (!lb.held) {
        Hold(lb);
        Invalidate(hwnd);
    }
}

MRESULT SetHold(HWND hwnd, ListBox& lb, bool on, int at) noexcept
{
    if (lb.owned) {
        // Back to the list's own rows: held on what the items show.
        lb.owned = false;
        if (on && at < 0)
            TakeSnapshot(lb, lb.model.top());
        Invalidate(hwnd);
    }
    if (on && at >= 0 && at < lb.model.count()) {
        // Held with item at on the top row (as far as the items allow).
        if (!lb.held)
            lb.added = 0;
        lb.held = true;
        lb.model.set_top(at, lb.rows);
        TakeSnapshot(lb, lb.model.top());
        Invalidate(hwnd);
    } else if (on && !lb.held) {
        Hold(lb);
        Invalidate(hwnd);
    } else if (!on && lb.held) {
        Release(hwnd, lb);
    }
    return MRFROMSHORT(TRUE);
}

MRESULT QueryView(ListBox& lb, MPARAM mp2) noexcept
{
    PLISTVIEW v = static_cast<PLISTVIEW>(PVOIDFROMMP(mp2));
    if (!v)
        return MRFROMSHORT(FALSE);
    v->held = lb.held ? TRUE : FALSE;
    v->height = static_cast<ULONG>(lb.rows);
    v->owned = lb.owned ? TRUE : FALSE;
    if (lb.owned) {
        v->added = lb.added;
        v->dropped = 0;
        v->rows = static_cast<ULONG>(lb.ownText.size());
        v->firstSerial = lb.ownSerial.empty() ? 0 : lb.ownSerial.front();
        v->lastSerial = lb.ownSerial.empty() ? 0 : lb.ownSerial.back();
        return MRFROMSHORT(TRUE);
    }
    v->added = lb.held ? lb.added : 0;
    v->dropped = lb.held ? static_cast<ULONG>(lb.snap.gone()) : 0;
    if (!lb.held)
        RowsNow(lb);
    int n = lb.held ? lb.snap.count() : static_cast<int>(lb.shown.size());
    v->rows = static_cast<ULONG>(n);
    v->firstSerial = n == 0 ? 0 : lb.held ? lb.snap.serial(0) : lb.model.serial(lb.shown[0]);
    v->lastSerial = n == 0 ? 0 : lb.held ? lb.snap.serial(n - 1) : lb.model.serial(lb.shown[n - 1]);
    return MRFROMSHORT(TRUE);
}

MRESULT QueryViewRow(ListBox& lb, MPARAM mp1, MPARAM mp2) noexcept
{
    int r = static_cast<SHORT>(SHORT1FROMMP(mp1));
    size_t size = SHORT2FROMMP(mp1);
    char* buf = static_cast<char*>(PVOIDFROMMP(mp2));
    if (!lb.held)
        RowsNow(lb);
    int n = lb.owned ? static_cast<int>(lb.ownText.size()) : lb.held ? lb.snap.count() : static_cast<int>(lb.shown.size());
    if (!buf || size == 0 || r < 0 || r >= n)
        return MRFROMSLONG(LIT_NONE);
    std::string_view s = lb.owned ? std::string_view(lb.ownText[static_cast<size_t>(r)])
                         : lb.held ? std::string_view(lb.snap.text(r))
                                   : lb.model.item(lb.shown[r]);
    size_t k = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(buf, s.data(), k);
    buf[k] = '\0';
    return MRFROMSLONG(static_cast<LONG>(k));
}

// Every item in one go (LM_QUERYITEMS), each whole, as many as fit.
MRESULT QueryItems(const ListBox& lb, MPARAM mp2) noexcept
{
    PLISTITEMS q = static_cast<PLISTITEMS>(PVOIDFROMMP(mp2));
    if (!q)
        return MRFROMLONG(0);
    q->count = 0;
    q->total = static_cast<ULONG>(lb.model.count());
    if (!q->text || !q->serials || !q->offsets || !q->lengths)
        return MRFROMLONG(0);
    ULONG used = 0;
    for (int i = 0; i < lb.model.count() && q->count < q->max; ++i) {
        std::string_view s = lb.model.item(i);
        if (s.size() > q->size - used || s.size() > 0xFFFF)
            break;
        std::memcpy(q->text + used, s.data(), s.size());
        q->serials[q->count] = lb.model.serial(i);
        q->offsets[q->count] = used;
        q->lengths[q->count] = static_cast<USHORT>(s.size());
        used += static_cast<ULONG>(s.size());
        ++q->count;
    }
    return MRFROMLONG(q->count);
}

MRESULT SetHoldSerial(HWND hwnd, ListBox& lb, ULONG serial, bool exact) noexcept
{
    for (int i = lb.model.count() - 1; i >= 0; --i) {
        if (lb.model.serial(i) != serial)
            continue;
        SetHold(hwnd, lb, true, i);
        if (exact && lb.model.top() != i)
            TakeSnapshot(lb, i); // on the top row even among the last lines
        return MRFROMSHORT(TRUE);
    }
    return MRFROMSHORT(FALSE);
}

MRESULT SetView(HWND hwnd, ListBox& lb, MPARAM mp1) noexcept
{
    lb.view = reinterpret_cast<PFNLISTVIEW>(PVOIDFROMMP(mp1));
    if (lb.held && !lb.owned) {
        // Rows whose items left stay as they are, so the view does not
        // move; the rest are copied anew from the first row with an item.
        int keep = 0;
        while (keep < lb.snap.count() && lb.snap.item(keep) < 0)
            ++keep;
        if (keep < lb.snap.count())
            CopyRows(lb, keep, lb.snap.position(keep));
        else if (keep == 0)
            TakeSnapshot(lb, lb.model.top());
    }
    Invalidate(hwnd);
    return MRFROMSHORT(TRUE);
}

// LM_SETOWNERROWS: the rows are copied; the copy of the list's own rows
// is kept for the end of it.
MRESULT SetOwnerRows(HWND hwnd, ListBox& lb, MPARAM mp2) noexcept
{
    PLISTOWNERROWS q = static_cast<PLISTOWNERROWS>(PVOIDFROMMP(mp2));
    if (!q) {
        if (lb.owned) {
            lb.owned = false;
            TakeSnapshot(lb, lb.model.top());
            Invalidate(hwnd);
        }
        return MRFROMSHORT(TRUE);
    }
    if (!q->texts || !q->lengths || !q->serials)
        return MRFROMSHORT(FALSE);
    if (!lb.held)
        lb.added = 0;
    lb.held = true;
    lb.owned = true;
    lb.model.select(lb.model.selection(), false);
    size_t n = q->count < static_cast<ULONG>(lb.rows) ? q->count : static_cast<size_t>(lb.rows);
    lb.ownText.resize(n);
    lb.ownSerial.resize(n);
    for (size_t r = 0; r < n; ++r) {
        lb.ownText[r].assign(q->texts[r] ? q->texts[r] : "", q->texts[r] ? q->lengths[r] : 0);
        lb.ownSerial[r] = q->serials[r];
    }
    Invalidate(hwnd);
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
    case LM_INSERTITEM: return Insert(hwnd, *lb, mp1, mp2, false);
    case LM_INSERTITEMTAGGED: return Insert(hwnd, *lb, mp1, mp2, true);
    case LM_SETTOPINDEX: return SetTop(hwnd, *lb, mp1);
    case LM_QUERYTOPINDEX:
        return MRFROMSLONG(lb->model.count() ? lb->model.top() : LIT_NONE);
    case LM_DELETEITEM: return Delete(hwnd, *lb, mp1);
    case LM_APPENDLINES: return AppendLines(hwnd, *lb, mp2);
    case LM_DELETEALL:
        lb->model.clear();
        lb->held = false;
        lb->owned = false;
        lb->added = 0;
        lb->snap.clear();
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
        if (!text)
            return MRFROMSHORT(FALSE);
        std::string_view t(text, std::strlen(text));
        if (!lb->model.set_text(index, t))
            return MRFROMSHORT(FALSE);
        // A held view keeps its lines where they are, but a line whose item
        // its owner rewrote (the filter's check marks) shows the new text.
        int row = lb->held ? lb->snap.row_of(index) : -1;
        if (row >= 0) {
            lb->snap.set_text(row, t);
            Invalidate(hwnd);
        } else if (!lb->held && Visible(*lb, index)) {
            Invalidate(hwnd);
        }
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
    case LM_SETHOLD: return SetHold(hwnd, *lb, SHORT1FROMMP(mp1) != 0, SLONGFROMMP(mp2) - 1);
    case LM_QUERYVIEW: return QueryView(*lb, mp2);
    case LM_QUERYITEMSERIAL: return MRFROMLONG(lb->model.serial(SLONGFROMMP(mp1)));
    case LM_SETVIEWPROC: return SetView(hwnd, *lb, mp1);
    case LM_QUERYVIEWROW: return QueryViewRow(*lb, mp1, mp2);
    case LM_QUERYITEMS: return QueryItems(*lb, mp2);
    case LM_SETHOLDSERIAL:
        lb->owned = false;
        return SetHoldSerial(hwnd, *lb, LONGFROMMP(mp1), SHORT1FROMMP(mp2) != 0);
    case LM_SETOWNERROWS: return SetOwnerRows(hwnd, *lb, mp2);
    case LM_SETOWNERMOVES:
        lb->ownerMoves = SHORT1FROMMP(mp1) != 0;
        return MRFROMSHORT(TRUE);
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
    case WM_VSCROLL:
        if (lb->owned || (lb->ownerMoves && SHORT2FROMMP(mp2) != SB_SLIDERTRACK &&
                          SHORT2FROMMP(mp2) != SB_SLIDERPOSITION))
            break; // to the owner, who moves the view
        Scroll(hwnd, *lb, mp2, true);
        return 0;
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
