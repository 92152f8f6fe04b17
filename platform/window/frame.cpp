/*
 * Frames: WinCreateStdWindow, the frame procedure (WC_FRAME) and the title
 * bar (WC_TITLEBAR).  A frame lays out its controls (system menu, title bar
 * with the minimize and maximize buttons, menu bar, client) inside its
 * border, forwards commands from its menus and accelerators to the client,
 * and handles the system commands: close, move, size, minimize, maximize
 * and restore.  The menus themselves are the controls' WC_MENU windows.
 *
 * Layout is in pixels, one cell = 8 x 16: the border is one cell, the title
 * bar and the menu bar one row each.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/window/builtin.h"
#include "platform/window/core.h"
#include "platform/window/paint.h"

namespace qelm::win {

namespace {

// Creation builds a hidden frame, hangs its control and client windows on it, and lets FormatFrame
// give them their places. From then on FrameProc takes the frame's messages, while DispatchPrivate
// takes the private ones that input routing posts for activation, dragging and terminal resizes.
// Both lead to code that changes the frame's rectangle, with FormatFrame run again when
// minimizing, maximizing or restoring changes its size. The shared state is each window's
// FrameInfo, guarded by Locked: code that sends messages copies what it needs under the lock and
// sends after releasing it. Coordinates start at the lower left and y grows upwards.
constexpr LONG kCx = 8, kCy = 16;

// InitSysMenu finds these entries by command id, not by position, so they can be reordered freely,
// but an id changed here must change there and in SysCommand too.
const MENUITEMDEF kSysItems[] = {
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_RESTORE, "~Restore", nullptr},
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_MOVE, "~Move", nullptr},
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_SIZE, "~Size", nullptr},
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_MINIMIZE, "Mi~nimize", nullptr},
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_MAXIMIZE, "Ma~ximize", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, nullptr, nullptr},
    {MIS_TEXT | MIS_SYSCOMMAND, 0, SC_CLOSE, "~Close\tAlt+F4", nullptr},
};
const MENUTEMPLATE kSysSubmenu = {sizeof kSysItems / sizeof kSysItems[0], kSysItems};
// The bar's single item carries the id SC_SYSMENU, which is what FrameProc compares on WM_INITMENU
// to know that this submenu is about to open.
const MENUITEMDEF kSysBar[] = {{MIS_TEXT | MIS_SUBMENU | MIS_SYSCOMMAND, 0, SC_SYSMENU, "\xF0", &kSysSubmenu}};
const MENUTEMPLATE kSysMenu = {1, kSysBar};

// A border may be asked for by a create flag or by a window style. PaintFrame and FormatFrame both
// use this test, so the cells drawn as border are the ones the layout keeps free. The window must
// have a FrameInfo.
bool HasBorder(const Window* w) {
    ULONG fcf = w->frame->fcf;
    return (fcf & (FCF_SIZEBORDER | FCF_DLGBORDER | FCF_BORDER)) ||
           (w->style & (FS_DLGBORDER | FS_SIZEBORDER | FS_BORDER));
}

// Any one of these flags reserves the whole row, so a frame with only a system menu still gives up
// a row of client space.
bool HasTitleRow(const Window* w) {
    return w->frame->fcf & (FCF_TITLEBAR | FCF_SYSMENU | FCF_MINBUTTON | FCF_MAXBUTTON);
}

// Writes the rectangle straight into the window and sends nothing; FormatFrame holds the lock,
// marks the screen dirty and tells the client itself. Negative sizes, as in a frame too small for
// its controls, become zero.
void Place(HWND h, LONG x, LONG y, LONG cx, LONG cy) {
    Window* c = Find(h);
    if (!c) return;
    c->x = x;
    c->y = y;
    c->cx = std::max<LONG>(0, cx);
    c->cy = std::max<LONG>(0, cy);
}

// Nearest of the 16 colours for an XPM colour value.
uint8_t NearestColour(const char* colour) {
    static const int pal[16][3] = {{0, 0, 0},       {0, 0, 170},     {0, 170, 0},    {0, 170, 170},
                                   {170, 0, 0},     {170, 0, 170},   {170, 85, 0},   {170, 170, 170},
                                   {85, 85, 85},    {85, 85, 255},   {85, 255, 85},  {85, 255, 255},
                                   {255, 85, 85},   {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};
    // Anything that does not start with '#' gives 0xFF, so a colour given by name is treated as
    // transparent too.
    if (!colour || colour[0] != '#' || strlen(colour) < 7) return 0xFF; // None: transparent
    unsigned v = (unsigned)strtoul(colour + 1, nullptr, 16);
    if (strlen(colour) > 7) v >>= 4 * (strlen(colour) - 7); // #RRRRGGGGBBBB and the like
    int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
    int best = 0, bestd = 1 << 30;
    for (int i = 0; i < 16; ++i) {
        int d = (r - pal[i][0]) * (r - pal[i][0]) + (g - pal[i][1]) * (g - pal[i][1]) + (b - pal[i][2]) * (b - pal[i][2]);
        // The strict comparison lets the lower index win a tie. \#FF8000 is 85² + 43² = 9074 away
        // from both entry 6 (170, 85, 0) and entry 12 (255, 85, 85), and gets 6.
        if (d < bestd) bestd = d, best = i;
    }
    return (uint8_t)best;
}

// Draws an XPM picture into cols x rows cells with upper half blocks, each
// cell two pixels high; transparent pixels show bg.
void DrawIcon(Painter* p, int col, int row, int cols, int rows, const char* const* xpm, Attr bg) {
    if (!xpm || !xpm[0]) return;
    int w = 0, h = 0, nc = 0, cpp = 0;
    // The header line gives width, height, number of colours and characters per pixel. A picture
    // whose header does not parse is not drawn at all, which also keeps w and h from being zero in
    // the scaling below.
    if (sscanf(xpm[0], "%d %d %d %d", &w, &h, &nc, &cpp) != 4 || w <= 0 || h <= 0 || cpp <= 0 || cpp > 4) return;
    std::vector<std::pair<std::string, uint8_t>> colours;
    for (int i = 0; i < nc; ++i) {
        const char* line = xpm[1 + i];
        if (!line || (int)strlen(line) < cpp) return;
        std::string key(line, cpp);
        // The search starts after the key, because the key's own characters may be spaces or a
        // 'c'. An entry without a " c " value stays transparent.
        const char* c = strstr(line + cpp, " c ");
        uint8_t col16 = 0xFF;
        if (c) {
            c += 3;
            while (*c == ' ') ++c;
            col16 = NearestColour(c);
        }
        colours.emplace_back(key, col16);
    }
    // Pixel rows follow the header and the nc colour lines. A missing or short row and an unknown
    // key all read as transparent, so a damaged picture shows gaps.
    auto pixel = [&](int px, int py) -> uint8_t {
        const char* line = xpm[1 + nc + py];
        if (!line || (int)strlen(line) < (px + 1) * cpp) return 0xFF;
        std::string key(line + px * cpp, cpp);
        for (auto& kv : colours)
            if (kv.first == key) return kv.second;
        return 0xFF;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Nearest sampling without averaging: a 32 x 32 picture in 4 x 2 cells takes pixel
            // columns 0, 8, 16 and 24, and pixel rows 0 and 8 for the first cell row, 16 and 24
            // for the second.
            int px = c * w / cols;
            uint8_t top = pixel(px, (2 * r) * h / (2 * rows));
            uint8_t bot = pixel(px, (2 * r + 1) * h / (2 * rows));
            // The upper half block shows its foreground in the top half and its background in the
            // bottom half, so one cell carries two independent pixels.
            Attr a{top == 0xFF ? bg.bg : top, bot == 0xFF ? bg.bg : bot, 0};
            p->glyph(col + c, row + r, U'\u2580', a);
        }
}

void PaintFrame(HWND hwnd) {
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return;
    HPS hps = WinBeginPaint(hwnd, 0, nullptr);
    Painter* p = PainterFromHps(hps);
    if (!p) return;
    const Theme& t = CurrentTheme();
    FrameInfo* f = w->frame.get();
    bool active = State().active == hwnd;
    bool dialog = f->is_dialog || f->msgbox;
    Attr inner = dialog ? t.dialog : t.window;
    p->fill(0, 0, p->width(), p->height(), inner, U' ');
    // A minimized frame is only an icon of 4 x 2 cells with the title from column 5, and returns
    // before any border is drawn. MinMax sizes the frame to suit this layout.
    if (f->minimized) {
        Attr a = active ? t.title_active : t.title_inactive;
        p->fill(0, 0, p->width(), p->height(), a, U' ');
        if (f->icon) DrawIcon(p, 0, 0, 4, 2, f->icon->ppszColour ? f->icon->ppszColour : f->icon->ppszMono, a);
        p->text(5, 0, w->text.data(), w->text.size(), a);
        WinEndPaint(hps);
        return;
    }
    if (HasBorder(w)) {
        // Activity shows in the line style and the bold flag as well as in the colour; a dialog
        // keeps its colour either way.
        Attr b = dialog ? t.dialog : active ? t.frame_active : t.frame_inactive;
        if (active) b.flags |= term::kBold;
        int W = p->width(), H = p->height();
        bool dbl = active;
        char32_t h = dbl ? U'\u2550' : U'\u2500', v = dbl ? U'\u2551' : U'\u2502';
        p->fill(0, 0, W, 1, b, h);
        p->fill(0, H - 1, W, 1, b, h);
        p->fill(0, 0, 1, H, b, v);
        p->fill(W - 1, 0, 1, H, b, v);
        // The corners come last because the edge fills above run over the corner cells.
        p->glyph(0, 0, dbl ? U'\u2554' : U'\u250C', b);
        p->glyph(W - 1, 0, dbl ? U'\u2557' : U'\u2510', b);
        p->glyph(0, H - 1, dbl ? U'\u255A' : U'\u2514', b);
        p->glyph(W - 1, H - 1, dbl ? U'\u255D' : U'\u2518', b);
    }
    WinEndPaint(hps);
}

// Where a frame of cx by cy put at (x, y) lies on the screen as it is now:
// unmoved when it fits; otherwise moved just far enough to be wholly on it,
// or, where it is larger than the screen, with its left edge and title row
// on the screen's left column and top row.
void FitOnScreen(LONG x, LONG y, LONG cx, LONG cy, LONG* nx, LONG* ny) noexcept {
    LONG W = ScreenCx(), H = ScreenCy();
    *nx = cx >= W ? 0 : std::clamp<LONG>(x, 0, W - cx);
    *ny = cy >= H ? H - cy : std::clamp<LONG>(y, 0, H - cy);
}

// Carries out WM_MINMAXFRAME. Restore is tested first, then maximize; any other value of how
// minimizes. The flags in FrameInfo and the WS_ bits in the style are changed together and have to
// stay in agreement.
void MinMax(HWND hwnd, USHORT how) {
    LONG x, y, cx, cy;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w || !w->frame) return;
        FrameInfo* f = w->frame.get();
        // The place to return to is recorded only in the normal state. Going from maximized to
        // minimized therefore keeps the original rectangle instead of recording the full screen
        // one.
        if (!f->minimized && !f->maximized) {
            // A frame that a resize pushed aside returns to its own place.
            RestorePlace(*w, &f->rx, &f->ry, &f->rcx, &f->rcy);
        }
        if (how & SWP_RESTORE) {
            if (!f->minimized && !f->maximized) return;
            f->minimized = f->maximized = false;
            w->style &= ~(WS_MINIMIZED | WS_MAXIMIZED);
            cx = f->rcx, cy = f->rcy;
            // The terminal may have changed since: back on the screen it is now.
            f->hx = f->rx, f->hy = f->ry;
            // hx and hy keep the place the frame wants, x and y the place it gets. displaced
            // records that they differ, so that Relayout can move it back when there is room.
            FitOnScreen(f->rx, f->ry, cx, cy, &x, &y);
            f->displaced = x != f->rx || y != f->ry;
        } else if (how & SWP_MAXIMIZE) {
            f->maximized = true;
            f->minimized = false;
            w->style = (w->style & ~WS_MINIMIZED) | WS_MAXIMIZED;
            x = 0, y = 0, cx = ScreenCx(), cy = ScreenCy();
        } else {
            f->minimized = true;
            f->maximized = false;
            w->style = (w->style & ~WS_MAXIMIZED) | WS_MINIMIZED;
            // Six cells beyond the title hold the icon, a gap and a margin, limited to the screen
            // width and never under ten cells. A title of 5 characters gives 11 cells, or 88
            // pixels.
            cx = (LONG)std::min<size_t>(w->text.size() + 6, (size_t)std::max<LONG>(8, ScreenCx() / kCx)) * kCx;
            cx = std::max<LONG>(cx, 10 * kCx);
            cy = 2 * kCy;
            x = 0, y = 0;
        }
        w->x = x, w->y = y;
        // Children are placed relative to the frame, so a change of position alone needs neither a
        // new layout nor WM_SIZE.
        bool sized = w->cx != cx || w->cy != cy;
        w->cx = cx, w->cy = cy;
        MarkDirty();
        if (!sized) return;
    }
    // The controls get their places before the frame hears of its new size, and both happen after
    // the lock is released, so no handler runs with it held by this function.
    FormatFrame(hwnd);
    WinSendMsg(hwnd, WM_SIZE, nullptr, MPFROM2SHORT(cx, cy));
}

// The terminal changed size: maximized frames follow it; others are placed
// from where they were last put (not from where an earlier resize pushed
// them), moved no further than the screen needs.
void Relayout(HWND hwnd) {
    bool max;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w || !w->frame) return;
        FrameInfo* f = w->frame.get();
        max = f->maximized;
        if (!max) {
            if (f->minimized) return; // it sits at the lower left, whatever the size
            // Only a frame that is not displaced updates its wanted place. At x = 400 and 320
            // wide, a screen shrinking to 640 moves it to 320 but keeps hx = 400; when the screen
            // grows to 720 it returns to 400. Without the test, each shrink would replace the
            // wanted place with the pushed one.
            if (!f->displaced) f->hx = w->x, f->hy = w->y;
            LONG x, y;
            FitOnScreen(f->hx, f->hy, w->cx, w->cy, &x, &y);
            f->displaced = x != f->hx || y != f->hy;
            if (x == w->x && y == w->y) return;
            w->x = x, w->y = y;
            MarkDirty();
        }
    }
    if (max)
        WinSetWindowPos(hwnd, 0, 0, 0, (SHORT)ScreenCx(), (SHORT)ScreenCy(), SWP_MOVE | SWP_SIZE);
    else
        WinSendMsg(hwnd, WM_MOVE, nullptr, nullptr);
}

// Keyboard move and size (SC_MOVE, SC_SIZE from the system menu): arrows
// move the frame or its lower right corner a cell at a time.
struct KeyTrack {
    HWND frame = 0;
    bool size = false;
    HWND focus_before = 0;
};
// A zero frame means that no tracking is going on. The state belongs to the thread, so the system
// command that starts it and the keys that follow must be handled on the same thread.
thread_local KeyTrack t_track;

// Returns true when the key is used up. While the frame is tracked that is so for every key,
// including releases and plain characters, so none of them reaches the default handling.
bool TrackKey(HWND hwnd, MPARAM mp1, MPARAM mp2) {
    if (t_track.frame != hwnd) return false;
    USHORT fs = CHARMSG_FS(mp1), vk = CHARMSG_VKEY(mp2);
    if (fs & KC_KEYUP) return true;
    if (!(fs & KC_VIRTUALKEY)) return true;
    SWP swp;
    WinQueryWindowPos(hwnd, &swp);
    LONG x = swp.x, y = swp.y, cx = swp.cx, cy = swp.cy;
    LONG dx = 0, dy = 0;
    switch (vk) {
    case VK_LEFT: dx = -kCx; break;
    case VK_RIGHT: dx = kCx; break;
    case VK_UP: dy = kCy; break;
    case VK_DOWN: dy = -kCy; break;
    // Enter and Esc both end the tracking with the frame where the arrows left it. The state is
    // cleared before the focus goes back, so messages caused by that change find the tracking
    // already over.
    case VK_ENTER:
    case VK_NEWLINE:
    case VK_ESC: {
        HWND back = t_track.focus_before;
        t_track = KeyTrack{};
        WinSetFocus(HWND_DESKTOP, back);
        return true;
    }
    default: return true;
    }
    if (t_track.size) {
        // Sizing stops at 12 columns by 3 rows, the same limits as a drag with the mouse.
        cx = std::max<LONG>(12 * kCx, cx + dx);
        LONG ncy = std::max<LONG>(3 * kCy, cy - dy);
        // The upper edge stays put while the lower one moves, so y must absorb the change in
        // height. With y = 160 and cy = 64, the up arrow gives cy = 48 and y = 176: the top
        // remains at 224. Using the limited height here also keeps the top still at the minimum.
        y += cy - ncy;
        cy = ncy;
    } else {
        x += dx;
        y += dy;
    }
    WinSetWindowPos(hwnd, 0, (SHORT)x, (SHORT)y, (SHORT)cx, (SHORT)cy, SWP_MOVE | SWP_SIZE);
    return true;
}

// The system menu offers what the frame's state allows: Restore only when
// minimized or maximized, Move and Size only in the normal state, Minimize
// and Maximize only when not already so.
void InitSysMenu(HWND hwnd) {
    HWND sys;
    bool min, max;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w || !w->frame || !w->frame->sysmenu) return;
        sys = w->frame->sysmenu;
        min = w->frame->minimized;
        max = w->frame->maximized;
    }
    const struct {
        USHORT cmd;
        bool enabled;
    } items[] = {{SC_RESTORE, min || max}, {SC_MOVE, !min && !max}, {SC_SIZE, !min && !max},
                 {SC_MINIMIZE, !min},      {SC_MAXIMIZE, !max}};
    // The TRUE makes the menu search its submenus, which is needed because the items sit below the
    // bar's single entry. SC_CLOSE is not in the table and keeps its state.
    for (const auto& it : items)
        WinSendMsg(sys, MM_SETITEMATTR, MPFROM2SHORT(it.cmd, TRUE),
                   MPFROM2SHORT(MIA_DISABLED, it.enabled ? 0 : MIA_DISABLED));
}

MRESULT SysCommand(HWND hwnd, USHORT cmd) {
    HWND client, self = hwnd;
    bool is_dialog, normal;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w || !w->frame) return nullptr;
        client = w->frame->client;
        is_dialog = w->frame->is_dialog || w->frame->msgbox;
        normal = !w->frame->minimized && !w->frame->maximized;
    }
    // A maximized or minimized frame keeps its place: arrows would move it
    // out of that state's geometry.
    if ((cmd == SC_MOVE || cmd == SC_SIZE) && !normal) return nullptr;
    switch (cmd) {
    // A frame with a client passes the request to it, so the program can decide; a dialog receives
    // it itself. It is posted, so this call returns before the closing starts.
    case SC_CLOSE: WinPostMsg(client && !is_dialog ? client : self, WM_CLOSE, nullptr, nullptr); break;
    case SC_MINIMIZE: WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_MINIMIZE); break;
    case SC_MAXIMIZE: WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_MAXIMIZE); break;
    case SC_RESTORE: WinSetWindowPos(hwnd, 0, 0, 0, 0, 0, SWP_RESTORE); break;
    case SC_MOVE:
    case SC_SIZE:
        // The focus must be read before the next line takes it, or the end of the tracking would
        // hand it back to the frame. The frame needs the focus for the arrow keys to arrive in its
        // own WM_CHAR.
        t_track = KeyTrack{hwnd, cmd == SC_SIZE, WinQueryFocus(HWND_DESKTOP, FALSE)};
        WinSetFocus(HWND_DESKTOP, hwnd);
        break;
    default: break;
    }
    return nullptr;
}

} // namespace

// Cuts rows off the top of the area inside the border, and what is left is the client's. A
// bordered 640 x 400 frame with title and menu puts the title at y = 368, the menu at 352 and the
// client at (8, 16) with 624 x 336. It must run again whenever the frame's size or its set of
// controls changes.
void FormatFrame(HWND hwnd) noexcept {
    HWND client = 0;
    LONG ccx = 0, ccy = 0, cx0 = 0, cy0 = 0;
    {
        Locked l;
        Window* w = Find(hwnd);
        if (!w || !w->frame) return;
        FrameInfo* f = w->frame.get();
        LONG bx = HasBorder(w) ? kCx : 0, by = HasBorder(w) ? kCy : 0;
        LONG left = bx, right = w->cx - bx, bottom = by, top = w->cy - by;
        if (HasTitleRow(w)) {
            LONG tx = left;
            // The system menu takes three cells from the left of the title row, and the title bar
            // starts after it.
            if (f->sysmenu) {
                Place(f->sysmenu, left, top - kCy, 3 * kCx, kCy);
                tx += 3 * kCx;
            }
            if (f->titlebar) Place(f->titlebar, tx, top - kCy, right - tx, kCy);
            top -= kCy;
        }
        if (f->menu) {
            Place(f->menu, left, top - kCy, right - left, kCy);
            top -= kCy;
        }
        if ((client = f->client)) {
            Window* c = Find(client);
            // The old size is read before Place overwrites it; it decides below whether the client
            // gets WM_SIZE. A new client is created at 0 x 0, so its first layout with any room
            // sends one.
            cx0 = c ? c->cx : 0, cy0 = c ? c->cy : 0;
            ccx = std::max<LONG>(0, right - left), ccy = std::max<LONG>(0, top - bottom);
            Place(client, left, bottom, ccx, ccy);
        }
        MarkDirty();
    }
    if (client && (ccx != cx0 || ccy != cy0)) WinSendMsg(client, WM_SIZE, MPFROM2SHORT(cx0, cy0), MPFROM2SHORT(ccx, ccy));
}

// With no client, or with a handle that is not a frame, the argument comes back unchanged.
// FrameProc relies on that: an equal handle means there is no client to ask.
HWND FrameClientOrSelf(HWND frame) noexcept {
    Locked l;
    Window* w = Find(frame);
    return w && w->frame && w->frame->client ? w->frame->client : frame;
}

// True means the message was private and is done with; false leaves it to the caller. The routing
// code only posts these, and the window changes themselves are made here.
bool DispatchPrivate(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) noexcept {
    switch (msg) {
    case WM_QELM_ACTIVATE: ActivateFrame(hwnd); return true;
    case WM_QELM_RELAYOUT: Relayout(hwnd); return true;
    case WM_QELM_SETPOS:
        // The cast to SHORT restores the sign lost in packing: x = -8 travels as 0xFFF8 and must
        // not become 65528 when a frame is dragged past the left edge.
        WinSetWindowPos(hwnd, 0, (SHORT)SHORT1FROMMP(mp1), (SHORT)SHORT2FROMMP(mp1), (SHORT)SHORT1FROMMP(mp2),
                        (SHORT)SHORT2FROMMP(mp2), SWP_MOVE | SWP_SIZE);
        return true;
    default: return false;
    }
}

MRESULT FrameProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_PAINT: PaintFrame(hwnd); return nullptr;
    case WM_COMMAND:
    case WM_HELP: {
        // Commands of the menus and accelerators are the client's.
        HWND client = 0;
        {
            Locked l;
            Window* w = Find(hwnd);
            if (w && w->frame) client = w->frame->client;
        }
        // The client's answer is handed back to the sender. Without a client the command is
        // dropped.
        return client ? WinSendMsg(client, msg, mp1, mp2) : nullptr;
    }
    case WM_SYSCOMMAND: return SysCommand(hwnd, SHORT1FROMMP(mp1));
    case WM_INITMENU:
        if (SHORT1FROMMP(mp1) == SC_SYSMENU) InitSysMenu(hwnd);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_MINMAXFRAME: MinMax(hwnd, SHORT1FROMMP(mp1)); return nullptr;
    case WM_CHAR:
        // Tracking comes before the dialog test, so a dialog can be moved with the arrows too.
        if (TrackKey(hwnd, mp1, mp2)) return MRFROMSHORT(TRUE);
        {
            // A dialog's keys stop at the dialog.
            Locked l;
            Window* w = Find(hwnd);
            if (!w || !w->frame || w->frame->is_dialog || w->frame->msgbox) return MRFROMSHORT(FALSE);
        }
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    case WM_CLOSE: {
        // A dialog closes as if cancelled; a frame asks its client.
        HWND client = FrameClientOrSelf(hwnd);
        if (client != hwnd) return WinSendMsg(client, WM_CLOSE, mp1, mp2);
        return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
    case WM_QUERYACCELTABLE: {
        Locked l;
        Window* w = Find(hwnd);
        return w && w->frame ? (MRESULT)w->frame->accel : nullptr;
    }
    case WM_SETACCELTABLE: {
        Locked l;
        Window* w = Find(hwnd);
        // Only the pointer is stored, so the table has to outlive its use by the frame. A null
        // table leaves TranslateAccel with just its built-in keys.
        if (w && w->frame) w->frame->accel = (const ACCELTABLE*)mp1;
        return MRFROMSHORT(TRUE);
    }
    case WM_QUERYICON: {
        Locked l;
        Window* w = Find(hwnd);
        return w && w->frame ? (MRESULT)w->frame->icon : nullptr;
    }
    default: return WinDefWindowProc(hwnd, msg, mp1, mp2);
    }
}

// Draws the parent frame's text rather than its own, so the title follows the frame's text at the
// next paint. Everything but painting goes to the default procedure.
MRESULT TitleBarProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg != WM_PAINT) return WinDefWindowProc(hwnd, msg, mp1, mp2);
    Locked l;
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    Window* f = Find(w->parent);
    bool active = f && State().active == f->hwnd;
    ULONG fcf = f && f->frame ? f->frame->fcf : 0;
    bool maxed = f && f->frame && f->frame->maximized;
    HPS hps = WinBeginPaint(hwnd, 0, nullptr);
    Painter* p = PainterFromHps(hps);
    if (!p) return nullptr;
    const Theme& t = CurrentTheme();
    Attr a = active ? t.title_active : t.title_inactive;
    p->fill(0, 0, p->width(), 1, a, U' ');
    int buttons = ((fcf & FCF_MINBUTTON) ? 1 : 0) + ((fcf & FCF_MAXBUTTON) ? 1 : 0);
    // Each button takes three cells at the right and the title is centred in the rest. At width 40
    // with both buttons, 34 cells remain and a title of 6 starts at column 14; a longer one is cut
    // at 34.
    int avail = std::max(0, p->width() - buttons * 3);
    const std::string& s = f ? f->text : w->text;
    int n = (int)std::min<size_t>(s.size(), (size_t)avail);
    p->text(std::max(0, (avail - n) / 2), 0, s.data(), n, a);
    // Maximize takes the rightmost slot and minimize the next, or the rightmost when it is alone.
    // RouteMouse works out the clicked button from the same three-cell slots and order, so both
    // must change together.
    int col = p->width() - 3;
    if (fcf & FCF_MAXBUTTON) {
        p->text(col, 0, maxed ? "[\x12]" : "[\x1E]", 3, a); // restore or maximize
        col -= 3;
    }
    if (fcf & FCF_MINBUTTON) p->text(col, 0, "[\x1F]", 3, a);
    WinEndPaint(hps);
    return nullptr;
}

void RegisterCoreClasses() noexcept {
    RegisterBuiltinClass(1, FrameProc, CS_FRAME, 8);
    // RouteMouse recognizes a title bar by the class number 9, so the number cannot be changed
    // here alone.
    RegisterBuiltinClass(9, TitleBarProc, 0, 0);
}

HWND CreateFrame(HWND parent, ULONG style, ULONG fcf, PCSZ title, HWND owner, USHORT id, HMODULE hmod,
                 USHORT idRes, LONG x, LONG y, LONG cx, LONG cy) noexcept;

// Builds the frame and its controls, but neither a client nor a layout: the controls have no size
// until the caller runs FormatFrame. WS_VISIBLE is held back, so nothing half built is shown and
// the caller has to show the frame itself.
HWND CreateFrame(HWND parent, ULONG style, ULONG fcf, PCSZ title, HWND owner, USHORT id, HMODULE hmod,
                 USHORT idRes, LONG x, LONG y, LONG cx, LONG cy) noexcept {
    HWND frame = WinCreateWindow(parent, WC_FRAME, title, style & ~WS_VISIBLE, (SHORT)x, (SHORT)y, (SHORT)cx,
                                 (SHORT)cy, owner, HWND_TOP, id, nullptr, nullptr);
    if (!frame) return 0;
    {
        Locked l;
        Window* w = Find(frame);
        w->frame->fcf = fcf;
        if (fcf & FCF_ACCELTABLE) w->frame->accel = (const ACCELTABLE*)WinQueryResource(hmod, RT_ACCELTABLE, idRes);
        if (fcf & FCF_ICON) w->frame->icon = (const POINTERDEF*)WinQueryResource(hmod, RT_POINTER, idRes);
    }
    HWND sys = 0, tb = 0, menu = 0;
    if (fcf & FCF_SYSMENU)
        sys = WinCreateWindow(frame, WC_MENU, nullptr, WS_VISIBLE | MS_ACTIONBAR | MS_TITLEBUTTON, 0, 0, 0, 0, frame,
                              HWND_TOP, FID_SYSMENU, (PVOID)&kSysMenu, nullptr);
    if (fcf & (FCF_TITLEBAR | FCF_MINBUTTON | FCF_MAXBUTTON))
        tb = WinCreateWindow(frame, WC_TITLEBAR, title, WS_VISIBLE, 0, 0, 0, 0, frame, HWND_TOP, FID_TITLEBAR,
                             nullptr, nullptr);
    if (fcf & FCF_MENU) {
        const void* tmpl = WinQueryResource(hmod, RT_MENU, idRes);
        // A missing menu resource is not an error: menu stays 0 and FormatFrame reserves no row
        // for it.
        if (tmpl)
            menu = WinCreateWindow(frame, WC_MENU, nullptr, WS_VISIBLE | MS_ACTIONBAR, 0, 0, 0, 0, frame, HWND_TOP,
                                   FID_MENU, (PVOID)tmpl, nullptr);
    }
    {
        Locked l;
        Window* w = Find(frame);
        // The lock was free while the controls were created, so the frame is looked up again and
        // may be gone.
        if (!w) return 0;
        w->frame->sysmenu = sys;
        w->frame->titlebar = tb;
        w->frame->menu = menu;
        if (fcf & FCF_TASKLIST) {
            // The first frame with FCF_TASKLIST becomes the main frame, the one RouteInput closes
            // when a signal ends the application; later ones only join the switch list.
            if (!State().main_frame) State().main_frame = frame;
            AddSwitchEntry(frame, title ? title : "");
        }
    }
    return frame;
}

extern "C" HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                                   PCSZ pszTitle, ULONG styleClient, HMODULE hmod, USHORT idResources,
                                   PHWND phwndClient) {
    ULONG fcf = pflCreateFlags ? *pflCreateFlags : 0;
    // Cleared first, so each failing return leaves the caller with a zero client handle.
    if (phwndClient) *phwndClient = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;
    if (fcf & FCF_SHELLPOSITION) {
        // The shell's choice: three quarters of the screen, a little in.
        Locked l;
        // Dividing and multiplying again rounds down to whole cells. A 640 x 400 screen gives a
        // frame of 480 x 288 at (80, 48). Without this flag the frame starts at 0 x 0 and the
        // caller has to place it.
        cx = ScreenCx() * 3 / 4 / kCx * kCx;
        cy = ScreenCy() * 3 / 4 / kCy * kCy;
        x = ScreenCx() / 8 / kCx * kCx;
        y = (ScreenCy() - cy) / 2 / kCy * kCy;
    }
    HWND frame = CreateFrame(hwndParent, flStyle, fcf, pszTitle, 0, 0, hmod, idResources, x, y, cx, cy);
    if (!frame) return 0;
    HWND client = 0;
    if (pszClientClass) {
        client = WinCreateWindow(frame, pszClientClass, nullptr, styleClient | WS_VISIBLE, 0, 0, 0, 0, frame,
                                 HWND_BOTTOM, FID_CLIENT, nullptr, nullptr);
        if (!client) {
            // Destroying the half built frame keeps a failed call from leaving a hidden window
            // behind.
            WinDestroyWindow(frame);
            return 0;
        }
        Locked l;
        if (Window* w = Find(frame)) w->frame->client = client;
    }
    // This must follow the storing of the client handle, or the client would get no place. Its
    // first WM_SIZE therefore arrives before *phwndClient is filled in.
    FormatFrame(frame);
    if (phwndClient) *phwndClient = client;
    // The style the caller asked for takes effect here, once everything is in place; without
    // WS_VISIBLE the frame stays hidden and is not activated.
    if (flStyle & WS_VISIBLE) WinSetWindowPos(frame, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ACTIVATE | SWP_ZORDER);
    return frame;
}

} // namespace qelm::win
