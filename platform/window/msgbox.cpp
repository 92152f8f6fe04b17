/*
 * WinMessageBox: a modal box laid out from the built-in controls (a static
 * line per line of text, an icon glyph, push buttons), run by the dialog
 * machinery of dialog.cpp on the calling thread.  A box on a thread other
 * than the display thread gets its input from the display thread's routing,
 * posted to its queue.
 *
 * Test mode, headless only: with QELM_MSGBOX_LOG naming a file each box
 * appends one line "owner|caption|text|style" (owner in decimal, style as
 * 0x%04X, a line feed of the text written as the two characters \n); with
 * QELM_MSGBOX_AUTO=1 as well, the box returns MBID_OK at once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/window/core.h"

namespace qelm::win {

HWND CreateFrame(HWND parent, ULONG style, ULONG fcf, PCSZ title, HWND owner, USHORT id, HMODULE hmod,
                 USHORT idRes, LONG x, LONG y, LONG cx, LONG cy) noexcept;
HWND BeginModal(HWND dlg, HWND owner) noexcept;
void EndModal(HWND owner_frame) noexcept;

namespace {

struct ButtonDef {
    USHORT id;
    const char* text;
};

std::vector<ButtonDef> ButtonsFor(USHORT style) {
    switch (style & 0x000F) {
    case MB_OKCANCEL: return {{MBID_OK, "~OK"}, {MBID_CANCEL, "Cancel"}};
    case MB_RETRYCANCEL: return {{MBID_RETRY, "~Retry"}, {MBID_CANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{MBID_ABORT, "~Abort"}, {MBID_RETRY, "~Retry"}, {MBID_IGNORE, "~Ignore"}};
    case MB_YESNO: return {{MBID_YES, "~Yes"}, {MBID_NO, "~No"}};
    case MB_YESNOCANCEL: return {{MBID_YES, "~Yes"}, {MBID_NO, "~No"}, {MBID_CANCEL, "Cancel"}};
    case MB_CANCEL: return {{MBID_CANCEL, "Cancel"}};
    case MB_ENTER: return {{MBID_ENTER, "~Enter"}};
    case MB_ENTERCANCEL: return {{MBID_ENTER, "~Enter"}, {MBID_CANCEL, "Cancel"}};
    default: return {{MBID_OK, "~OK"}};
    }
}

const char* IconFor(USHORT style) {
    switch (style & 0x00F0) {
    case MB_ICONHAND: return "(X)";
    case MB_ICONEXCLAMATION: return "/!\\";
    case MB_ICONASTERISK: return "(i)";
    case MB_ICONQUESTION: return "(?)";
    default: return nullptr;
    }
}

void LogBox(const char* path, HWND owner, PCSZ text, PCSZ caption, USHORT style) {
    std::string line = std::to_string(owner) + "|" + (caption ? caption : "") + "|";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n')
            line += "\\n";
        else
            line += *p;
    }
    char tail[16];
    snprintf(tail, sizeof tail, "|0x%04X\n", style);
    line += tail;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t r = write(fd, line.data(), line.size()); // one write: lines of threads stay whole
    (void)r;
    close(fd);
}

// The box's procedure: a button ends it with its id; Esc cancels where a
// Cancel button exists.
MRESULT MsgBoxProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_COMMAND: {
        USHORT id = SHORT1FROMMP(mp1);
        if (id == DID_CANCEL && SHORT1FROMMP(mp2) == CMDSRC_OTHER) {
            // Esc or close: only a box with a Cancel button (or one button) ends.
            if (!WinWindowFromID(hwnd, MBID_CANCEL)) {
                HWND only = WinWindowFromID(hwnd, MBID_OK);
                if (only && !WinWindowFromID(hwnd, MBID_ENTER)) WinDismissDlg(hwnd, MBID_OK);
                return nullptr;
            }
            id = MBID_CANCEL;
        }
        WinDismissDlg(hwnd, id);
        return nullptr;
    }
    case WM_HELP: return nullptr;
    default: return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
}

} // namespace

extern "C" USHORT WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, USHORT idWindow,
                                USHORT flStyle) {
    const char* headless = getenv("QELM_HEADLESS");
    if (headless && strcmp(headless, "1") == 0) {
        if (const char* log = getenv("QELM_MSGBOX_LOG"); log && *log) LogBox(log, hwndOwner, pszText, pszCaption, flStyle);
        if (const char* a = getenv("QELM_MSGBOX_AUTO"); a && strcmp(a, "1") == 0) return MBID_OK;
    }
    if (!ThreadQueue()) return MBID_ERROR;
    std::vector<std::string> lines;
    {
        std::string cur;
        for (const char* p = pszText ? pszText : ""; *p; ++p) {
            if (*p == '\n') {
                lines.push_back(cur);
                cur.clear();
            } else {
                cur += *p;
            }
        }
        if (!cur.empty() || lines.empty()) lines.push_back(cur);
    }
    std::vector<ButtonDef> buttons = ButtonsFor(flStyle);
    if (flStyle & MB_HELP) buttons.push_back({MBID_HELP, "Help"});
    const char* icon = IconFor(flStyle);
    int cols_text = 0;
    for (auto& l : lines) cols_text = std::max(cols_text, (int)l.size());
    int icon_cols = icon ? 5 : 0;
    int buttons_cols = 0;
    for (auto& b : buttons) buttons_cols += (int)strlen(b.text) + 4 + 2;
    int caption_len = pszCaption ? (int)strlen(pszCaption) : 0;
    LONG W, H;
    {
        Locked l;
        W = ScreenCx() / 8;
        H = ScreenCy() / 16;
    }
    int cols = std::max({cols_text + icon_cols + 4, buttons_cols + 2, caption_len + 4, 20});
    cols = std::min<int>(cols, std::max<LONG>(20, W));
    int rows = 2 /*border*/ + 1 /*title*/ + 1 + (int)lines.size() + 1 + 1 /*buttons*/;
    LONG x = std::max<LONG>(0, (W - cols) / 2) * 8, y = std::max<LONG>(0, (H - rows) / 2) * 16;
    HWND owner = hwndOwner == HWND_DESKTOP ? 0 : hwndOwner;
    if (!hwndParent) hwndParent = HWND_DESKTOP;
    HWND box = CreateFrame(HWND_DESKTOP, FS_DLGBORDER, FCF_TITLEBAR | FCF_DLGBORDER, pszCaption ? pszCaption : "",
                           owner, idWindow, 0, 0, x, y, cols * 8, rows * 16);
    if (!box) return MBID_ERROR;
    {
        Locked l;
        Window* w = Find(box);
        w->frame->msgbox = true;
        w->frame->nomove = !(flStyle & MB_MOVEABLE);
        w->proc = MsgBoxProc;
        w->app_proc = false;
    }
    FormatFrame(box);
    std::vector<HWND> items;
    // Rows inside, counted from the top: border, title, blank, text lines.
    auto rowY = [&](int row_from_top) { return (LONG)(rows - 1 - row_from_top) * 16; };
    if (icon)
        WinCreateWindow(box, WC_STATIC, icon, WS_VISIBLE | SS_TEXT | DT_LEFT, 2 * 8, (SHORT)rowY(3), 3 * 8, 16, box,
                        HWND_TOP, 0xFFFF, nullptr, nullptr);
    for (size_t i = 0; i < lines.size(); ++i)
        WinCreateWindow(box, WC_STATIC, lines[i].c_str(), WS_VISIBLE | SS_TEXT | DT_LEFT, (SHORT)((2 + icon_cols) * 8),
                        (SHORT)rowY(3 + (int)i), (SHORT)((cols - 4 - icon_cols) * 8), 16, box, HWND_TOP, 0xFFFF,
                        nullptr, nullptr);
    size_t def = (flStyle & MB_DEFBUTTON3) ? 2 : (flStyle & MB_DEFBUTTON2) ? 1 : 0;
    if (def >= buttons.size()) def = 0;
    int bx = std::max(1, (cols - buttons_cols + 2) / 2);
    for (size_t i = 0; i < buttons.size(); ++i) {
        int bw = (int)strlen(buttons[i].text) + 4;
        ULONG st = WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (i == def ? BS_DEFAULT : 0) |
                   (buttons[i].id == MBID_HELP ? BS_HELP : 0);
        HWND b = WinCreateWindow(box, WC_BUTTON, buttons[i].text, st, (SHORT)(bx * 8), (SHORT)rowY(rows - 2),
                                 (SHORT)(bw * 8), 16, box, HWND_TOP, buttons[i].id, nullptr, nullptr);
        if (b) items.push_back(b);
        bx += bw + 2;
    }
    {
        Locked l;
        if (Window* w = Find(box)) w->frame->items = items;
    }
    HWND owner_frame = BeginModal(box, owner);
    WinSetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_SHOW | SWP_ZORDER);
    {
        Locked l;
        State().active = box;
        BringToTop(box);
    }
    WinSetFocus(HWND_DESKTOP, items.empty() ? box : items[def]);
    USHORT r = RunModal(box);
    WinDestroyWindow(box);
    EndModal(owner_frame);
    return r == DID_ERROR ? MBID_ERROR : r;
}

} // namespace qelm::win
