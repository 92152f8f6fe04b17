/*
 * Painting: invalidation, the paint pass and the painters behind an HPS.
 *
 * Invalidation only marks the screen dirty and wakes the display thread; the
 * display thread runs at most one pass per frame (60 a second), however many
 * windows were invalidated meanwhile.  A pass composes the whole screen into
 * the cell buffer: the desktop, then the top-level windows bottom to top,
 * each window before its children, each clipped to its ancestors; then the
 * display writes the rows that changed.  Windows of the display thread get
 * WM_PAINT through their procedure; built-in windows of other threads are
 * painted here under the lock; application windows of other threads show
 * their background only.  A WinBeginPaint outside a pass draws nowhere and
 * asks for a pass instead, so nothing paints over a window above it.
 */
#include <algorithm>
#include <cstring>

#include "platform/term/cp437.h"
#include "platform/window/builtin.h"
#include "platform/window/core.h"
#include "platform/window/paint.h"
#include "platform/window/testing.h"

namespace qelm::win {

const Theme& CurrentTheme() noexcept {
    static const Theme theme{};
    return theme;
}

namespace {

term::CellBuffer g_screen;                // display thread, during a pass
std::mutex g_snapshot_mu;                 // guards g_snapshot
term::CellBuffer g_snapshot;              // the screen after the last pass
thread_local bool t_in_pass = false;
int g_cursor_col = -1, g_cursor_row = -1; // display thread, during a pass

class CellPainter final : public Painter {
public:
    HWND hwnd = 0;
    CellRect win;   // the window's cells on the screen
    CellRect clip;  // the part that may be drawn
    bool live = false;
    bool focus = false;
    Attr background;

    int width() const noexcept override { return win.cols; }
    int height() const noexcept override { return win.rows; }

    void fill(int col, int row, int cols, int rows, Attr attr, char32_t glyph) noexcept override {
        if (!live) return;
        CellRect r = Intersect(CellRect{win.col + col, win.row + row, cols, rows}, clip);
        term::Cell c{glyph, attr};
        for (int y = r.row; y < r.row + r.rows; ++y)
            for (int x = r.col; x < r.col + r.cols; ++x) g_screen.set(x, y, c);
    }
    void glyph(int col, int row, char32_t g, Attr attr) noexcept override { put(col, row, g, attr); }
    int text(int col, int row, const char* bytes, size_t len, Attr attr) noexcept override {
        for (size_t i = 0; i < len; ++i) put(col + (int)i, row, term::Cp437Glyph((uint8_t)bytes[i]), attr);
        return col + (int)len;
    }
    void cell(int col, int row, const term::Cell& c) noexcept override {
        if (!live) return;
        int x = win.col + col, y = win.row + row;
        if (x < clip.col || x >= clip.col + clip.cols || y < clip.row || y >= clip.row + clip.rows) return;
        g_screen.set(x, y, c);
    }
    void cursor(int col, int row) noexcept override {
        if (!live || !focus) return;
        int x = win.col + col, y = win.row + row;
        if (x >= clip.col && x < clip.col + clip.cols && y >= clip.row && y < clip.row + clip.rows) {
            g_cursor_col = x;
            g_cursor_row = y;
        }
    }

private:
    void put(int col, int row, char32_t g, Attr attr) noexcept {
        if (!live) return;
        int x = win.col + col, y = win.row + row;
        if (x < clip.col || x >= clip.col + clip.cols || y < clip.row || y >= clip.row + clip.rows) return;
        g_screen.set(x, y, term::Cell{g, attr});
    }
};

// Painters of this thread's open WinBeginPaint calls; HPS = kHpsTag | index.
constexpr HPS kHpsTag = 0x50000000UL;
thread_local std::vector<std::unique_ptr<CellPainter>> t_painters;

Attr BackgroundOf(const Window* w) noexcept {
    const Theme& t = CurrentTheme();
    const Window* top = w;
    while (top && top->parent != HWND_DESKTOP) top = Find(top->parent);
    if (top && top->frame && (top->frame->is_dialog || top->frame->msgbox)) return t.dialog;
    return t.window;
}

void PaintTree(HWND hwnd, std::vector<HWND>& order) noexcept {
    Window* w = Find(hwnd);
    if (!w || !(w->style & WS_VISIBLE) || w->destroying) return;
    order.push_back(hwnd);
    if (w->frame && w->frame->minimized) {
        // A minimized frame shows only itself (icon and title).
        return;
    }
    for (HWND c : w->children) PaintTree(c, order);
}

} // namespace

void MarkDirty() noexcept {
    Locked l;
    auto& s = State();
    if (s.dirty) return;
    s.dirty = true;
    if (s.display_queue) s.display_queue->wake->signal();
}

Painter* PainterFromHps(HPS hps) noexcept {
    if ((hps & 0xF0000000UL) != kHpsTag) return nullptr;
    size_t i = hps & 0x0FFFFFFFUL;
    return i < t_painters.size() && t_painters[i] ? t_painters[i].get() : nullptr;
}

extern "C" HPS WinBeginPaint(HWND hwnd, HPS, PRECTL prclPaint) {
    auto p = std::make_unique<CellPainter>();
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w) return 0;
        p->hwnd = hwnd;
        p->win = ScreenCells(w);
        p->clip = VisibleCells(w);
        p->background = BackgroundOf(w);
        p->focus = State().focus == hwnd;
        p->live = t_in_pass;
        if (!t_in_pass) MarkDirty();
        if (prclPaint) *prclPaint = RECTL{0, 0, w->cx, w->cy};
    }
    for (size_t i = 0; i < t_painters.size(); ++i)
        if (!t_painters[i]) {
            t_painters[i] = std::move(p);
            return kHpsTag | i;
        }
    t_painters.push_back(std::move(p));
    return kHpsTag | (t_painters.size() - 1);
}

extern "C" BOOL WinEndPaint(HPS hps) {
    if ((hps & 0xF0000000UL) != kHpsTag) return FALSE;
    size_t i = hps & 0x0FFFFFFFUL;
    if (i >= t_painters.size() || !t_painters[i]) return FALSE;
    t_painters[i].reset();
    while (!t_painters.empty() && !t_painters.back()) t_painters.pop_back();
    return TRUE;
}

extern "C" BOOL GpiErase(HPS hps) {
    auto* p = static_cast<CellPainter*>(PainterFromHps(hps));
    if (!p) return FALSE;
    p->fill(0, 0, p->width(), p->height(), p->background, U' ');
    return TRUE;
}

extern "C" BOOL WinInvalidateRect(HWND hwnd, PRECTL, BOOL) {
    Locked l;
    if (hwnd && hwnd != HWND_DESKTOP && !Find(hwnd)) return FALSE;
    MarkDirty();
    return TRUE;
}

extern "C" BOOL WinUpdateWindow(HWND hwnd) {
    {
        Locked l;
        if (hwnd && hwnd != HWND_DESKTOP && !Find(hwnd)) return FALSE;
        if (!State().dirty) return TRUE;
    }
    if (IsDisplayThread()) RunPaintPass();
    return TRUE;
}

void RunPaintPass() noexcept {
    if (t_in_pass) return; // a WM_PAINT that asks for an update mid-pass
    std::vector<HWND> order;
    std::string title, clipboard;
    bool set_title = false, set_clipboard = false;
    {
        Locked l;
        auto& s = State();
        if (!s.display || s.display_tid != std::this_thread::get_id()) return;
        s.dirty = false;
        s.last_pass = std::chrono::steady_clock::now();
        ++s.pass_count;
        if (g_screen.cols() != s.size.cols || g_screen.rows() != s.size.rows) g_screen.resize(s.size.cols, s.size.rows);
        g_screen.fill(term::Cell{U'\u2591', CurrentTheme().desktop});
        for (HWND t : s.top) PaintTree(t, order);
        if (s.title_pending) {
            title = s.title;
            s.title_pending = false;
            set_title = true;
        }
        if (s.clipboard_pending) {
            clipboard.swap(s.clipboard);
            s.clipboard_pending = false;
            set_clipboard = true;
        }
    }
    g_cursor_col = g_cursor_row = -1;
    t_in_pass = true;
    for (HWND h : order) {
        Locked l;
        Window* w = Find(h);
        if (!w || !IsShown(w)) continue;
        if (w->tid == std::this_thread::get_id()) {
            CallProc(h, WM_PAINT, nullptr, nullptr);
        } else if (!w->app_proc) {
            w->proc(h, WM_PAINT, nullptr, nullptr); // built-ins paint under the lock
        } else {
            HPS hps = WinBeginPaint(h, 0, nullptr);
            GpiErase(hps);
            WinEndPaint(hps);
        }
    }
    t_in_pass = false;
    term::Display* d;
    {
        Locked l;
        d = State().display.get();
    }
    if (d) {
        if (set_title) d->set_title(title.c_str());
        if (set_clipboard) d->set_clipboard(clipboard.c_str());
        d->present(g_screen, std::max(0, g_cursor_col), std::max(0, g_cursor_row), g_cursor_col >= 0);
    }
    PublishScreen();
}

void PublishScreen() noexcept {
    std::lock_guard<std::mutex> g(g_snapshot_mu);
    g_snapshot = g_screen;
}

namespace testing {

std::string ScreenRow(int row) {
    std::lock_guard<std::mutex> g(g_snapshot_mu);
    std::string out;
    if (row < 0 || row >= g_snapshot.rows()) return out;
    // A wide glyph's tail adds nothing; marks follow their glyph.
    for (int c = 0; c < g_snapshot.cols(); ++c) {
        const term::Cell& cell = g_snapshot.at(c, row);
        if (cell.glyph == term::kWideTail) continue;
        char buf[4];
        out.append(buf, term::EncodeUtf8(cell.glyph, buf));
        char32_t m[term::kMaxMarks];
        for (int i = 0, n = term::MarksOf(cell.marks, m); i < n; ++i) out.append(buf, term::EncodeUtf8(m[i], buf));
    }
    return out;
}

std::vector<std::string> ScreenText() {
    int rows;
    {
        std::lock_guard<std::mutex> g(g_snapshot_mu);
        rows = g_snapshot.rows();
    }
    std::vector<std::string> out;
    for (int r = 0; r < rows; ++r) out.push_back(ScreenRow(r));
    return out;
}

term::Cell ScreenCell(int col, int row) {
    std::lock_guard<std::mutex> g(g_snapshot_mu);
    return g_snapshot.at(col, row);
}

bool RunPendingPaint() noexcept {
    if (!IsDisplayThread()) return false;
    RunPaintPass();
    return true;
}

unsigned PaintPassCount() noexcept {
    Locked l;
    return State().pass_count;
}

HWND FocusWindow() noexcept { return WinQueryFocus(HWND_DESKTOP, FALSE); }

void InjectEvent(const term::InputEvent& ev) noexcept { RouteInput(ev); }

void InjectDisplayEvent(const term::InputEvent& ev) noexcept {
    Locked l;
    if (State().display) State().display->inject(ev);
}

void InjectKey(uint16_t fs, uint16_t ch, uint16_t vk) noexcept {
    term::InputEvent ev;
    ev.kind = term::InputEvent::Kind::Key;
    ev.fs = fs;
    ev.ch = ch;
    ev.vk = vk;
    RouteInput(ev);
}

void InjectChar(char c) noexcept { InjectKey(KC_CHAR, (uint8_t)c, 0); }

void InjectVirtualKey(uint16_t vk, uint16_t extra_fs) noexcept {
    uint16_t ch = 0;
    if (vk == VK_ENTER || vk == VK_NEWLINE) ch = '\r';
    if (vk == VK_ESC) ch = 0x1B;
    if (vk == VK_TAB) ch = '\t';
    if (vk == VK_SPACE) ch = ' ';
    InjectKey((uint16_t)(KC_VIRTUALKEY | (ch ? KC_CHAR : 0) | extra_fs), ch, vk);
}

void InjectMouse(term::InputEvent::Mouse action, int button, int col, int row) noexcept {
    term::InputEvent ev;
    ev.kind = term::InputEvent::Kind::Mouse;
    ev.action = action;
    ev.button = (uint8_t)button;
    ev.col = col;
    ev.row = row;
    RouteInput(ev);
}

} // namespace testing

} // namespace qelm::win
