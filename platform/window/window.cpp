/*
 * Windows: the class registry, creation and destruction, the parent, owner
 * and z-order links, positions and sizes, window words and text, focus,
 * activation and capture, and the default window procedure.  Frames live in
 * frame.cpp; painting in paint.cpp.
 */
#include <algorithm>
#include <cstring>

#include "platform/window/builtin.h"
#include "platform/window/core.h"

namespace qelm::win {

namespace {

// The list runs from the lowest window at the front to the topmost at the back. The pointer leads
// into the shared state, so it is good only while the lock is held and the parent exists; an
// unknown parent gives null.
std::vector<HWND>* SiblingList(HWND parent) noexcept {
    if (parent == HWND_DESKTOP) return &State().top;
    Window* p = Find(parent);
    return p ? &p->children : nullptr;
}

void Unlink(Window* w) noexcept {
    if (auto* list = SiblingList(w->parent)) list->erase(std::remove(list->begin(), list->end(), w->hwnd), list->end());
}

// Inserts hwnd into its parent's list behind (below) `behind`.
void Link(Window* w, HWND behind) noexcept {
    // Taking the window out first lets the same call insert a new window or restack an old one
    // without listing it twice.
    auto* list = SiblingList(w->parent);
    if (!list) return;
    list->erase(std::remove(list->begin(), list->end(), w->hwnd), list->end());
    if (behind == HWND_BOTTOM) {
        list->insert(list->begin(), w->hwnd);
        return;
    }
    // The search follows the removal, so a window placed behind itself is not found and goes to
    // the top, as does one placed behind a handle that is not a sibling.
    auto it = std::find(list->begin(), list->end(), behind);
    if (behind == HWND_TOP || it == list->end()) {
        list->push_back(w->hwnd);
        return;
    }
    // Inserting before an element puts the window just below it: X behind B turns [A, B, C] into
    // [A, X, B, C].
    list->insert(it, w->hwnd);
}

// A window counts as its own ancestor, which lets callers ask whether the focus is in a window or
// below it. Owner links are not followed.
bool IsAncestor(HWND anc, HWND hwnd) noexcept {
    for (Window* w = Find(hwnd); w; w = Find(w->parent))
        if (w->hwnd == anc) return true;
    return false;
}

} // namespace

// ---- Classes ----------------------------------------------------------------

const ClassInfo* FindClass(PCSZ name) noexcept {
    // The caller holds the lock. Windows keep the returned pointer in cls, so a class entry must
    // stay at its address while windows use it.
    for (auto& c : State().classes) {
        // A built-in name is a number in the low 16 bits of the pointer, not text, so this test
        // must come before the string comparison, which would dereference it.
        if (WC_ISBUILTIN(name)) {
            if (c.builtin && c.builtin == (USHORT)((uintptr_t)name & 0xFFFF)) return &c;
        } else if (name && !c.builtin && c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Registering a number again updates the entry in place. Existing windows copied proc, style bits
// and data size at creation and keep those, but they read flags through cls and see the change.
// Zero is refused because builtin == 0 marks an application class.
bool RegisterBuiltinClass(USHORT n, PFNWP proc, ULONG classStyle, USHORT cbWindowData, unsigned flags) noexcept {
    if (!proc || !n) return false;
    Locked l;
    for (auto& c : State().classes)
        if (c.builtin == n) {
            c.proc = proc;
            c.style = classStyle;
            c.cbData = cbWindowData;
            c.flags = flags;
            return true;
        }
    ClassInfo c;
    c.builtin = n;
    c.proc = proc;
    c.style = classStyle;
    c.cbData = cbWindowData;
    c.flags = flags;
    State().classes.push_back(std::move(c));
    return true;
}

extern "C" BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, USHORT cbWindowData) {
    // The built-in test must precede *pszClassName, since a built-in name cannot be read as a
    // string.
    if (!hab || !pfnWndProc || !pszClassName || WC_ISBUILTIN(pszClassName) || !*pszClassName) return FALSE;
    Locked l;
    for (auto& c : State().classes)
        if (!c.builtin && c.name == pszClassName) {
            c.proc = pfnWndProc; // registering again replaces, as before
            c.style = flStyle;
            c.cbData = cbWindowData;
            return TRUE;
        }
    ClassInfo c;
    c.name = pszClassName;
    c.proc = pfnWndProc;
    c.style = flStyle;
    c.cbData = cbWindowData;
    State().classes.push_back(std::move(c));
    return TRUE;
}

// ---- Creation and destruction ---------------------------------------------------------

HWND CreateWindowImpl(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y, LONG cx,
                      LONG cy, HWND hwndOwner, HWND hwndInsertBehind, USHORT id, PVOID pCtlData,
                      PVOID pPresParams) noexcept {
    // The window is built and linked under the lock, but WM_CREATE and WM_SIZE are sent after this
    // block releases it. From there on only the handle is used, since a window procedure may
    // destroy the window.
    HWND hwnd;
    {
        Locked l;
        auto& s = State();
        Queue* q = ThreadQueue();
        const ClassInfo* cls = FindClass(pszClass);
        // A thread without a message queue cannot create windows.
        if (!q || !cls) return 0;
        // A window without a parent, or with HWND_OBJECT, becomes a top-level window in the
        // desktop's list.
        if (hwndParent == 0 || hwndParent == HWND_OBJECT) hwndParent = HWND_DESKTOP;
        if (hwndParent != HWND_DESKTOP && !Find(hwndParent)) return 0;
        // An unknown owner is dropped and creation goes on, whereas an unknown parent above makes
        // it fail.
        if (hwndOwner && hwndOwner != HWND_DESKTOP && !Find(hwndOwner)) hwndOwner = 0;
        if (hwndOwner == HWND_DESKTOP) hwndOwner = 0;
        auto w = std::make_unique<Window>();
        hwnd = w->hwnd = s.next_hwnd++;
        // Handle 0 means no window, so the counter restarts at 0x10000 when it wraps to zero.
        if (s.next_hwnd == 0) s.next_hwnd = 0x10000;
        w->cls = cls;
        w->proc = cls->proc;
        w->app_proc = cls->builtin == 0;
        // ThreadQueue gives a plain pointer. The registered queues are searched for the same
        // object so that the window can share ownership of it.
        for (auto& t : s.queues) {
            auto sq = t.second.lock();
            if (sq.get() == q) w->queue = sq;
        }
        w->tid = std::this_thread::get_id();
        w->parent = hwndParent;
        w->owner = hwndOwner;
        w->x = x;
        w->y = y;
        w->cx = cx;
        w->cy = cy;
        // These four bits are the ones a window takes from its class style; the rest of the style
        // comes from the caller.
        w->style = flStyle | (cls->style & (CS_CLIPCHILDREN | CS_CLIPSIBLINGS | CS_SAVEBITS | CS_SYNCPAINT));
        w->id = id;
        if (pszName) w->text = pszName;
        // The class bytes start at zero and their size is fixed here; ClassBytes checks later
        // accesses against it.
        w->data.assign(cls->cbData, 0);
        // Class 1 is the frame class. Elsewhere a non-null w->frame is the test for a frame.
        if (cls->builtin == 1) w->frame = std::make_unique<FrameInfo>();
        // Taken before the move into the map. The Window stays at this address because the map
        // holds the unique_ptr, not the object.
        Window* raw = w.get();
        s.windows.emplace(hwnd, std::move(w));
        Link(raw, hwndInsertBehind ? hwndInsertBehind : HWND_TOP);
    }
    struct {
        USHORT cb;
        PVOID ctl;
        PVOID pres;
    } cs{sizeof(PVOID) * 2, pCtlData, pPresParams};
    (void)cs;
    // WM_CREATE: mp1 the control data, mp2 the presentation parameters.
    // A nonzero result refuses the window.
    if (CallProc(hwnd, WM_CREATE, pCtlData, pPresParams)) {
        // The refused window goes through normal destruction, so it still receives WM_DESTROY and
        // is unlinked.
        WinDestroyWindow(hwnd);
        return 0;
    }
    // The WM_CREATE handler may have destroyed the window itself while returning zero.
    if (!WinIsWindow(0, hwnd)) return 0;
    // mp1 is the old size, zero for a new window, and mp2 the new one. A window created with no
    // size gets no WM_SIZE.
    if (cx || cy) CallProc(hwnd, WM_SIZE, MPFROM2SHORT(0, 0), MPFROM2SHORT(cx, cy));
    MarkDirty();
    return hwnd;
}

extern "C" HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, SHORT x, SHORT y,
                                SHORT cx, SHORT cy, HWND hwndOwner, HWND hwndInsertBehind, USHORT id,
                                PVOID pCtlData, PVOID pPresParams) {
    return CreateWindowImpl(hwndParent, pszClass, pszName, flStyle, x, y, cx, cy, hwndOwner, hwndInsertBehind, id,
                            pCtlData, pPresParams);
}

namespace {

// Lists a window before its children: A with children B and C, where B holds D, gives A, B, D, C.
// WinDestroyWindow sends WM_DESTROY in this order.
void CollectTree(HWND hwnd, std::vector<HWND>& out) noexcept {
    Window* w = Find(hwnd);
    if (!w) return;
    out.push_back(hwnd);
    for (HWND c : w->children) CollectTree(c, out);
}

// Answers every send still queued for one of these windows.
void AnswerPending(const std::vector<HWND>& gone) noexcept {
    // Queues are found through the windows, so this must run before the windows are erased. Each
    // queue is listed once even if it serves many of them.
    std::vector<std::shared_ptr<Queue>> queues;
    for (HWND h : gone)
        if (Window* w = Find(h))
            if (std::find(queues.begin(), queues.end(), w->queue) == queues.end()) queues.push_back(w->queue);
    for (auto& q : queues) {
        std::vector<SentMsg*> answer;
        {
            std::lock_guard<std::mutex> g(q->mu);
            for (auto it = q->sends.begin(); it != q->sends.end();) {
                if (std::find(gone.begin(), gone.end(), (*it)->hwnd) != gone.end()) {
                    // The sends leave the queue under its mutex but are answered after it is
                    // released, so AnswerSend does not run with q->mu held.
                    answer.push_back(*it);
                    it = q->sends.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // A null result releases a sender whose target window will not process the message.
        for (SentMsg* sm : answer) AnswerSend(sm, nullptr);
    }
}

HWND NextActiveCandidate(HWND except) noexcept {
    auto& top = State().top;
    // Walking backwards visits the topmost window first. Only a visible, enabled frame that is not
    // being destroyed qualifies.
    for (auto it = top.rbegin(); it != top.rend(); ++it) {
        Window* w = Find(*it);
        if (!w || w->hwnd == except || w->destroying) continue;
        if ((w->style & WS_VISIBLE) && !(w->style & WS_DISABLED) && w->frame) return w->hwnd;
    }
    return 0;
}

} // namespace

extern "C" BOOL WinDestroyWindow(HWND hwnd) {
    // Destruction has three steps: mark the tree under the lock, send WM_DESTROY with this
    // function's lock released, then lock again to unlink and erase. Focus moves last, when the
    // old windows can no longer be chosen.
    std::vector<HWND> tree;
    {
        Locked l;
        Window* w = Find(hwnd);
        // A second call, for example from a WM_DESTROY handler, finds the mark and returns FALSE,
        // so the tree is not destroyed twice.
        if (!w || w->destroying) return FALSE;
        CollectTree(hwnd, tree);
        // The whole tree is marked at once, so WinIsWindow reports these windows as gone while
        // Find still returns them to their handlers.
        for (HWND h : tree) Find(h)->destroying = true;
    }
    // WM_DESTROY goes to the parent before its children, while all still exist.
    for (HWND h : tree) WinSendMsg(h, WM_DESTROY, nullptr, nullptr);
    bool refocus = false;
    HWND owner_top = 0;
    {
        Locked l;
        auto& s = State();
        AnswerPending(tree);
        Window* w = Find(hwnd);
        if (w) {
            Unlink(w);
            // The owner's top-level window must be noted now, while the window still exists; after
            // the erase its owner link is gone.
            if (Window* o = Find(w->owner)) owner_top = TopLevelOf(o)->hwnd;
        }
        for (HWND h : tree) {
            if (s.focus == h) {
                s.focus = 0;
                refocus = true;
            }
            if (s.active == h) {
                s.active = 0;
                refocus = true;
            }
            if (s.capture == h) s.capture = 0;
            if (s.main_frame == h) s.main_frame = 0;
        }
        // The task list entry stays and loses its window, so the handles of later entries keep
        // their meaning.
        for (auto& e : s.switches)
            if (std::find(tree.begin(), tree.end(), e.ctl.hwnd) != tree.end()) e.ctl.hwnd = 0;
        // Owned windows do not outlive their owner's link.
        for (auto& kv : s.windows)
            if (std::find(tree.begin(), tree.end(), kv.second->owner) != tree.end()) kv.second->owner = 0;
        for (HWND h : tree) s.windows.erase(h);
        // Reset after the erase so that this pair does not keep pointing to a freed window.
        s.found_hwnd = 0;
        s.found = nullptr;
        MarkDirty();
    }
    if (refocus) {
        HWND next = 0;
        {
            Locked l;
            Window* o = Find(owner_top);
            // Activation returns to the owner's top-level window when that is visible and enabled,
            // as after closing a dialog. Otherwise the topmost eligible frame gets it.
            next = (o && (o->style & WS_VISIBLE) && !(o->style & WS_DISABLED)) ? owner_top : NextActiveCandidate(0);
        }
        if (next) ActivateFrame(next);
    }
    return TRUE;
}

// Each pass finds one window and destroys it outside the lock. The search then starts over,
// because WinDestroyWindow erases map entries and would invalidate the iteration.
void DestroyWindowsOfQueue(Queue* q) noexcept {
    for (;;) {
        HWND victim = 0;
        {
            Locked l;
            for (auto& kv : State().windows) {
                Window* w = kv.second.get();
                if (w->queue.get() != q || w->destroying) continue;
                // Destroy from the top of a tree so children go with their parent.
                Window* p = Find(w->parent);
                // The climb stops at a parent that belongs to another queue or is already being
                // destroyed, so windows of other threads are not taken as the victim.
                while (p && p->queue.get() == q && !p->destroying) {
                    w = p;
                    p = Find(w->parent);
                }
                victim = w->hwnd;
                break;
            }
        }
        if (!victim) return;
        // A refusal ends the loop, since the same window could otherwise be picked forever.
        if (!WinDestroyWindow(victim)) return;
    }
}

extern "C" BOOL WinIsWindow(HAB, HWND hwnd) {
    Locked l;
    Window* w = Find(hwnd);
    // A window being destroyed can still be found but no longer counts as a window.
    return w && !w->destroying ? TRUE : FALSE;
}

// ---- Geometry helpers ---------------------------------------------------------------

LONG ScreenCx() noexcept { return State().size.cols * 8; }
// A character cell stands for 8 by 16 pixels, so a terminal of 80 by 25 cells is a screen of 640
// by 400.
LONG ScreenCy() noexcept { return State().size.rows * 16; }

namespace {
// Rounds down for negative values too, where plain division rounds toward zero: FloorDiv(-1, 8) is
// -((1 + 7) / 8) = -1, not 0. This keeps windows partly off the left or top edge on the right
// cell. b must be positive.
LONG FloorDiv(LONG a, LONG b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
} // namespace

// Edges round to the nearest cell line, halves toward the left and the top.
int PixelToCol(LONG x) noexcept { return (int)FloorDiv(x + 3, 8); }
// Pixel y grows upward from the bottom while rows count down from the top. With 25 rows, y = 0
// gives 407 / 16 = 25, the line below the last row, and y = 400 gives 0. The half-way y = 8 gives
// 399 / 16 = 24, the upper line; for columns, x = 4 gives 0 and x = 5 gives 1.
int PixelToRowFromTop(LONG yFromBottom) noexcept { return (int)FloorDiv(ScreenCy() - yFromBottom + 7, 16); }

// Adds up the offsets along the parent chain, since each position is relative to the parent's
// lower left corner. The result is in pixels from the bottom left of the screen.
POINTL ScreenOrigin(const Window* w) noexcept {
    POINTL p{0, 0};
    for (const Window* c = w; c; c = Find(c->parent)) {
        p.x += c->x;
        p.y += c->y;
    }
    return p;
}

// Both edges are rounded and then subtracted, so windows that touch in pixels share a cell line
// with no gap or overlap. Two windows 12 pixels wide at x = 0 and x = 12 cover columns 0 to 1 and
// 1 to 3, one and two columns wide. Rounding the width by itself would lose this.
CellRect ScreenCells(const Window* w) noexcept {
    POINTL o = ScreenOrigin(w);
    CellRect r;
    r.col = PixelToCol(o.x);
    r.cols = PixelToCol(o.x + w->cx) - r.col;
    r.row = PixelToRowFromTop(o.y + w->cy);
    r.rows = PixelToRowFromTop(o.y) - r.row;
    return r;
}

// Rectangles that do not meet give zero columns or rows, never negative counts.
CellRect Intersect(const CellRect& a, const CellRect& b) noexcept {
    int c0 = std::max(a.col, b.col), r0 = std::max(a.row, b.row);
    int c1 = std::min(a.col + a.cols, b.col + b.cols), r1 = std::min(a.row + a.rows, b.row + b.rows);
    return CellRect{c0, r0, std::max(0, c1 - c0), std::max(0, r1 - r0)};
}

// Clips to each ancestor and then to the screen. Siblings lying on top and the WS_VISIBLE style
// are not considered; IsShown tests the latter.
CellRect VisibleCells(const Window* w) noexcept {
    CellRect r = ScreenCells(w);
    for (const Window* p = Find(w->parent); p; p = Find(p->parent)) r = Intersect(r, ScreenCells(p));
    return Intersect(r, CellRect{0, 0, State().size.cols, State().size.rows});
}

// One hidden ancestor hides the window, whatever its own style says.
bool IsShown(const Window* w) noexcept {
    for (const Window* c = w; c; c = Find(c->parent))
        if (!(c->style & WS_VISIBLE)) return false;
    return true;
}

// If a parent can no longer be found, the highest window reached is returned. Null gives null.
Window* TopLevelOf(Window* w) noexcept {
    while (w && w->parent != HWND_DESKTOP) {
        Window* p = Find(w->parent);
        if (!p) break;
        w = p;
    }
    return w;
}

// ---- Positions -------------------------------------------------------------------------

void BringToTop(HWND hwnd) noexcept {
    // ActivateFrame and WinSetFocus call this with the lock already held, so Locked has to nest.
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return;
    Link(w, HWND_TOP);
    // Windows it owns (its dialogs and message boxes) stay above it.
    std::vector<HWND> owned;
    // The owned windows are collected first because the recursive calls reorder the top list,
    // which must not happen while it is being iterated. Going through the list in order keeps
    // their stacking relative to each other, and the recursion raises what they own in turn.
    for (HWND t : State().top) {
        Window* o = Find(t);
        if (o && o->hwnd != hwnd && o->owner && TopLevelOf(Find(o->owner)) == w) owned.push_back(t);
    }
    for (HWND t : owned) BringToTop(t);
    MarkDirty();
}

extern "C" BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, SHORT x, SHORT y, SHORT cx, SHORT cy, USHORT fs) {
    // Changes are made under the lock and noted in these flags; the messages follow after it is
    // released. A request that changes nothing, such as moving to the current position, sends no
    // message.
    bool moved = false, sized = false, shown = false, hidden = false;
    LONG ncx = 0, ncy = 0;
    bool frame = false;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return FALSE;
        frame = w->frame != nullptr;
        if (frame && (fs & (SWP_MINIMIZE | SWP_MAXIMIZE | SWP_RESTORE))) {
            // The frame procedure knows its own min/max rules.
            Unlocked u;
            WinSendMsg(hwnd, WM_MINMAXFRAME, MPFROMSHORT(fs & (SWP_MINIMIZE | SWP_MAXIMIZE | SWP_RESTORE)), nullptr);
            // The window may have been destroyed while the lock was released, so the old pointer
            // must not be used.
            w = Find(hwnd);
            if (!w) return FALSE;
        }
        if (fs & SWP_MOVE && (w->x != x || w->y != y)) {
            w->x = x;
            w->y = y;
            moved = true;
        }
        if (fs & SWP_SIZE && (w->cx != cx || w->cy != cy)) {
            // A negative size is stored as zero.
            w->cx = std::max<LONG>(0, cx);
            w->cy = std::max<LONG>(0, cy);
            sized = true;
        }
        // No insert-behind handle means the top of the siblings.
        if (fs & SWP_ZORDER) Link(w, hwndInsertBehind ? hwndInsertBehind : HWND_TOP);
        if (fs & SWP_SHOW && !(w->style & WS_VISIBLE)) {
            w->style |= WS_VISIBLE;
            shown = true;
        }
        if (fs & SWP_HIDE && (w->style & WS_VISIBLE)) {
            w->style &= ~WS_VISIBLE;
            hidden = true;
        }
        // The size is copied out because w must not be used once the lock is gone.
        ncx = w->cx;
        ncy = w->cy;
        if (frame && (moved || sized)) w->frame->displaced = false; // its new place is the one to keep
        if (moved || sized || shown || hidden || (fs & SWP_ZORDER)) MarkDirty();
    }
    // The frame lays out its parts before WM_SIZE, so a handler finds them in their new places.
    if (sized && frame) FormatFrame(hwnd);
    if (sized) WinSendMsg(hwnd, WM_SIZE, nullptr, MPFROM2SHORT(ncx, ncy));
    if (moved) WinSendMsg(hwnd, WM_MOVE, nullptr, nullptr);
    if (shown || hidden) WinSendMsg(hwnd, WM_SHOW, MPFROMSHORT(shown ? TRUE : FALSE), nullptr);
    bool activate = (fs & SWP_ACTIVATE) != 0;
    if (shown && !activate) {
        // The first frame shown on an empty desktop becomes the active one.
        Locked l;
        Window* w = Find(hwnd);
        // A frame is activated on being shown only if it is top-level and no active window exists;
        // otherwise showing leaves activation alone.
        activate = w && w->parent == HWND_DESKTOP && w->frame && !Find(State().active);
    }
    if (activate) ActivateFrame(hwnd);
    if (hidden) {
        // A hidden window cannot keep the focus.
        HWND next = 0;
        {
            Locked l;
            // This covers focus in the hidden window or in any window below it. The hidden window
            // itself is excluded from the candidates.
            if (State().focus && IsAncestor(hwnd, State().focus)) next = NextActiveCandidate(hwnd);
        }
        if (next) ActivateFrame(next);
    }
    return TRUE;
}

extern "C" BOOL WinShowWindow(HWND hwnd, BOOL fShow) {
    // The zero position and size are ignored, because neither SWP_MOVE nor SWP_SIZE is passed.
    return WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, fShow ? SWP_SHOW : SWP_HIDE);
}

extern "C" BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w || !pswp) return FALSE;
    pswp->x = (SHORT)w->x;
    pswp->y = (SHORT)w->y;
    pswp->cx = (SHORT)w->cx;
    pswp->cy = (SHORT)w->cy;
    pswp->hwnd = hwnd;
    pswp->hwndInsertBehind = 0;
    pswp->fs = 0;
    // Here fs describes the present state, not a request. The flags can combine: a minimized frame
    // that is hidden reports both SWP_MINIMIZE and SWP_HIDE.
    if (w->frame && w->frame->minimized) pswp->fs |= SWP_MINIMIZE;
    if (w->frame && w->frame->maximized) pswp->fs |= SWP_MAXIMIZE;
    if (!(w->style & WS_VISIBLE)) pswp->fs |= SWP_HIDE;
    return TRUE;
}

// Gives the full cell rectangle, not clipped to parents or screen, so it can start at a negative
// column or row. On failure *out is left untouched.
bool QueryWindowCells(HWND hwnd, WindowCellRect* out) noexcept {
    Locked l;
    if (!out) return false;
    CellRect r;
    if (hwnd == HWND_DESKTOP) {
        r = CellRect{0, 0, State().size.cols, State().size.rows};
    } else {
        Window* w = Find(hwnd);
        if (!w) return false;
        r = ScreenCells(w);
    }
    *out = WindowCellRect{r.col, r.row, r.cols, r.rows};
    return true;
}

// The rectangle is in the window's own coordinates, so its origin is 0, 0 and only the size
// varies.
extern "C" BOOL WinQueryWindowRect(HWND hwnd, PRECTL prcl) {
    Locked l;
    if (!prcl) return FALSE;
    if (hwnd == HWND_DESKTOP) {
        *prcl = RECTL{0, 0, ScreenCx(), ScreenCy()};
        return TRUE;
    }
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    *prcl = RECTL{0, 0, w->cx, w->cy};
    return TRUE;
}

extern "C" HWND WinQueryWindow(HWND hwnd, SHORT cmd, BOOL) {
    Locked l;
    auto& s = State();
    if (hwnd == HWND_DESKTOP) {
        switch (cmd) {
        case QW_TOP: return s.top.empty() ? 0 : s.top.back();
        case QW_BOTTOM: return s.top.empty() ? 0 : s.top.front();
        default: return 0;
        }
    }
    Window* w = Find(hwnd);
    if (!w) return 0;
    auto* sib = SiblingList(w->parent);
    // Without a sibling list pos is an empty iterator; the cases below test sib before touching
    // it.
    auto pos = sib ? std::find(sib->begin(), sib->end(), hwnd) : std::vector<HWND>::iterator{};
    switch (cmd) {
    case QW_TOP: return w->children.empty() ? 0 : w->children.back();
    case QW_BOTTOM: return w->children.empty() ? 0 : w->children.front();
    // Lists run from bottom to top, so the next lower window is the preceding element. In [A, B,
    // C], QW_NEXT of C is B and QW_NEXT of A is 0.
    case QW_NEXT: // the next lower sibling
        return sib && pos != sib->end() && pos != sib->begin() ? *(pos - 1) : 0;
    case QW_PREV:
        return sib && pos != sib->end() && pos + 1 != sib->end() ? *(pos + 1) : 0;
    case QW_OWNER: return w->owner;
    case QW_PARENT: return w->parent;
    // The owner may be a child window; this returns the top-level window that contains it.
    case QW_FRAMEOWNER: {
        Window* o = Find(w->owner);
        return o ? TopLevelOf(o)->hwnd : 0;
    }
    default: return 0;
    }
}

// Searches direct children only, from the lowest up. If several share an id, the lowest is
// returned.
extern "C" HWND WinWindowFromID(HWND hwndParent, USHORT id) {
    Locked l;
    auto* list = SiblingList(hwndParent);
    if (!list) return 0;
    for (HWND c : *list)
        if (Window* w = Find(c); w && w->id == id) return c;
    return 0;
}

// ---- Focus, activation, capture --------------------------------------------------------

namespace {

// Focus notifications: direct to windows of this thread and agile ones; posted
// to other threads so that no focus change waits for another thread.
void NotifyFocus(HWND hwnd, HWND other, bool gaining) noexcept {
    bool direct;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return;
        // A direct call from another thread needs a class flagged as agile and a window still
        // running its built-in procedure. Replacing the procedure through WinSetWindowPtr sets
        // app_proc, and the notification is then posted.
        direct = w->tid == std::this_thread::get_id() || ((w->cls->flags & kClassThreadAgile) && !w->app_proc);
    }
    if (direct)
        WinSendMsg(hwnd, WM_SETFOCUS, MPFROMHWND(other), MPFROMSHORT(gaining ? TRUE : FALSE));
    else
        WinPostMsg(hwnd, WM_SETFOCUS, MPFROMHWND(other), MPFROMSHORT(gaining ? TRUE : FALSE));
}

} // namespace

extern "C" BOOL WinSetFocus(HWND, HWND hwndSetFocus) {
    HWND old, top_new = 0;
    {
        Locked l;
        auto& s = State();
        if (hwndSetFocus && hwndSetFocus != HWND_DESKTOP && !Find(hwndSetFocus)) return FALSE;
        // The desktop stands for no focus at all.
        if (hwndSetFocus == HWND_DESKTOP) hwndSetFocus = 0;
        old = s.focus;
        // Setting the focus where it already is sends no messages and does not touch the z-order.
        if (old == hwndSetFocus) return TRUE;
        // The state changes before the notifications, so a WM_SETFOCUS handler that asks for the
        // focus sees the new window.
        s.focus = hwndSetFocus;
        if (Window* w = Find(hwndSetFocus)) {
            Window* t = TopLevelOf(w);
            // Remembered in the top-level frame so that ActivateFrame can return to this control
            // later.
            if (t->frame) t->focus_save = hwndSetFocus;
            // Focus going into another top-level window makes that window active as well. When
            // ActivateFrame is the caller, active is already set and this step is skipped.
            if (s.active != t->hwnd) top_new = t->hwnd;
        }
        MarkDirty();
    }
    if (top_new) {
        Locked l;
        HWND prev = State().active;
        State().active = top_new;
        BringToTop(top_new);
        (void)prev;
    }
    // The loser is notified before the gainer, each with the other window's handle.
    if (old) NotifyFocus(old, hwndSetFocus, false);
    if (hwndSetFocus) NotifyFocus(hwndSetFocus, old, true);
    {
        Locked l;
        WakeKeyOwner(); // typed-ahead keys now belong to the new focus
    }
    return TRUE;
}

extern "C" HWND WinQueryFocus(HWND, BOOL) {
    Locked l;
    return State().focus;
}

extern "C" HWND WinQueryActiveWindow(HWND, BOOL) {
    Locked l;
    return State().active;
}

// Makes a top-level frame the active one: on top, its saved focus restored.
void ActivateFrame(HWND hwnd) noexcept {
    HWND target = 0;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return;
        // Any window in the tree may be passed; its top-level window is the one activated.
        w = TopLevelOf(w);
        // A frame with a modal dialog open hands activation to the dialog.
        for (HWND t : State().top) {
            Window* d = Find(t);
            // Because w changes during the loop, a dialog opened over this dialog and lying higher
            // in the list is picked in its turn.
            if (d && d->frame && d->frame->disabled_owner == w->hwnd && (d->style & WS_VISIBLE)) w = d;
        }
        State().active = w->hwnd;
        BringToTop(w->hwnd);
        // The later tests override the earlier ones. Focus already inside the frame stays;
        // otherwise the saved control is used if it still exists, then the client of a frame that
        // never saved one, and finally the window itself.
        target = w->focus_save && Find(w->focus_save) ? w->focus_save : w->hwnd;
        if (w->frame && !w->focus_save && w->frame->client) target = w->frame->client;
        if (State().focus && IsAncestor(w->hwnd, State().focus)) target = State().focus;
        MarkDirty();
    }
    // WinSetFocus returns at once if the target already has the focus, which is why activation and
    // z-order are set above and not left to it.
    WinSetFocus(HWND_DESKTOP, target);
}

extern "C" BOOL WinSetActiveWindow(HWND, HWND hwnd) {
    if (!WinIsWindow(0, hwnd)) return FALSE;
    ActivateFrame(hwnd);
    return TRUE;
}

extern "C" BOOL WinSetCapture(HWND, HWND hwnd) {
    Locked l;
    if (hwnd && hwnd != HWND_DESKTOP && !Find(hwnd)) return FALSE;
    // Either 0 or the desktop releases the capture.
    State().capture = hwnd == HWND_DESKTOP ? 0 : hwnd;
    return TRUE;
}

extern "C" HWND WinQueryCapture(HWND, BOOL) {
    Locked l;
    return State().capture;
}

// Changes only the style bit and asks for a repaint. No message is sent, and the focus stays even
// if it is in the window.
extern "C" BOOL WinEnableWindow(HWND hwnd, BOOL fEnable) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    if (fEnable)
        w->style &= ~WS_DISABLED;
    else
        w->style |= WS_DISABLED;
    MarkDirty();
    return TRUE;
}

extern "C" BOOL WinIsWindowVisible(HWND hwnd) {
    Locked l;
    Window* w = Find(hwnd);
    // Tells whether the window and its ancestors have WS_VISIBLE, not whether other windows cover
    // it.
    return w && IsShown(w) ? TRUE : FALSE;
}

// ---- Window words and text -------------------------------------------------------------

namespace {

// True if n bytes at index lie within the class data. With 8 bytes, a ULONG fits at index 4 but
// not at 6, as 6 + 4 > 8. The accessors below try this first and treat an index that does not fit
// as a predefined word.
bool ClassBytes(Window* w, SHORT index, size_t n) { return index >= 0 && (size_t)index + n <= w->data.size(); }

} // namespace

extern "C" BOOL WinSetWindowULong(HWND hwnd, SHORT index, ULONG ul) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    if (ClassBytes(w, index, 4)) {
        // memcpy because an application may choose an offset that is not aligned for the type.
        memcpy(&w->data[index], &ul, 4);
        return TRUE;
    }
    switch (index) {
    case QWL_STYLE:
        // Writes the style as given. Setting WS_VISIBLE here sends no WM_SHOW and moves no focus,
        // unlike WinSetWindowPos.
        w->style = ul;
        MarkDirty();
        return TRUE;
    case QWL_HWNDFOCUSSAVE: w->focus_save = ul; return TRUE;
    default: return FALSE;
    }
}

extern "C" ULONG WinQueryWindowULong(HWND hwnd, SHORT index) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return 0;
    if (ClassBytes(w, index, 4)) {
        ULONG v;
        memcpy(&v, &w->data[index], 4);
        return v;
    }
    switch (index) {
    case QWL_STYLE: return w->style;
    case QWL_HWNDFOCUSSAVE: return w->focus_save;
    // Can be read but not set: WinSetWindowULong has no case for it.
    case QWL_HMQ: return w->queue ? w->queue->hmq : 0;
    default: return 0;
    }
}

extern "C" BOOL WinSetWindowUShort(HWND hwnd, SHORT index, USHORT us) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    if (ClassBytes(w, index, 2)) {
        memcpy(&w->data[index], &us, 2);
        return TRUE;
    }
    switch (index) {
    case QWS_ID: w->id = us; return TRUE;
    case QWS_FLAGS: w->flags_word = us; return TRUE;
    case QWS_RESULT: w->result_word = us; return TRUE;
    default: return FALSE;
    }
}

extern "C" USHORT WinQueryWindowUShort(HWND hwnd, SHORT index) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return 0;
    if (ClassBytes(w, index, 2)) {
        USHORT v;
        memcpy(&v, &w->data[index], 2);
        return v;
    }
    // The restore words are computed from the frame on request and have no case in
    // WinSetWindowUShort. Windows that are not frames give 0.
    switch (index) {
    case QWS_ID: return w->id;
    case QWS_FLAGS: return w->flags_word;
    case QWS_RESULT: return w->result_word;
    case QWS_XRESTORE:
    case QWS_YRESTORE:
    case QWS_CXRESTORE:
    case QWS_CYRESTORE: {
        if (!w->frame) return 0;
        LONG r[4];
        RestorePlace(*w, &r[0], &r[1], &r[2], &r[3]);
        // Turns the index into an array position; this relies on the four restore constants lying
        // two apart in the order x, y, cx, cy.
        return (USHORT)r[(index - QWS_XRESTORE) / 2];
    }
    default: return 0;
    }
}

extern "C" BOOL WinSetWindowPtr(HWND hwnd, SHORT index, PVOID p) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return FALSE;
    // A pointer takes sizeof(PVOID) bytes, so a class that stores one must reserve that much in
    // cbWindowData, not the four of a ULONG.
    if (ClassBytes(w, index, sizeof p)) {
        memcpy(&w->data[index], &p, sizeof p);
        return TRUE;
    }
    if (index == QWP_PFNWP) {
        w->proc = (PFNWP)p;
        w->app_proc = true; // a replacement procedure is application code
        return TRUE;
    }
    return FALSE;
}

extern "C" PVOID WinQueryWindowPtr(HWND hwnd, SHORT index) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    if (ClassBytes(w, index, sizeof(PVOID))) {
        PVOID p;
        memcpy(&p, &w->data[index], sizeof p);
        return p;
    }
    // A caller that replaces the procedure reads the old one here first if it wants to pass
    // messages on to it.
    if (index == QWP_PFNWP) return (PVOID)w->proc;
    return nullptr;
}

extern "C" BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return FALSE;
        // Null text is stored as empty. The title bar gets its copy directly, without a message of
        // its own.
        w->text = pszText ? pszText : "";
        // The text of a frame is its title bar's.
        if (w->frame && w->frame->titlebar)
            if (Window* t = Find(w->frame->titlebar)) t->text = w->text;
        MarkDirty();
    }
    // Controls that keep the text in their own form hear of the change.
    WinSendMsg(hwnd, WM_SETWINDOWPARAMS, MPFROMP(pszText), nullptr);
    return TRUE;
}

extern "C" SHORT WinQueryWindowText(HWND hwnd, SHORT cchBufferMax, PSZ pszBuffer) {
    Locked l;
    Window* w = Find(hwnd);
    if (!pszBuffer || cchBufferMax <= 0) return 0;
    if (!w) {
        // For an unknown window the buffer still becomes an empty string, so the caller does not
        // read old contents.
        pszBuffer[0] = 0;
        return 0;
    }
    // Leaves room for the terminator: a buffer of 4 takes at most 3 characters of the text.
    size_t n = std::min(w->text.size(), (size_t)cchBufferMax - 1);
    memcpy(pszBuffer, w->text.data(), n);
    pszBuffer[n] = 0;
    return (SHORT)n;
}

extern "C" SHORT WinQueryWindowTextLength(HWND hwnd) {
    Locked l;
    Window* w = Find(hwnd);
    // Capped at 0x7FFF, the largest SHORT, so that a long text does not give a negative length.
    return w ? (SHORT)std::min<size_t>(w->text.size(), 0x7FFF) : 0;
}

extern "C" LONG WinQuerySysValue(HWND, SHORT iSysValue) {
    Locked l;
    // Sizes are whole cells in pixels: 8 wide for one column, 16 high for one row. An icon's 32 by
    // 32 covers four columns and two rows. Unknown values give 0.
    switch (iSysValue) {
    case SV_CXSCREEN: return ScreenCx();
    case SV_CYSCREEN: return ScreenCy();
    case SV_CXBORDER:
    case SV_CXDLGFRAME:
    case SV_CXSIZEBORDER:
    case SV_CXVSCROLL: return 8;
    case SV_CYBORDER:
    case SV_CYDLGFRAME:
    case SV_CYSIZEBORDER:
    case SV_CYHSCROLL:
    case SV_CYTITLEBAR:
    case SV_CYMENU: return 16;
    case SV_CXICON: return 32;
    case SV_CYICON: return 32;
    default: return 0;
    }
}

// ---- Default procedure ------------------------------------------------------------------

extern "C" MRESULT WinDefWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_CHAR:
    case WM_COMMAND:
    case WM_HELP:
    case WM_VSCROLL: {
        // Unhandled keys and notifications travel up: owner, else parent.
        HWND up;
        {
            Locked l;
            Window* w = Find(hwnd);
            if (!w) return nullptr;
            // The owner is asked before the parent, so keys a dialog does not handle go to its
            // owner. The desktop is not a target, so the chain ends at a top-level window without
            // an owner.
            up = w->owner ? w->owner : (w->parent != HWND_DESKTOP ? w->parent : 0);
            if (msg != WM_CHAR && msg != WM_VSCROLL) up = 0; // commands stop at the window they reach
        }
        // Sent after the lock is released. If the next window also leaves the message to this
        // procedure, it climbs another step.
        return up ? WinSendMsg(up, msg, mp1, mp2) : nullptr;
    }
    case WM_PAINT: {
        // Begin and end must stay paired around the erase; the default look is an empty
        // background.
        HPS hps = WinBeginPaint(hwnd, 0, nullptr);
        GpiErase(hps);
        WinEndPaint(hps);
        return nullptr;
    }
    case WM_CLOSE: {
        // A window that does not answer WM_CLOSE is asked to quit.
        HWND up;
        {
            Locked l;
            Window* w = Find(hwnd);
            // A child passes the request to its parent, while a top-level window gets WM_QUIT
            // itself. Nothing is destroyed here.
            up = w && w->parent != HWND_DESKTOP ? w->parent : 0;
        }
        WinPostMsg(up ? up : hwnd, WM_QUIT, nullptr, nullptr);
        return nullptr;
    }
    case WM_ERASEBACKGROUND: return nullptr;
    case WM_QELM_ACTIVATE: ActivateFrame(hwnd); return nullptr;
    default: return nullptr;
    }
}

} // namespace qelm::win
