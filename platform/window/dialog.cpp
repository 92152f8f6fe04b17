/*
 * Dialogs: WinDlgBox from a template, the modal loop that every dialog and
 * message box runs, WinDismissDlg, the default dialog procedure with the
 * dialog keys (Tab, Shift+Tab, Enter, Esc), and the dialog item helpers.
 *
 * A dialog is a WC_FRAME whose procedure is the dialog procedure; its
 * controls are created in template order, which is also the tab order.  The
 * owner's frame is disabled while the dialog runs and active again after.
 */
#include <algorithm>

#include "platform/window/builtin.h"
#include "platform/window/core.h"

namespace qelm::win {

HWND CreateFrame(HWND parent, ULONG style, ULONG fcf, PCSZ title, HWND owner, USHORT id, HMODULE hmod,
                 USHORT idRes, LONG x, LONG y, LONG cx, LONG cy) noexcept;

namespace {

bool IsPushButton(const Window* w) {
    return w && w->cls->builtin == 3 && (w->style & BS_PRIMARYSTYLES) == BS_PUSHBUTTON;
}

bool CanFocus(const Window* w) {
    return w && (w->style & WS_TABSTOP) && (w->style & WS_VISIBLE) && !(w->style & WS_DISABLED);
}

// The dialog that holds hwnd (hwnd itself, or the frame of a control).
Window* DialogOf(HWND hwnd) {
    for (Window* w = Find(hwnd); w; w = Find(w->parent))
        if (w->frame && (w->frame->is_dialog || w->frame->msgbox)) return w;
    return nullptr;
}

HWND NextTabStop(HWND dlg, HWND from, bool back) {
    Locked l;
    Window* d = Find(dlg);
    if (!d || !d->frame) return 0;
    auto& items = d->frame->items;
    if (items.empty()) return 0;
    int n = (int)items.size();
    int at = (int)(std::find(items.begin(), items.end(), from) - items.begin());
    if (at >= n) at = back ? 0 : n - 1;
    for (int k = 1; k <= n; ++k) {
        int i = ((at + (back ? -k : k)) % n + n) % n;
        if (CanFocus(Find(items[i]))) return items[i];
    }
    return 0;
}

MRESULT DialogKey(HWND dlg, MPARAM mp1, MPARAM mp2) {
    USHORT fs = CHARMSG_FS(mp1), ch = CHARMSG_CHR(mp2), vk = CHARMSG_VKEY(mp2);
    if (fs & KC_KEYUP) return MRFROMSHORT(FALSE);
    bool vkey = fs & KC_VIRTUALKEY;
    HWND focus = WinQueryFocus(HWND_DESKTOP, FALSE);
    if ((vkey && (vk == VK_TAB || vk == VK_BACKTAB)) || (!vkey && ch == '\t')) {
        bool back = vk == VK_BACKTAB || (fs & KC_SHIFT);
        if (HWND next = NextTabStop(dlg, focus, back)) WinSetFocus(HWND_DESKTOP, next);
        return MRFROMSHORT(TRUE);
    }
    if ((vkey && (vk == VK_ENTER || vk == VK_NEWLINE)) || (!vkey && (ch == '\r' || ch == '\n'))) {
        HWND press = 0;
        {
            Locked l;
            Window* d = Find(dlg);
            if (!d || !d->frame) return MRFROMSHORT(FALSE);
            Window* f = Find(focus);
            if (IsPushButton(f) && DialogOf(focus) == d) {
                press = focus;
            } else {
                for (HWND h : d->frame->items) {
                    Window* b = Find(h);
                    if (IsPushButton(b) && (b->style & BS_DEFAULT) && (b->style & WS_VISIBLE) &&
                        !(b->style & WS_DISABLED)) {
                        press = h;
                        break;
                    }
                }
            }
        }
        if (press) WinSendMsg(press, BM_CLICK, MPFROMSHORT(FALSE), nullptr);
        return MRFROMSHORT(TRUE);
    }
    if ((vkey && vk == VK_ESC) || (!vkey && ch == 0x1B)) {
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        return MRFROMSHORT(TRUE);
    }
    return MRFROMSHORT(FALSE);
}

} // namespace

USHORT RunModal(HWND dlg) noexcept {
    Queue* q = ThreadQueue();
    if (!q) return DID_ERROR;
    ++q->modal_depth;
    USHORT result = DID_ERROR;
    for (;;) {
        {
            Locked l;
            Window* w = Find(dlg);
            if (!w || !w->frame) break;
            if (w->frame->dismissed) {
                result = w->frame->dlg_result;
                break;
            }
        }
        QMSG m{};
        if (!NextMessage(q, &m, true, true, 0, 0, 0)) break;
        if (m.msg == WM_QUIT) {
            // The application is ending: leave the dialog, keep the quit
            // for the loops outside.
            RequeueQuit(q, m);
            break;
        }
        TranslateAccel(&m);
        WinDispatchMsg(0, &m);
    }
    --q->modal_depth;
    return result;
}

// Disables the owner's frame for the time of a modal window; returns it.
HWND BeginModal(HWND dlg, HWND owner) noexcept {
    Locked l;
    Window* d = Find(dlg);
    Window* o = TopLevelOf(Find(owner));
    // A frame the application disabled is not ours to enable at the end;
    // one that another modal window disabled is shared, so that the first
    // of the two to end leaves it disabled under the other.
    if (!d || !o || o == d || ((o->style & WS_DISABLED) && o->modal_count == 0)) return 0;
    o->style |= WS_DISABLED;
    ++o->modal_count;
    d->frame->disabled_owner = o->hwnd;
    MarkDirty();
    return o->hwnd;
}

void EndModal(HWND owner_frame) noexcept {
    if (!owner_frame) return;
    {
        Locked l;
        Window* o = Find(owner_frame);
        if (!o) return;
        if (o->modal_count > 0 && --o->modal_count > 0) return; // another modal window is still up
        o->style &= ~WS_DISABLED;
        MarkDirty();
    }
    ActivateFrame(owner_frame);
}

// Moves a frame so that it lies on the screen where it can.
void KeepOnScreen(LONG& x, LONG& y, LONG cx, LONG cy) noexcept {
    Locked l;
    LONG W = ScreenCx(), H = ScreenCy();
    x = std::max<LONG>(0, std::min(x, W - cx));
    y = std::max<LONG>(0, std::min(y, H - cy));
    x -= x % 8;
    y -= y % 16;
}

extern "C" USHORT WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, USHORT idDlg,
                            PVOID pCreateParams) {
    auto* t = (const DLGTEMPLATE*)WinQueryResource(hmod, RT_DIALOG, idDlg);
    if (!t || t->cItems == 0 || !pfnDlgProc || !ThreadQueue()) return DID_ERROR;
    const DLGITEMDEF& fi = t->aItems[0];
    ULONG fcf = fi.flCtlData;
    bool border = (fcf & (FCF_SIZEBORDER | FCF_DLGBORDER | FCF_BORDER)) || (fi.flStyle & (FS_DLGBORDER | FS_SIZEBORDER | FS_BORDER));
    LONG bx = border ? 8 : 0, by = border ? 16 : 0;
    LONG title = (fcf & (FCF_TITLEBAR | FCF_SYSMENU)) ? 16 : 0;
    // Dialog units are 2 x 2 pixels.  The templates were made for a border
    // a pixel or two thick: the template's size is the space inside our
    // one-cell border, so the margins it designed around its controls stay
    // (controls sit one cell in), and the frame grows further where its
    // controls would otherwise cover the border.
    LONG cx = fi.cx * 2 + 2 * bx, cy = fi.cy * 2 + 2 * by + title;
    for (USHORT i = 1; i < t->cItems; ++i) {
        const DLGITEMDEF& it = t->aItems[i];
        cx = std::max<LONG>(cx, (it.x + it.cx) * 2 + 2 * bx);
        cy = std::max<LONG>(cy, (it.y + it.cy) * 2 + 2 * by + title);
    }
    cx = (cx + 7) / 8 * 8;
    cy = (cy + 15) / 16 * 16;
    LONG x = fi.x * 2, y = fi.y * 2;
    KeepOnScreen(x, y, cx, cy);
    if (hwndParent == 0) hwndParent = HWND_DESKTOP;
    HWND dlg = CreateFrame(hwndParent, fi.flStyle & ~WS_VISIBLE, fcf, fi.pszText, hwndOwner, fi.id, hmod, 0, x, y, cx,
                           cy);
    if (!dlg) return DID_ERROR;
    {
        Locked l;
        Window* w = Find(dlg);
        w->frame->is_dialog = true;
        w->proc = pfnDlgProc;
        w->app_proc = true;
    }
    FormatFrame(dlg);
    std::vector<HWND> items;
    for (USHORT i = 1; i < t->cItems; ++i) {
        const DLGITEMDEF& it = t->aItems[i];
        HWND c = WinCreateWindow(dlg, it.pszClass, it.pszText, it.flStyle, (SHORT)(it.x * 2 + bx),
                                 (SHORT)(it.y * 2 + by), (SHORT)(it.cx * 2), (SHORT)(it.cy * 2), dlg, HWND_TOP, it.id,
                                 nullptr, nullptr);
        if (c) items.push_back(c);
    }
    {
        Locked l;
        if (Window* w = Find(dlg)) w->frame->items = items;
    }
    HWND first = NextTabStop(dlg, 0, false);
    HWND owner_frame = BeginModal(dlg, hwndOwner);
    WinSetWindowPos(dlg, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER);
    {
        Locked l;
        State().active = dlg;
        BringToTop(dlg);
    }
    if (!WinSendMsg(dlg, WM_INITDLG, MPFROMHWND(first), pCreateParams)) {
        first = NextTabStop(dlg, 0, false);
        WinSetFocus(HWND_DESKTOP, first ? first : dlg);
    } else if (!WinQueryFocus(HWND_DESKTOP, FALSE)) {
        WinSetFocus(HWND_DESKTOP, dlg);
    }
    USHORT r = RunModal(dlg);
    WinDestroyWindow(dlg);
    EndModal(owner_frame);
    return r;
}

extern "C" BOOL WinDismissDlg(HWND hwndDlg, USHORT usResult) {
    std::shared_ptr<Queue> q;
    {
        Locked l;
        Window* w = Find(hwndDlg);
        if (!w || !w->frame) return FALSE;
        w->frame->dismissed = true;
        w->frame->dlg_result = usResult;
        w->style &= ~WS_VISIBLE;
        q = w->queue;
        MarkDirty();
    }
    if (q) q->wake->signal();
    return TRUE;
}

extern "C" MRESULT WinDefDlgProc(HWND hwndDlg, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG: return MRFROMSHORT(FALSE);
    case WM_CHAR: {
        MRESULT r = DialogKey(hwndDlg, mp1, mp2);
        return r ? r : FrameProc(hwndDlg, msg, mp1, mp2);
    }
    case WM_COMMAND: WinDismissDlg(hwndDlg, SHORT1FROMMP(mp1)); return nullptr;
    case WM_CLOSE:
        WinSendMsg(hwndDlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_OTHER, FALSE));
        return nullptr;
    case WM_SYSCOMMAND:
        if (SHORT1FROMMP(mp1) == SC_CLOSE) {
            WinSendMsg(hwndDlg, WM_CLOSE, nullptr, nullptr);
            return nullptr;
        }
        return FrameProc(hwndDlg, msg, mp1, mp2);
    case WM_HELP: return nullptr;
    default: return FrameProc(hwndDlg, msg, mp1, mp2);
    }
}

extern "C" BOOL WinSetDlgItemText(HWND hwndDlg, USHORT idItem, PCSZ pszText) {
    HWND h = WinWindowFromID(hwndDlg, idItem);
    return h ? WinSetWindowText(h, pszText) : FALSE;
}

extern "C" USHORT WinQueryDlgItemText(HWND hwndDlg, USHORT idItem, SHORT cchBufferMax, PSZ pchBuffer) {
    HWND h = WinWindowFromID(hwndDlg, idItem);
    if (!h) {
        if (pchBuffer && cchBufferMax > 0) pchBuffer[0] = 0;
        return 0;
    }
    return (USHORT)WinQueryWindowText(h, cchBufferMax, pchBuffer);
}

extern "C" MRESULT WinSendDlgItemMsg(HWND hwndDlg, USHORT idItem, USHORT msg, MPARAM mp1, MPARAM mp2) {
    HWND h = WinWindowFromID(hwndDlg, idItem);
    return h ? WinSendMsg(h, msg, mp1, mp2) : nullptr;
}

} // namespace qelm::win
