/*
 * Window services: anchor blocks and message queues, windows and classes,
 * the built-in controls, dialogs from templates, message boxes, the string
 * table and the task list, drawn in a terminal.
 *
 * The names, arguments and values are those of the old window system the
 * system code was designed against.  The desktop is the terminal: one cell
 * stands for 8 x 16 pixels, a dialog unit is 2 x 2 pixels (a quarter of a
 * cell's width, an eighth of its height), and y grows from the bottom of the
 * screen.  docs/platform.md tells the rest of the mapping.  Nothing throws.
 */
#ifndef QELM_PLATFORM_WINSYS_H
#define QELM_PLATFORM_WINSYS_H

#include "platform/os2types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Special windows and class names ------------------------------------ */

#define HWND_DESKTOP ((HWND)1)
#define HWND_OBJECT ((HWND)2)
#define HWND_TOP ((HWND)3)
#define HWND_BOTTOM ((HWND)4)

/* Built-in class names are small numbers in place of a string pointer. */
#define WC_CLASSNAME(n) ((PCSZ)(uintptr_t)(0xFFFF0000UL | (n)))
#define WC_FRAME WC_CLASSNAME(0x0001)
#define WC_COMBOBOX WC_CLASSNAME(0x0002)
#define WC_BUTTON WC_CLASSNAME(0x0003)
#define WC_MENU WC_CLASSNAME(0x0004)
#define WC_STATIC WC_CLASSNAME(0x0005)
#define WC_ENTRYFIELD WC_CLASSNAME(0x0006)
#define WC_LISTBOX WC_CLASSNAME(0x0007)
#define WC_SCROLLBAR WC_CLASSNAME(0x0008)
#define WC_TITLEBAR WC_CLASSNAME(0x0009)
/* True when a class argument is a built-in number rather than a string. */
#define WC_ISBUILTIN(psz) ((((uintptr_t)(psz)) & 0xFFFF0000UL) == 0xFFFF0000UL && ((uintptr_t)(psz)) <= 0xFFFFFFFFUL)

/* ---- Messages ------------------------------------------------------------ */

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_ENABLE 0x0004
#define WM_SHOW 0x0005
#define WM_MOVE 0x0006
#define WM_SIZE 0x0007
#define WM_ADJUSTWINDOWPOS 0x0008
#define WM_SETWINDOWPARAMS 0x000A
#define WM_QUERYWINDOWPARAMS 0x000B
#define WM_HITTEST 0x000C
#define WM_ACTIVATE 0x000D
#define WM_SETFOCUS 0x000F
#define WM_SETSELECTION 0x0010
#define WM_COMMAND 0x0020
#define WM_SYSCOMMAND 0x0021
#define WM_HELP 0x0022
#define WM_PAINT 0x0023
#define WM_TIMER 0x0024
#define WM_CLOSE 0x0029
#define WM_QUIT 0x002A
#define WM_CONTROL 0x0030
#define WM_VSCROLL 0x0031
#define WM_HSCROLL 0x0032
#define WM_INITMENU 0x0033
#define WM_MENUSELECT 0x0034
#define WM_MENUEND 0x0035
#define WM_QUERYDLGCODE 0x003A
#define WM_INITDLG 0x003B
#define WM_MATCHMNEMONIC 0x003D
#define WM_FORMATFRAME 0x0041
#define WM_UPDATEFRAME 0x0042
#define WM_FOCUSCHANGE 0x0043
#define WM_MINMAXFRAME 0x0046
#define WM_SETICON 0x0047
#define WM_QUERYICON 0x0048
#define WM_SETACCELTABLE 0x0049
#define WM_QUERYACCELTABLE 0x004A
#define WM_TRANSLATEACCEL 0x004B
#define WM_ERASEBACKGROUND 0x004F
#define WM_MOUSEMOVE 0x0070
#define WM_BUTTON1DOWN 0x0071
#define WM_BUTTON1UP 0x0072
#define WM_BUTTON1DBLCLK 0x0073
#define WM_BUTTON2DOWN 0x0074
#define WM_BUTTON2UP 0x0075
#define WM_BUTTON2DBLCLK 0x0076
#define WM_CHAR 0x007A
#define WM_USER 0x1000

/* WM_CHAR: mp1 = fs (KC_*) | repeat << 16 | scan << 24; mp2 = char | vkey << 16. */
#define KC_CHAR 0x0001
#define KC_VIRTUALKEY 0x0002
#define KC_SCANCODE 0x0004
#define KC_SHIFT 0x0008
#define KC_CTRL 0x0010
#define KC_ALT 0x0020
#define KC_KEYUP 0x0040
#define KC_PREVDOWN 0x0080
#define KC_LONEKEY 0x0100
#define CHARMSG_FS(mp1) SHORT1FROMMP(mp1)
#define CHARMSG_CHR(mp2) SHORT1FROMMP(mp2)
#define CHARMSG_VKEY(mp2) SHORT2FROMMP(mp2)

#define VK_BUTTON1 0x01
#define VK_BUTTON2 0x02
#define VK_BUTTON3 0x03
#define VK_BREAK 0x04
#define VK_BACKSPACE 0x05
#define VK_TAB 0x06
#define VK_BACKTAB 0x07
#define VK_NEWLINE 0x08
#define VK_SHIFT 0x09
#define VK_CTRL 0x0A
#define VK_ALT 0x0B
#define VK_ALTGRAF 0x0C
#define VK_PAUSE 0x0D
#define VK_CAPSLOCK 0x0E
#define VK_ESC 0x0F
#define VK_SPACE 0x10
#define VK_PAGEUP 0x11
#define VK_PAGEDOWN 0x12
#define VK_END 0x13
#define VK_HOME 0x14
#define VK_LEFT 0x15
#define VK_UP 0x16
#define VK_RIGHT 0x17
#define VK_DOWN 0x18
#define VK_PRINTSCRN 0x19
#define VK_INSERT 0x1A
#define VK_DELETE 0x1B
#define VK_SCRLLOCK 0x1C
#define VK_NUMLOCK 0x1D
#define VK_ENTER 0x1E
#define VK_SYSRQ 0x1F
#define VK_F1 0x20
#define VK_F2 0x21
#define VK_F3 0x22
#define VK_F4 0x23
#define VK_F5 0x24
#define VK_F6 0x25
#define VK_F7 0x26
#define VK_F8 0x27
#define VK_F9 0x28
#define VK_F10 0x29
#define VK_F11 0x2A
#define VK_F12 0x2B

/* Mouse messages: mp1 = x | y << 16 in the window's pixels; mp2 = KC_* flags. */

/* WM_COMMAND: mp1 = command id; mp2 = source | pointer flag << 16. */
#define CMDSRC_OTHER 0
#define CMDSRC_PUSHBUTTON 1
#define CMDSRC_MENU 2
#define CMDSRC_ACCELERATOR 3

/* WM_VSCROLL (also what the mouse wheel sends): mp2 = position | cmd << 16. */
#define SB_LINEUP 1
#define SB_LINEDOWN 2
#define SB_PAGEUP 3
#define SB_PAGEDOWN 4
#define SB_SLIDERTRACK 5
#define SB_SLIDERPOSITION 6
#define SB_ENDSCROLL 7

/* WM_SYSCOMMAND ids. */
#define SC_SIZE 0x8000
#define SC_MOVE 0x8001
#define SC_MINIMIZE 0x8002
#define SC_MAXIMIZE 0x8003
#define SC_CLOSE 0x8004
#define SC_NEXT 0x8005
#define SC_APPMENU 0x8006
#define SC_SYSMENU 0x8007
#define SC_RESTORE 0x8008

/* Dialog result ids. */
#define DID_OK 1
#define DID_CANCEL 2
#define DID_ERROR 0xFFFF

/* ---- Window styles ------------------------------------------------------- */

#define WS_VISIBLE 0x80000000UL
#define WS_DISABLED 0x40000000UL
#define WS_CLIPCHILDREN 0x20000000UL
#define WS_CLIPSIBLINGS 0x10000000UL
#define WS_PARENTCLIP 0x08000000UL
#define WS_SAVEBITS 0x04000000UL
#define WS_SYNCPAINT 0x02000000UL
#define WS_MINIMIZED 0x01000000UL
#define WS_MAXIMIZED 0x00800000UL
#define WS_GROUP 0x00010000UL
#define WS_TABSTOP 0x00020000UL

/* Class styles. */
#define CS_MOVENOTIFY 0x00000001UL
#define CS_SIZEREDRAW 0x00000004UL
#define CS_HITTEST 0x00000008UL
#define CS_PUBLIC 0x00000010UL
#define CS_FRAME 0x00000020UL
#define CS_CLIPCHILDREN 0x20000000UL
#define CS_CLIPSIBLINGS 0x10000000UL
#define CS_PARENTCLIP 0x08000000UL
#define CS_SAVEBITS 0x04000000UL
#define CS_SYNCPAINT 0x02000000UL

/* Frame styles. */
#define FS_ICON 0x00000001UL
#define FS_ACCELTABLE 0x00000002UL
#define FS_SHELLPOSITION 0x00000004UL
#define FS_TASKLIST 0x00000008UL
#define FS_NOBYTEALIGN 0x00000010UL
#define FS_NOMOVEWITHOWNER 0x00000020UL
#define FS_SYSMODAL 0x00000040UL
#define FS_DLGBORDER 0x00000080UL
#define FS_BORDER 0x00000100UL
#define FS_SCREENALIGN 0x00000200UL
#define FS_MOUSEALIGN 0x00000400UL
#define FS_SIZEBORDER 0x00000800UL

/* Frame creation flags. */
#define FCF_TITLEBAR 0x00000001UL
#define FCF_SYSMENU 0x00000002UL
#define FCF_MENU 0x00000004UL
#define FCF_SIZEBORDER 0x00000008UL
#define FCF_MINBUTTON 0x00000010UL
#define FCF_MAXBUTTON 0x00000020UL
#define FCF_MINMAX 0x00000030UL
#define FCF_VERTSCROLL 0x00000040UL
#define FCF_HORZSCROLL 0x00000080UL
#define FCF_DLGBORDER 0x00000100UL
#define FCF_BORDER 0x00000200UL
#define FCF_SHELLPOSITION 0x00000400UL
#define FCF_TASKLIST 0x00000800UL
#define FCF_NOBYTEALIGN 0x00001000UL
#define FCF_NOMOVEWITHOWNER 0x00002000UL
#define FCF_ICON 0x00004000UL
#define FCF_ACCELTABLE 0x00008000UL
#define FCF_STANDARD 0x0000CC3FUL

/* Frame control ids. */
#define FID_SYSMENU 0x8002
#define FID_TITLEBAR 0x8003
#define FID_MINMAX 0x8004
#define FID_MENU 0x8005
#define FID_VERTSCROLL 0x8006
#define FID_HORZSCROLL 0x8007
#define FID_CLIENT 0x8008

/* Static styles. */
#define SS_TEXT 0x0001UL
#define SS_GROUPBOX 0x0002UL
#define SS_ICON 0x0003UL
#define SS_BITMAP 0x0004UL
#define SS_FGNDRECT 0x0005UL
#define SS_HALFTONERECT 0x0006UL
#define SS_BKGNDRECT 0x0007UL
#define SS_FGNDFRAME 0x0008UL
#define SS_HALFTONEFRAME 0x0009UL
#define SS_BKGNDFRAME 0x000AUL

/* Text drawing flags, used in SS_TEXT styles. */
#define DT_LEFT 0x0000UL
#define DT_CENTER 0x0100UL
#define DT_RIGHT 0x0200UL
#define DT_TOP 0x0000UL
#define DT_VCENTER 0x0400UL
#define DT_BOTTOM 0x0800UL
#define DT_MNEMONIC 0x2000UL
#define DT_WORDBREAK 0x4000UL

/* Button styles. */
#define BS_PUSHBUTTON 0UL
#define BS_CHECKBOX 1UL
#define BS_AUTOCHECKBOX 2UL
#define BS_RADIOBUTTON 3UL
#define BS_AUTORADIOBUTTON 4UL
#define BS_3STATE 5UL
#define BS_AUTO3STATE 6UL
#define BS_USERBUTTON 7UL
#define BS_PRIMARYSTYLES 0x000FUL
#define BS_HELP 0x0100UL
#define BS_SYSCOMMAND 0x0200UL
#define BS_DEFAULT 0x0400UL
#define BS_NOPOINTERFOCUS 0x0800UL
#define BS_NOBORDER 0x1000UL

/* Entry field styles. */
#define ES_LEFT 0x0000UL
#define ES_CENTER 0x0001UL
#define ES_RIGHT 0x0002UL
#define ES_AUTOSCROLL 0x0004UL
#define ES_MARGIN 0x0008UL
#define ES_AUTOTAB 0x0010UL
#define ES_READONLY 0x0020UL

/* List box styles. */
#define LS_MULTIPLESEL 0x0001UL
#define LS_OWNERDRAW 0x0002UL
#define LS_NOADJUSTPOS 0x0004UL
#define LS_HORZSCROLL 0x0008UL

/* ---- Control messages ---------------------------------------------------- */

#define LM_QUERYITEMCOUNT 0x0160
#define LM_INSERTITEM 0x0161
#define LM_SETTOPINDEX 0x0162
#define LM_DELETEITEM 0x0163
#define LM_SELECTITEM 0x0164
#define LM_QUERYSELECTION 0x0165
#define LM_SETITEMTEXT 0x0166
#define LM_QUERYITEMTEXTLENGTH 0x0167
#define LM_QUERYITEMTEXT 0x0168 /* mp1 = index | size << 16, mp2 = buffer */
#define LM_QUERYTOPINDEX 0x016D
#define LM_DELETEALL 0x016E
/* Not of the old system: mp2 = a LISTAPPEND.  For each line, what the
 * message area's three sends did: LM_INSERTITEM at LIT_END (or, tagged,
 * LM_INSERTITEMTAGGED with serial + the line's index in the batch),
 * LM_SETTOPINDEX to the new index - 1, LM_DELETEITEM(0) while cap <= the
 * count left (the first test against the new index), a cap below 0 acting
 * as 0.  Returns the last line's result: its index, or LIT_ERROR /
 * LIT_MEMERROR when it was not inserted. */
#define LM_APPENDLINES 0x01E0
typedef struct _LISTAPPEND {
    const PCSZ *lines;
    ULONG count;
    LONG cap;
    BOOL tagged;  /* the lines carry serials from serial on */
    ULONG serial;
    /* NULL: each line ends at its zero byte.  Otherwise line i is the
     * lengths[i] bytes from lines[i] (its strlen, which the sender knows).
     * An initializer list that stops before it leaves it NULL; C++ is told
     * so, or it warns about every such list. */
#ifdef __cplusplus
    const ULONG *lengths = nullptr;
#else
    const ULONG *lengths;
#endif
} LISTAPPEND;
/* Beside the old set: a list box view that can be paused.  While held, the
 * rows on screen stay as they were (drawn from a copy) however many items
 * arrive or leave; the items themselves change as without the hold. */
#define LM_SETHOLD 0x0F40   /* mp1 TRUE: pause the view (mp2 = 1 + an item to put on the
                             * top row, or 0 to stay); FALSE: follow the newest again */
#define LM_QUERYVIEW 0x0F41 /* mp2 = PLISTVIEW, filled; returns TRUE */
/* Every insert numbers its item, from 0 for the list's first insert: lets
 * the owner keep data beside the items (mp1 = index; returns the serial). */
#define LM_QUERYITEMSERIAL 0x0F42
/* LM_INSERTITEM at the end with the serial the caller gives the item (mp1 =
 * the serial, mp2 = the text): so that an owner numbering its items itself
 * needs no lock around the insert.  Returns the index as LM_INSERTITEM. */
#define LM_INSERTITEMTAGGED 0x0F45
/* The owner's say in how items are drawn: the list calls the view proc for
 * each item it is about to show, while it paints (under the window lock: the
 * proc must not send, wait or take a lock that a sender may hold while
 * sending).  mp1 = PFNLISTVIEW, or NULL for none.  Every LM_SETVIEWPROC
 * redraws and, in a held view, copies the rows anew, so the owner sends it
 * again whenever its answers change. */
#define LM_SETVIEWPROC 0x0F43
/* The text of a row of the view as it shows now (the copy, when held):
 * mp1 = row (0 the top) | size << 16, mp2 = buffer; returns the length, or
 * LIT_NONE for a row without an item. */
#define LM_QUERYVIEWROW 0x0F44
/* Every item at once, in one send: a reader on another thread than the
 * senders of new items then has them as they were together.  mp2 =
 * PLISTITEMS, filled; returns the items copied. */
#define LM_QUERYITEMS 0x0F46
typedef struct _LISTITEMS {
    CHAR *text;       /* in: the texts go here one after the other, without zero bytes */
    ULONG size;       /* in: bytes of text */
    ULONG max;        /* in: entries of serials, offsets and lengths */
    ULONG *serials;   /* out: each item's serial */
    ULONG *offsets;   /* out: where its text begins in text */
    USHORT *lengths;  /* out: its bytes */
    ULONG count;      /* out: items copied, from the first on, each whole */
    ULONG total;      /* out: items the list holds */
} LISTITEMS, *PLISTITEMS;
/* LM_SETHOLD(TRUE) with the item of serial mp1 on the top row: as far as
 * the items allow, or (mp2 TRUE) even when rows below it stay empty; FALSE,
 * and nothing changed, when no item has it. */
#define LM_SETHOLDSERIAL 0x0F47
/* A held view whose rows the owner gives (a view over lines the list does
 * not hold): mp2 = PLISTOWNERROWS, copied; NULL ends it (the view stays
 * held on the list's own rows until LM_SETHOLD).  While it lasts, the
 * vertical keys (Up, Down, PgUp, PgDn, Home, End) and WM_VSCROLL go to the
 * owner unhandled, a click selects nothing, and items inserted or deleted
 * leave the screen as it is; LM_SETHOLD, LM_SETHOLDSERIAL and
 * LM_DELETEALL end it. */
#define LM_SETOWNERROWS 0x0F48
/* mp1 TRUE: the vertical keys (without a selection) and the wheel go to
 * the owner unhandled, whether the view follows or is held, for an owner
 * that moves the view over more lines than the list holds; FALSE: the
 * list moves itself again. */
#define LM_SETOWNERMOVES 0x0F49
typedef struct _LISTOWNERROWS {
    ULONG count;          /* rows, from the top; more than the view has are left out */
    const PCSZ *texts;    /* each row's text, lengths[i] bytes */
    const USHORT *lengths;
    const ULONG *serials; /* what the view proc is asked with for each row */
} LISTOWNERROWS, *PLISTOWNERROWS;
#define LISTROW_MAXHILITE 8
typedef struct _LISTROW {
    ULONG serial;          /* in: the item's serial */
    PCSZ text;             /* in: its text, length bytes, not zero-terminated */
    USHORT length;
    BOOL hidden;           /* out: leave the item out of the view */
    CHAR prefix[32];       /* out: drawn before the text, unscrolled; "" for none */
    UCHAR color;           /* out: 0 the list's own; else 1 + a colour 0..15 for the text */
    USHORT hilites;        /* out: ranges of the text drawn highlighted, in order */
    USHORT hiliteStart[LISTROW_MAXHILITE];
    USHORT hiliteLength[LISTROW_MAXHILITE];
    USHORT current;        /* out: 1 + the range drawn as the current one, 0 none */
    UCHAR flags;           /* out: LISTROW_SGR, LISTROW_DIM */
    UCHAR textColor;       /* out: 0 none; else 1 + a colour 0..15 for the text, below the
                              program's own colours (LISTROW_SGR) and color, which win */
} LISTROW, *PLISTROW;
#define LISTROW_SGR 0x01   /* SGR sequences (ESC [ ... m) colour the text and take no cell */
#define LISTROW_DIM 0x02   /* the text dimmed */
typedef VOID (*PFNLISTVIEW)(PLISTROW row);
typedef struct _LISTVIEW {
    BOOL held;     /* paused: the view does not follow new items */
    ULONG added;   /* items inserted since the pause began */
    ULONG dropped; /* rows of the paused screen whose items have since been deleted */
    /* The rows that show a line now, and the serials of the top one and the
     * last; left 0 by an initializer list that stops before them. */
#ifdef __cplusplus
    ULONG rows = 0;
    ULONG firstSerial = 0, lastSerial = 0;
    ULONG height = 0; /* the rows the view has room for */
    BOOL owned = 0;   /* its rows are the owner's (LM_SETOWNERROWS) */
#else
    ULONG rows;
    ULONG firstSerial, lastSerial;
    ULONG height;
    BOOL owned;
#endif
} LISTVIEW, *PLISTVIEW;
#define LIT_END (-1)
#define LIT_SORTASCENDING (-2)
#define LIT_SORTDESCENDING (-3)
#define LIT_NONE (-1)
#define LIT_ERROR (-3)
#define LIT_MEMERROR (-2)

#define BM_CLICK 0x0120
#define BM_QUERYCHECKINDEX 0x0121
#define BM_QUERYHILITE 0x0122
#define BM_SETHILITE 0x0123
#define BM_QUERYCHECK 0x0124
#define BM_SETCHECK 0x0125
#define BM_SETDEFAULT 0x0126

#define EM_QUERYCHANGED 0x0140
#define EM_QUERYSEL 0x0141
#define EM_SETSEL 0x0142
#define EM_SETTEXTLIMIT 0x0143

#define MM_INSERTITEM 0x0180
#define MM_DELETEITEM 0x0181
#define MM_QUERYITEM 0x0182
#define MM_SETITEM 0x0183
#define MM_QUERYITEMCOUNT 0x0184
#define MM_STARTMENUMODE 0x0185
#define MM_ENDMENUMODE 0x0186
#define MM_SELECTITEM 0x0189
#define MM_QUERYSELITEMID 0x018A
#define MM_QUERYITEMTEXT 0x018B
#define MM_QUERYITEMATTR 0x0191
#define MM_SETITEMATTR 0x0192

/* Menu styles: an action bar lies along the frame's top; otherwise a menu is
 * a drop-down list.  MM_STARTMENUMODE: mp1 = fShowSubmenu | fResumeFocus << 16,
 * mp2 = a mnemonic character to choose at once (0: none). */
#define MS_ACTIONBAR 0x00000001UL
#define MS_TITLEBUTTON 0x00000002UL
#define MS_VERTICALFLIP 0x00000004UL

/* Menu item styles and attributes. */
#define MIS_TEXT 0x0001
#define MIS_BITMAP 0x0002
#define MIS_SEPARATOR 0x0004
#define MIS_OWNERDRAW 0x0008
#define MIS_SUBMENU 0x0010
#define MIS_SYSCOMMAND 0x0040
#define MIS_HELP 0x0080
#define MIS_STATIC 0x0100
#define MIS_BREAK 0x0400
#define MIA_NODISMISS 0x0020
#define MIA_FRAMED 0x1000
#define MIA_CHECKED 0x2000
#define MIA_DISABLED 0x4000
#define MIA_HILITED 0x8000
#define MIT_END (-1)

/* Accelerator flags. */
#define AF_CHAR 0x0001
#define AF_VIRTUALKEY 0x0002
#define AF_SCANCODE 0x0004
#define AF_SHIFT 0x0008
#define AF_CONTROL 0x0010
#define AF_ALT 0x0020
#define AF_LONEKEY 0x0040
#define AF_SYSCOMMAND 0x0100
#define AF_HELP 0x0200

/* ---- Positions, queries, system values ------------------------------------ */

#define SWP_SIZE 0x0001
#define SWP_MOVE 0x0002
#define SWP_ZORDER 0x0004
#define SWP_SHOW 0x0008
#define SWP_HIDE 0x0010
#define SWP_NOREDRAW 0x0020
#define SWP_NOADJUST 0x0040
#define SWP_ACTIVATE 0x0080
#define SWP_DEACTIVATE 0x0100
#define SWP_MINIMIZE 0x0400
#define SWP_MAXIMIZE 0x0800
#define SWP_RESTORE 0x1000

typedef struct _SWP {
    USHORT fs;
    SHORT cy;
    SHORT cx;
    SHORT y;
    SHORT x;
    HWND hwndInsertBehind;
    HWND hwnd;
} SWP;
typedef SWP *PSWP;

#define QW_NEXT 0
#define QW_PREV 1
#define QW_TOP 2
#define QW_BOTTOM 3
#define QW_OWNER 4
#define QW_PARENT 5
#define QW_NEXTTOP 6
#define QW_PREVTOP 7
#define QW_FRAMEOWNER 8

/* Window words: 0 and up are the class's own bytes (cbWindowData); the
 * negative indices and those from 0x0008 up are the system's. */
#define QWL_USER 0
#define QWS_ID (-1)
#define QWL_STYLE (-2)
#define QWP_PFNWP (-3)
#define QWL_HMQ (-4)
#define QWS_FLAGS 0x0008
#define QWS_RESULT 0x000A
#define QWS_XRESTORE 0x000C
#define QWS_YRESTORE 0x000E
#define QWS_CXRESTORE 0x0010
#define QWS_CYRESTORE 0x0012
#define QWL_HWNDFOCUSSAVE 0x0018

#define SV_SWAPBUTTON 0
#define SV_CXSCREEN 20
#define SV_CYSCREEN 21
#define SV_CXVSCROLL 22
#define SV_CYHSCROLL 23
#define SV_CXBORDER 26
#define SV_CYBORDER 27
#define SV_CXDLGFRAME 28
#define SV_CYDLGFRAME 29
#define SV_CYTITLEBAR 30
#define SV_CXSIZEBORDER 33
#define SV_CYSIZEBORDER 34
#define SV_CXICON 38
#define SV_CYICON 39
#define SV_CYMENU 43

/* ---- Message boxes -------------------------------------------------------- */

#define MB_OK 0x0000
#define MB_OKCANCEL 0x0001
#define MB_RETRYCANCEL 0x0002
#define MB_ABORTRETRYIGNORE 0x0003
#define MB_YESNO 0x0004
#define MB_YESNOCANCEL 0x0005
#define MB_CANCEL 0x0006
#define MB_ENTER 0x0007
#define MB_ENTERCANCEL 0x0008
#define MB_NOICON 0x0000
#define MB_ICONQUESTION 0x0010
#define MB_ICONEXCLAMATION 0x0020
#define MB_ICONASTERISK 0x0030
#define MB_ICONHAND 0x0040
#define MB_QUERY MB_ICONQUESTION
#define MB_WARNING MB_ICONEXCLAMATION
#define MB_INFORMATION MB_ICONASTERISK
#define MB_CRITICAL MB_ICONHAND
#define MB_ERROR MB_ICONHAND
#define MB_DEFBUTTON1 0x0000
#define MB_DEFBUTTON2 0x0100
#define MB_DEFBUTTON3 0x0200
#define MB_APPLMODAL 0x0000
#define MB_SYSTEMMODAL 0x1000
#define MB_HELP 0x2000
#define MB_MOVEABLE 0x4000

#define MBID_OK 1
#define MBID_CANCEL 2
#define MBID_ABORT 3
#define MBID_RETRY 4
#define MBID_IGNORE 5
#define MBID_YES 6
#define MBID_NO 7
#define MBID_HELP 8
#define MBID_ENTER 9
#define MBID_ERROR 0xFFFF

/* ---- Queue messages and task list ---------------------------------------- */

typedef struct _QMSG {
    HWND hwnd;
    USHORT msg;
    MPARAM mp1;
    MPARAM mp2;
    ULONG time;
    POINTL ptl;
} QMSG;
typedef QMSG *PQMSG;

#define MAXNAMEL 60
typedef struct _SWCNTRL {
    HWND hwnd;
    HWND hwndIcon;
    ULONG hprog;
    PID idProcess;
    USHORT idSession;
    UCHAR uchVisibility;
    UCHAR fbJump;
    CHAR szSwtitle[MAXNAMEL + 1];
    BYTE fReserved;
} SWCNTRL;
typedef SWCNTRL *PSWCNTRL;

/* ---- Operations ------------------------------------------------------------ */

HAB WinInitialize(USHORT fsOptions);
BOOL WinTerminate(HAB hab);
HMQ WinCreateMsgQueue(HAB hab, SHORT cmsg);
BOOL WinDestroyMsgQueue(HMQ hmq);

BOOL WinGetMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, USHORT msgFilterFirst, USHORT msgFilterLast);
BOOL WinPeekMsg(HAB hab, PQMSG pqmsg, HWND hwndFilter, USHORT msgFilterFirst, USHORT msgFilterLast, USHORT fs);
MRESULT WinDispatchMsg(HAB hab, PQMSG pqmsg);
BOOL WinPostMsg(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
BOOL WinPostQueueMsg(HMQ hmq, USHORT msg, MPARAM mp1, MPARAM mp2);
MRESULT WinSendMsg(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
#define PM_REMOVE 0x0001
#define PM_NOREMOVE 0x0000

BOOL WinRegisterClass(HAB hab, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, USHORT cbWindowData);
HWND WinCreateStdWindow(HWND hwndParent, ULONG flStyle, PULONG pflCreateFlags, PCSZ pszClientClass,
                        PCSZ pszTitle, ULONG styleClient, HMODULE hmod, USHORT idResources,
                        PHWND phwndClient);
HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, SHORT x, SHORT y,
                     SHORT cx, SHORT cy, HWND hwndOwner, HWND hwndInsertBehind, USHORT id,
                     PVOID pCtlData, PVOID pPresParams);
BOOL WinDestroyWindow(HWND hwnd);
BOOL WinIsWindow(HAB hab, HWND hwnd);
BOOL WinShowWindow(HWND hwnd, BOOL fShow);
BOOL WinSetWindowPos(HWND hwnd, HWND hwndInsertBehind, SHORT x, SHORT y, SHORT cx, SHORT cy, USHORT fs);
BOOL WinQueryWindowPos(HWND hwnd, PSWP pswp);
BOOL WinQueryWindowRect(HWND hwnd, PRECTL prcl);
HWND WinQueryWindow(HWND hwnd, SHORT cmd, BOOL fLock);
HWND WinWindowFromID(HWND hwndParent, USHORT id);
BOOL WinSetFocus(HWND hwndDesktop, HWND hwndSetFocus);
HWND WinQueryFocus(HWND hwndDesktop, BOOL fLock);
HWND WinQueryActiveWindow(HWND hwndDesktop, BOOL fLock);
BOOL WinSetActiveWindow(HWND hwndDesktop, HWND hwnd);
/* All mouse messages go to hwnd until it is released with NULLHANDLE. */
BOOL WinSetCapture(HWND hwndDesktop, HWND hwnd);
HWND WinQueryCapture(HWND hwndDesktop, BOOL fLock);
BOOL WinSetWindowULong(HWND hwnd, SHORT index, ULONG ul);
ULONG WinQueryWindowULong(HWND hwnd, SHORT index);
BOOL WinSetWindowUShort(HWND hwnd, SHORT index, USHORT us);
USHORT WinQueryWindowUShort(HWND hwnd, SHORT index);
BOOL WinSetWindowPtr(HWND hwnd, SHORT index, PVOID p);
PVOID WinQueryWindowPtr(HWND hwnd, SHORT index);
BOOL WinSetWindowText(HWND hwnd, PCSZ pszText);
SHORT WinQueryWindowText(HWND hwnd, SHORT cchBufferMax, PSZ pszBuffer);
SHORT WinQueryWindowTextLength(HWND hwnd);
BOOL WinEnableWindow(HWND hwnd, BOOL fEnable);
BOOL WinIsWindowVisible(HWND hwnd);
LONG WinQuerySysValue(HWND hwndDesktop, SHORT iSysValue);
SHORT WinLoadString(HAB hab, HMODULE hmod, USHORT id, SHORT cchMax, PSZ pchBuffer);
MRESULT WinDefWindowProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);
BOOL WinInvalidateRect(HWND hwnd, PRECTL prcl, BOOL fIncludeChildren);
BOOL WinUpdateWindow(HWND hwnd);

HPS WinBeginPaint(HWND hwnd, HPS hps, PRECTL prclPaint);
BOOL WinEndPaint(HPS hps);
BOOL GpiErase(HPS hps);

USHORT WinDlgBox(HWND hwndParent, HWND hwndOwner, PFNWP pfnDlgProc, HMODULE hmod, USHORT idDlg,
                 PVOID pCreateParams);
BOOL WinDismissDlg(HWND hwndDlg, USHORT usResult);
MRESULT WinDefDlgProc(HWND hwndDlg, USHORT msg, MPARAM mp1, MPARAM mp2);
BOOL WinSetDlgItemText(HWND hwndDlg, USHORT idItem, PCSZ pszText);
USHORT WinQueryDlgItemText(HWND hwndDlg, USHORT idItem, SHORT cchBufferMax, PSZ pchBuffer);
MRESULT WinSendDlgItemMsg(HWND hwndDlg, USHORT idItem, USHORT msg, MPARAM mp1, MPARAM mp2);

USHORT WinMessageBox(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, USHORT idWindow,
                     USHORT flStyle);

HSWITCH WinQuerySwitchHandle(HWND hwnd, PID pid);
USHORT WinQuerySwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl);
USHORT WinChangeSwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl);

/* Beside the old set: puts cb bytes into the terminal's clipboard at the
 * next paint pass (OSC 52, as base64, so no byte of them reaches the
 * terminal raw).  FALSE when the window system is not running; a terminal
 * that ignores OSC 52 ignores it. */
BOOL WinSetClipbrdText(HAB hab, const VOID *pv, ULONG cb);

/* Beside the old set: the process runs without a window system (a
 * service).  From now on WinInitialize answers NULLHANDLE on every thread,
 * quietly, and nothing takes the terminal.  Before any WinInitialize. */
VOID WinNoDisplay(VOID);

#ifdef __cplusplus
}
#endif

#endif
