/*
 * The built-in controls: list box, static text, buttons, entry field, menu.
 * Each is one window procedure in a file of its own; the window core calls
 * RegisterAll once, when the first thread joins the window system.
 *
 * What the dialog manager and the frame may rely on:
 *  - WM_QUERYDLGCODE: every control answers with the DLGC_* bits below, so
 *    that the dialog manager tells push buttons from check boxes and entry
 *    fields without knowing their styles.
 *  - WM_MATCHMNEMONIC (mp1 = the character): TRUE when the control's text
 *    marks that character (ASCII case ignored) with "~".
 *  - BM_SETDEFAULT (mp1 = TRUE/FALSE): a BS_PUSHBUTTON shows or drops the
 *    default emphasis; it starts with it when created with BS_DEFAULT.
 *  - A check box notifies its owner with WM_CONTROL, mp1 = id | BN_CLICKED
 *    << 16, mp2 = the button; a push button posts WM_COMMAND (id,
 *    CMDSRC_PUSHBUTTON) or, with BS_HELP, WM_HELP (id, CMDSRC_PUSHBUTTON).
 *  - A menu posts WM_COMMAND (id, CMDSRC_MENU), WM_HELP (id, CMDSRC_MENU) or
 *    WM_SYSCOMMAND (id, CMDSRC_MENU) to its owner.  MM_STARTMENUMODE returns
 *    TRUE when menu mode began (FALSE when mp2 named a mnemonic that no bar
 *    item has).  A WC_MENU without MS_ACTIONBAR is a drop-down list; made on
 *    HWND_DESKTOP and given MM_STARTMENUMODE it works as a pop-up menu.
 *  - Controls return TRUE from WM_CHAR for the keys they use and pass the
 *    others (Tab, Enter in an entry field, Esc, ...) to WinDefWindowProc.
 */
#pragma once

namespace qelm::controls {

void RegisterAll() noexcept;

} // namespace qelm::controls

/* WM_QUERYDLGCODE result bits. */
#define DLGC_ENTRYFIELD 0x0001  /* an entry field: text keys are its own */
#define DLGC_BUTTON 0x0002      /* any button */
#define DLGC_PUSHBUTTON 0x0004  /* a push button: Enter presses it when focused */
#define DLGC_DEFAULT 0x0008     /* a push button that shows the default emphasis */
#define DLGC_CHECKBOX 0x0010    /* a check box: Space toggles it */
#define DLGC_RADIOBUTTON 0x0020 /* a radio button */
#define DLGC_STATIC 0x0040      /* static text: never takes the focus */
#define DLGC_LISTBOX 0x0080     /* a list box */
#define DLGC_MENU 0x0100        /* a menu */
#define DLGC_WANTARROWS 0x1000  /* the control uses the arrow keys itself */

/* WM_CONTROL notification codes (high word of mp1). */
#define BN_CLICKED 1
#define EN_CHANGE 2
