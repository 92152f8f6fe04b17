/*
 * WC_BUTTON: push buttons, check boxes and radio buttons.
 *
 * A push button shows as "[ OK ]" in the button colours: the default button
 * (BS_DEFAULT, or BM_SETDEFAULT) has its label in the default colour, the
 * focused one gets the focus colour and arrows for brackets.  Enter or Space
 * presses it, and so does a click released over it; pressing posts
 * WM_COMMAND (id, CMDSRC_PUSHBUTTON) to the owner, or WM_HELP with BS_HELP,
 * or WM_SYSCOMMAND with BS_SYSCOMMAND.  Posting, not sending: the owner may
 * dismiss the dialog, and this button with it, while it handles the command.
 *
 * A check box shows as "[X] text"; Space or a click toggles an automatic one,
 * and every check box tells its owner with WM_CONTROL (id | BN_CLICKED << 16).
 * Radio buttons show as "(•) text"; an automatic one clears the automatic
 * radio buttons beside it in its group (siblings up to the next WS_GROUP).
 */
#include <new>

#include "platform/controls/control_util.h"
#include "platform/controls/controls.h"

namespace qelm::controls {

namespace {

struct Button {
    USHORT check = 0;     // 0, 1, or 2 (indeterminate) for three-state boxes
    bool hilite = false;  // drawn pressed
    bool focused = false;
    bool is_default = false;
    bool tracking = false; // button 1 went down over it; capture held
};

ULONG Style(HWND hwnd) noexcept { return WinQueryWindowULong(hwnd, QWL_STYLE); }
ULONG Kind(ULONG style) noexcept { return style & BS_PRIMARYSTYLES; }
bool IsPush(ULONG style) noexcept { return Kind(style) == BS_PUSHBUTTON || Kind(style) == BS_USERBUTTON; }
bool IsRadio(ULONG style) noexcept
{
    return Kind(style) == BS_RADIOBUTTON || Kind(style) == BS_AUTORADIOBUTTON;
}

void Invalidate(HWND hwnd) noexcept { WinInvalidateRect(hwnd, nullptr, FALSE); }

HWND Owner(HWND hwnd) noexcept
{
    HWND o = WinQueryWindow(hwnd, QW_OWNER, FALSE);
    return o ? o : WinQueryWindow(hwnd, QW_PARENT, FALSE);
}

void SetCheck(HWND hwnd, Button& b, USHORT v) noexcept
{
    if (b.check != v) {
        b.check = v;
        Invalidate(hwnd);
    }
}

// Clears the automatic radio buttons of hwnd's group: the siblings between
// the WS_GROUP window that starts it and the next one.
void ClearRadioGroup(HWND hwnd) noexcept
{
    HWND parent = WinQueryWindow(hwnd, QW_PARENT, FALSE);
    // Children run bottom to top; the template's first control is lowest.
    HWND start = hwnd;
    for (HWND h = hwnd; h && !(WinQueryWindowULong(h, QWL_STYLE) & WS_GROUP);) {
        HWND lower = WinQueryWindow(h, QW_NEXT, FALSE);
        if (!lower || WinQueryWindow(lower, QW_PARENT, FALSE) != parent)
            break;
        start = h = lower;
    }
    for (HWND h = start; h; h = WinQueryWindow(h, QW_PREV, FALSE)) {
        if (h != start && (WinQueryWindowULong(h, QWL_STYLE) & WS_GROUP))
            break;
        if (h != hwnd && Kind(WinQueryWindowULong(h, QWL_STYLE)) == BS_AUTORADIOBUTTON)
            WinSendMsg(h, BM_SETCHECK, MPFROMSHORT(0), nullptr);
    }
}

void Click(HWND hwnd, Button& b) noexcept
{
    ULONG style = Style(hwnd);
    if (style & WS_DISABLED)
        return;
    USHORT id = WinQueryWindowUShort(hwnd, QWS_ID);
    if (IsPush(style)) {
        USHORT msg = (style & BS_HELP) ? WM_HELP : (style & BS_SYSCOMMAND) ? WM_SYSCOMMAND : WM_COMMAND;
        WinPostMsg(Owner(hwnd), msg, MPFROMSHORT(id), MPFROM2SHORT(CMDSRC_PUSHBUTTON, b.tracking));
        return;
    }
    switch (Kind(style)) {
    case BS_AUTOCHECKBOX: SetCheck(hwnd, b, b.check ? 0 : 1); break;
    case BS_AUTO3STATE: SetCheck(hwnd, b, static_cast<USHORT>((b.check + 1) % 3)); break;
    case BS_AUTORADIOBUTTON:
        SetCheck(hwnd, b, 1);
        ClearRadioGroup(hwnd);
        break;
    default: break;
    }
    WinSendMsg(Owner(hwnd), WM_CONTROL, MPFROM2SHORT(id, BN_CLICKED), MPFROMHWND(hwnd));
}

void PaintPush(win::Painter& p, const Button& b, ULONG style, const Mnemonic& m) noexcept
{
    const win::Theme& th = win::CurrentTheme();
    int w = p.width(), h = p.height();
    term::Attr face = b.focused ? th.button_focus : th.button;
    term::Attr label = b.focused ? th.button_focus : (b.is_default ? th.button_default : th.button);
    if (style & WS_DISABLED)
        face = label = term::Attr{term::kDarkGray, th.button.bg, 0};
    if (b.hilite) {
        face.flags |= term::kReverse;
        label.flags |= term::kReverse;
    }
    p.fill(0, 0, w, h, face);
    int row = (h - 1) / 2;
    if (!(style & BS_NOBORDER) && w >= 2) {
        p.glyph(0, row, b.focused ? U'►' : U'[', face);
        p.glyph(w - 1, row, b.focused ? U'◄' : U']', face);
    }
    int len = static_cast<int>(m.label.size());
    int col = (w - len) / 2;
    if (col < 1)
        col = w > 2 ? 1 : 0;
    DrawLabel(p, col, row, m, label, Underlined(label));
}

void PaintCheck(win::Painter& p, const Button& b, ULONG style, const Mnemonic& m) noexcept
{
    const win::Theme& th = win::CurrentTheme();
    term::Attr a = th.dialog;
    if (style & WS_DISABLED)
        a.fg = term::kDarkGray;
    int w = p.width(), h = p.height();
    p.fill(0, 0, w, h, a);
    int row = (h - 1) / 2;
    bool radio = IsRadio(style);
    char32_t mark = U' ';
    if (b.check == 1)
        mark = radio ? U'•' : U'X';
    else if (b.check == 2)
        mark = U'?';
    p.glyph(0, row, radio ? U'(' : U'[', a);
    p.glyph(1, row, mark, a);
    p.glyph(2, row, radio ? U')' : U']', a);
    term::Attr label = b.focused ? th.menu_hilite : a;
    if (b.hilite)
        label.flags |= term::kReverse;
    DrawLabel(p, 4, row, m, label, Underlined(label));
    if (b.focused)
        p.cursor(1, row);
}

void Paint(HWND hwnd, const Button& b) noexcept
{
    HPS hps = WinBeginPaint(hwnd, NULLHANDLE, nullptr);
    if (win::Painter* p = win::PainterFromHps(hps)) {
        ULONG style = Style(hwnd);
        Mnemonic m = ParseMnemonic(WindowText(hwnd));
        if (IsPush(style))
            PaintPush(*p, b, style, m);
        else
            PaintCheck(*p, b, style, m);
    }
    WinEndPaint(hps);
}

bool HandleKey(HWND hwnd, Button& b, const Key& k) noexcept
{
    if (Style(hwnd) & WS_DISABLED)
        return false;
    bool space = k.virt(VK_SPACE) || ((k.fs & KC_CHAR) && k.ch == ' ' && !k.ctrl() && !k.alt());
    bool enter = k.virt(VK_ENTER) || k.virt(VK_NEWLINE);
    bool push = IsPush(Style(hwnd));
    if (!space && !(enter && push))
        return false;
    if (!k.up())
        Click(hwnd, b);
    return true;
}

MRESULT Mouse(HWND hwnd, Button& b, USHORT msg, MPARAM mp1) noexcept
{
    ULONG style = Style(hwnd);
    if (style & WS_DISABLED)
        return MRFROMSHORT(TRUE);
    CellSize cs = WindowCells(hwnd);
    CellPos at = MouseCell(mp1, cs.rows);
    bool inside = at.col >= 0 && at.col < cs.cols && at.row >= 0 && at.row < cs.rows;
    switch (msg) {
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
        if (!(style & BS_NOPOINTERFOCUS) && WinQueryFocus(HWND_DESKTOP, FALSE) != hwnd)
            WinSetFocus(HWND_DESKTOP, hwnd);
        b.tracking = true;
        WinSetCapture(HWND_DESKTOP, hwnd);
        b.hilite = true;
        Invalidate(hwnd);
        break;
    case WM_MOUSEMOVE:
        if (b.tracking && b.hilite != inside) {
            b.hilite = inside;
            Invalidate(hwnd);
        }
        break;
    case WM_BUTTON1UP:
        if (!b.tracking)
            break;
        WinSetCapture(HWND_DESKTOP, NULLHANDLE);
        b.hilite = false;
        Invalidate(hwnd);
        if (inside)
            Click(hwnd, b);
        b.tracking = false;
        break;
    default: break;
    }
    return MRFROMSHORT(TRUE);
}

USHORT DlgCode(ULONG style, const Button& b) noexcept
{
    if (IsPush(style))
        return DLGC_BUTTON | DLGC_PUSHBUTTON | (b.is_default ? DLGC_DEFAULT : 0);
    if (IsRadio(style))
        return DLGC_BUTTON | DLGC_RADIOBUTTON;
    return DLGC_BUTTON | DLGC_CHECKBOX;
}

} // namespace

MRESULT ButtonProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2)
{
    Button* b = StateOf<Button>(hwnd);
    if (msg == WM_CREATE) {
        b = new (std::nothrow) Button;
        if (!b)
            return MRFROMSHORT(TRUE);
        b->is_default = (Style(hwnd) & BS_DEFAULT) != 0;
        WinSetWindowPtr(hwnd, 0, b);
        return MRFROMSHORT(FALSE);
    }
    if (!b)
        return WinDefWindowProc(hwnd, msg, mp1, mp2);

    switch (msg) {
    case WM_DESTROY:
        DropState(hwnd, b);
        return 0;
    case WM_PAINT: Paint(hwnd, *b); return 0;
    case WM_CHAR:
        if (HandleKey(hwnd, *b, DecodeKey(mp1, mp2)))
            return MRFROMSHORT(TRUE);
        break;
    case WM_BUTTON1DOWN:
    case WM_BUTTON1DBLCLK:
    case WM_BUTTON1UP:
    case WM_MOUSEMOVE:
        return Mouse(hwnd, *b, msg, mp1);
    case WM_SETFOCUS:
        b->focused = SHORT1FROMMP(mp2) != 0;
        Invalidate(hwnd);
        return 0;
    case WM_ENABLE:
    case WM_SETWINDOWPARAMS:
        Invalidate(hwnd);
        return 0;
    case BM_CLICK: Click(hwnd, *b); return 0;
    case BM_QUERYCHECK: return MRFROMSHORT(b->check);
    case BM_SETCHECK: {
        USHORT before = b->check;
        USHORT v = SHORT1FROMMP(mp1);
        ULONG kind = Kind(Style(hwnd));
        USHORT top = (kind == BS_3STATE || kind == BS_AUTO3STATE) ? 2 : 1;
        SetCheck(hwnd, *b, v > top ? top : v);
        return MRFROMSHORT(before);
    }
    case BM_QUERYHILITE: return MRFROMSHORT(b->hilite);
    case BM_SETHILITE: {
        bool before = b->hilite;
        b->hilite = SHORT1FROMMP(mp1) != 0;
        if (before != b->hilite)
            Invalidate(hwnd);
        return MRFROMSHORT(before);
    }
    case BM_SETDEFAULT:
        if (!IsPush(Style(hwnd)))
            return MRFROMSHORT(FALSE);
        if (b->is_default != (SHORT1FROMMP(mp1) != 0)) {
            b->is_default = !b->is_default;
            Invalidate(hwnd);
        }
        return MRFROMSHORT(TRUE);
    case WM_QUERYDLGCODE: return MRFROMSHORT(DlgCode(Style(hwnd), *b));
    case WM_MATCHMNEMONIC:
        return MRFROMSHORT(MatchesMnemonic(ParseMnemonic(WindowText(hwnd)), SHORT1FROMMP(mp1)));
    default: break;
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

} // namespace qelm::controls
