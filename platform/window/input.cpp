/*
 * Input routing: keys to the focus window, mouse events to the window under
 * the pointer (or the capture), the wheel as WM_VSCROLL, frame moves and
 * resizes by dragging the title bar and the size border, terminal resizes
 * and the signals that close the application.  Routing only posts, so it
 * runs on any thread; the display thread calls it for what it reads.
 *
 * Also the key translation that WinGetMsg and the modal loops apply: the
 * frame's accelerator table, Alt+F4, F10 and Alt+letter for the menu bar.
 */
#include <signal.h>

#include <algorithm>
#include <cctype>

#include "platform/window/core.h"

namespace qelm::win {

namespace {

// A move or size drag of a frame, driven from here so that the frame follows
// the pointer whatever thread owns it.
struct Drag {
    HWND frame = 0;
    bool size = false;
    int edges = 0; // 1 left, 2 right, 4 top, 8 bottom
    int col = 0, row = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;
} g_drag; // under the lock

bool Contains(const CellRect& r, int col, int row) {
    return col >= r.col && col < r.col + r.cols && row >= r.row && row < r.row + r.rows;
}

Window* HitTest(HWND hwnd, int col, int row) noexcept {
    Window* w = Find(hwnd);
    if (!w || !(w->style & WS_VISIBLE) || !Contains(VisibleCells(w), col, row)) return nullptr;
    if (!(w->frame && w->frame->minimized))
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
            if (Window* c = HitTest(*it, col, row)) return c;
    return w;
}

void PostTo(Window* w, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept {
    if (w) PostToQueue(w->queue, w->hwnd, msg, mp1, mp2);
}

bool IsClass(const Window* w, USHORT n) { return w && w->cls && w->cls->builtin == n; }

Window* KeyTarget() noexcept {
    auto& s = State();
    Window* w = Find(s.focus);
    return w ? w : Find(s.active);
}

void RouteKey(const term::InputEvent& ev) noexcept {
    auto& s = State();
    if (!KeyTarget()) return;
    if (s.keys.size() >= 512) return; // a stuck program does not hoard keys
    s.keys.push_back(ev);
    WakeKeyOwner();
}

void RouteMouse(const term::InputEvent& ev) noexcept {
    using M = term::InputEvent::Mouse;
    auto& s = State();
    if (g_drag.frame) {
        Window* f = Find(g_drag.frame);
        if (!f || ev.action == M::Release) {
            g_drag.frame = 0;
            return;
        }
        if (ev.action != M::Move) return;
        LONG dx = (ev.col - g_drag.col) * 8, dy = -(ev.row - g_drag.row) * 16;
        LONG x = g_drag.x, y = g_drag.y, cx = g_drag.cx, cy = g_drag.cy;
        if (!g_drag.size) {
            x += dx;
            y += dy;
        } else {
            if (g_drag.edges & 1) x += dx, cx -= dx;
            if (g_drag.edges & 2) cx += dx;
            if (g_drag.edges & 4) cy += dy;
            if (g_drag.edges & 8) y += dy, cy -= dy;
            cx = std::max<LONG>(cx, 12 * 8);
            cy = std::max<LONG>(cy, 3 * 16);
        }
        PostTo(f, WM_QELM_SETPOS, MPFROM2SHORT(x, y), MPFROM2SHORT(cx, cy));
        return;
    }
    Window* hit = Find(s.capture);
    if (!hit)
        for (auto it = s.top.rbegin(); it != s.top.rend() && !hit; ++it) hit = HitTest(*it, ev.col, ev.row);
    if (!hit) return;
    Window* top = TopLevelOf(hit);
    if (top->style & WS_DISABLED) {
        // The owner of a modal dialog: a click brings the dialog forward.
        if (ev.action == M::Press) PostTo(top, WM_QELM_ACTIVATE, nullptr, nullptr);
        return;
    }
    CellRect r = ScreenCells(hit);
    int rc = ev.col - r.col, rr = ev.row - r.row;
    MPARAM pos = MPFROM2SHORT(rc * 8, (r.rows - 1 - rr) * 16);
    if (ev.action == M::WheelUp || ev.action == M::WheelDown) {
        PostTo(hit, WM_VSCROLL, MPFROMSHORT(hit->id),
               MPFROM2SHORT(0, ev.action == M::WheelUp ? SB_LINEUP : SB_LINEDOWN));
        return;
    }
    if (ev.action == M::Press && ev.button == 1) {
        if (top->frame && (top->hwnd != s.active || !s.focus)) PostTo(top, WM_QELM_ACTIVATE, nullptr, nullptr);
        // Title bar: buttons at its right end, a drag anywhere else.
        if (IsClass(hit, 9) && top->frame && !s.capture) {
            int from_right = r.cols - 1 - rc;
            ULONG fcf = top->frame->fcf;
            int buttons = ((fcf & FCF_MAXBUTTON) ? 1 : 0) + ((fcf & FCF_MINBUTTON) ? 1 : 0);
            if (from_right < buttons * 3) {
                int which = from_right / 3; // 0: the rightmost
                USHORT cmd;
                bool has_max = fcf & FCF_MAXBUTTON;
                if (which == 0 && has_max)
                    cmd = top->frame->maximized ? SC_RESTORE : SC_MAXIMIZE;
                else
                    cmd = top->frame->minimized ? SC_RESTORE : SC_MINIMIZE;
                PostTo(top, WM_SYSCOMMAND, MPFROMSHORT(cmd), MPFROM2SHORT(CMDSRC_OTHER, TRUE));
                return;
            }
            if (top->frame->maximized || top->frame->nomove) return;
            g_drag = Drag{top->hwnd, false, 0, ev.col, ev.row, top->x, top->y, top->cx, top->cy};
            return;
        }
        // The frame's own cells are its border: a size drag if it has one.
        if (hit == top && top->frame && (top->frame->fcf & FCF_SIZEBORDER) && !top->frame->maximized &&
            !top->frame->minimized) {
            CellRect fr = ScreenCells(top);
            int e = 0;
            if (ev.col == fr.col) e |= 1;
            if (ev.col == fr.col + fr.cols - 1) e |= 2;
            if (ev.row == fr.row) e |= 4;
            if (ev.row == fr.row + fr.rows - 1) e |= 8;
            if (e) {
                g_drag = Drag{top->hwnd, true, e, ev.col, ev.row, top->x, top->y, top->cx, top->cy};
                return;
            }
        }
        // A minimized frame restores on a click.
        if (top->frame && top->frame->minimized) {
            PostTo(top, WM_SYSCOMMAND, MPFROMSHORT(SC_RESTORE), MPFROM2SHORT(CMDSRC_OTHER, TRUE));
            return;
        }
    }
    USHORT msg;
    switch (ev.action) {
    case M::Press: msg = ev.button == 1 ? WM_BUTTON1DOWN : ev.button == 2 ? WM_BUTTON2DOWN : 0; break;
    case M::Release: msg = ev.button == 1 ? WM_BUTTON1UP : ev.button == 2 ? WM_BUTTON2UP : 0; break;
    case M::Move: msg = WM_MOUSEMOVE; break;
    default: msg = 0;
    }
    // Terminals that report no button on release: take it as button 1.
    if (ev.action == M::Release && ev.button == 0) msg = WM_BUTTON1UP;
    if (msg) PostTo(hit, msg, pos, MPFROMSHORT(0));
}

} // namespace

void WakeKeyOwner() noexcept {
    if (State().keys.empty()) return;
    if (Window* w = KeyTarget()) w->queue->wake->signal();
}

bool TakeKey(QMSG* out, HWND filter, bool remove) noexcept {
    Locked l;
    auto& s = State();
    while (!s.keys.empty()) {
        Window* w = KeyTarget();
        if (!w) {
            s.keys.clear();
            return false;
        }
        if (w->tid != std::this_thread::get_id() || (filter && filter != w->hwnd)) return false;
        term::InputEvent ev = s.keys.front();
        Window* top = TopLevelOf(w);
        if (top && (top->style & WS_DISABLED)) {
            s.keys.pop_front(); // the owner of a modal window takes no keys
            continue;
        }
        if (remove) s.keys.pop_front();
        *out = QMSG{};
        out->hwnd = w->hwnd;
        out->msg = WM_CHAR;
        out->mp1 = MPFROMLONG((ULONG)ev.fs | (1UL << 16));
        out->mp2 = MPFROM2SHORT(ev.ch, ev.vk);
        return true;
    }
    return false;
}

void RouteInput(const term::InputEvent& ev) noexcept {
    using K = term::InputEvent::Kind;
    HWND close_client = 0;
    {
        Locked l;
        auto& s = State();
        switch (ev.kind) {
        case K::Key: RouteKey(ev); break;
        case K::Mouse: RouteMouse(ev); break;
        case K::Resize:
            if (s.display) s.size = s.display->size();
            for (HWND t : s.top)
                if (Window* w = Find(t); w && w->frame) PostTo(w, WM_QELM_RELAYOUT, nullptr, nullptr);
            MarkDirty();
            break;
        case K::Signal:
            if (Window* f = Find(s.main_frame)) close_client = f->frame->client ? f->frame->client : f->hwnd;
            break;
        }
    }
    // SIGHUP, SIGTERM and SIGINT close the application in order.
    if (close_client) WinPostMsg(close_client, WM_CLOSE, nullptr, nullptr);
}

bool TranslateAccel(QMSG* m) noexcept {
    if (m->msg != WM_CHAR) return false;
    USHORT fs = CHARMSG_FS(m->mp1);
    if (fs & KC_KEYUP) return false;
    USHORT ch = CHARMSG_CHR(m->mp2), vk = CHARMSG_VKEY(m->mp2);
    Locked l;
    Window* w = Find(m->hwnd);
    if (!w) return false;
    Window* top = TopLevelOf(w);
    if (!top || !top->frame) return false;
    FrameInfo* f = top->frame.get();
    // An active menu takes its own keys.
    for (Window* c = w; c; c = Find(c->parent))
        if (IsClass(c, 4) && c->hwnd == State().focus) return false;
    auto rewrite = [&](HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
        m->hwnd = hwnd;
        m->msg = msg;
        m->mp1 = mp1;
        m->mp2 = mp2;
        return true;
    };
    const USHORT mods = fs & (KC_SHIFT | KC_CTRL | KC_ALT);
    if ((fs & KC_VIRTUALKEY) && vk == VK_F4 && mods == KC_ALT)
        return rewrite(top->hwnd, WM_SYSCOMMAND, MPFROMSHORT(SC_CLOSE), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
    if (f->menu && (fs & KC_VIRTUALKEY) && ((vk == VK_F10 && mods == 0) || (vk == VK_ALT && (fs & KC_LONEKEY))))
        return rewrite(f->menu, MM_STARTMENUMODE, MPFROM2SHORT(FALSE, FALSE), nullptr); // the bar, nothing open
    // Alt+Space opens the system menu: the only way to it from the keys.
    if (f->sysmenu && mods == KC_ALT && (((fs & KC_VIRTUALKEY) && vk == VK_SPACE) || ch == ' '))
        return rewrite(f->sysmenu, MM_STARTMENUMODE, MPFROM2SHORT(TRUE, FALSE), nullptr);
    if (f->menu && mods == KC_ALT && ch && isalnum(ch))
        return rewrite(f->menu, MM_STARTMENUMODE, MPFROM2SHORT(TRUE, FALSE), MPFROMSHORT(ch));
    if (!f->accel) return false;
    for (USHORT i = 0; i < f->accel->cAccel; ++i) {
        const ACCEL& a = f->accel->aaccel[i];
        USHORT want = (a.fs & AF_SHIFT ? KC_SHIFT : 0) | (a.fs & AF_CONTROL ? KC_CTRL : 0) | (a.fs & AF_ALT ? KC_ALT : 0);
        bool hit = false;
        if (a.fs & AF_VIRTUALKEY) {
            hit = (fs & KC_VIRTUALKEY) && vk == a.key && mods == want;
        } else if (a.fs & AF_CHAR) {
            // Ctrl and Alt combinations match either case of the letter.
            bool folded = want & (KC_CTRL | KC_ALT);
            hit = ch && mods == (want | (mods & KC_SHIFT & (folded ? KC_SHIFT : 0))) &&
                  (folded ? tolower(ch) == tolower(a.key) : ch == a.key);
        }
        if (!hit) continue;
        USHORT msg = a.fs & AF_SYSCOMMAND ? WM_SYSCOMMAND : a.fs & AF_HELP ? WM_HELP : WM_COMMAND;
        return rewrite(top->hwnd, msg, MPFROMSHORT(a.cmd), MPFROM2SHORT(CMDSRC_ACCELERATOR, FALSE));
    }
    return false;
}

} // namespace qelm::win
