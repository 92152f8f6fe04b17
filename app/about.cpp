/*
 * The About box, template 5 of resources/.  Only its OK button (command 6)
 * closes it: Enter presses OK, the default button, while the cancel command
 * that Esc produces is answered with nothing, so the box stays.
 */
#include "app/app.h"

#include "platform/winsys.h"
#include "resources/resources.h"

MRESULT AboutDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_COMMAND:
        if (SHORT1FROMMP(mp1) == DID_OKBUTTON)
            WinDismissDlg(hwnd, TRUE);
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
