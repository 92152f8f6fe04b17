/*
 * Resources: menus, accelerator tables, icons, dialog templates and string
 * tables, given as data.
 *
 * On the old system the linker bound a program's resources into its file and
 * the window system found them by module handle and id.  Here the program
 * hands its table to the window layer once, with WinSetModuleResources, before
 * WinInitialize; module handle NULLHANDLE then names it, as before.
 */
#ifndef QELM_PLATFORM_RESOURCE_H
#define QELM_PLATFORM_RESOURCE_H

#include "platform/os2types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RT_POINTER 1
#define RT_BITMAP 2
#define RT_MENU 3
#define RT_DIALOG 4
#define RT_STRING 5
#define RT_ACCELTABLE 8

typedef struct _MENUTEMPLATE MENUTEMPLATE;

/* One item of a menu; a submenu item points at its own item list. */
typedef struct _MENUITEMDEF {
    USHORT afStyle;     /* MIS_* */
    USHORT afAttribute; /* MIA_* */
    USHORT id;
    PCSZ pszText;       /* "~" marks the mnemonic, "\t" starts the shortcut text */
    const MENUTEMPLATE *pSubmenu;
} MENUITEMDEF;

struct _MENUTEMPLATE {
    USHORT cItems;
    const MENUITEMDEF *aItems;
};

typedef struct _ACCEL {
    USHORT fs;  /* AF_* */
    USHORT key; /* a character for AF_CHAR, a VK_* for AF_VIRTUALKEY */
    USHORT cmd;
} ACCEL;

typedef struct _ACCELTABLE {
    USHORT cAccel;
    USHORT codepage;
    const ACCEL *aaccel;
} ACCELTABLE;

/* One control of a dialog template; the first item is the dialog's frame.
 * Positions and sizes are dialog units from the lower left corner, the frame's
 * relative to the desktop and each control's relative to the frame. */
typedef struct _DLGITEMDEF {
    PCSZ pszClass;   /* WC_* or a registered class name */
    USHORT id;
    PCSZ pszText;    /* NULL: none */
    ULONG flStyle;
    SHORT x, y, cx, cy;
    ULONG flCtlData; /* for the frame: its FCF_* creation flags */
} DLGITEMDEF;

typedef struct _DLGTEMPLATE {
    USHORT cItems;   /* the frame and its controls */
    const DLGITEMDEF *aItems;
} DLGTEMPLATE;

typedef struct _STRINGDEF {
    USHORT id;
    PCSZ pszText;
} STRINGDEF;

typedef struct _STRINGTABLE {
    USHORT cStrings;
    const STRINGDEF *aStrings;
} STRINGTABLE;

/* An icon: pictures in XPM form (lines of text: header, colours, pixels). */
typedef struct _POINTERDEF {
    const char *const *ppszColour; /* 16-colour picture */
    const char *const *ppszMono;   /* monochrome picture */
} POINTERDEF;

typedef struct _RESOURCEDEF {
    USHORT type; /* RT_* */
    USHORT id;   /* for RT_STRING, the string table's id */
    const VOID *pData;
} RESOURCEDEF;

typedef struct _RESOURCETABLE {
    USHORT cResources;
    const RESOURCEDEF *aResources;
} RESOURCETABLE;

/* Binds a program's resources to a module handle (NULLHANDLE: the program). */
BOOL WinSetModuleResources(HMODULE hmod, const RESOURCETABLE *prt);
/* Finds one resource; NULL when the module has none of that type and id. */
const VOID *WinQueryResource(HMODULE hmod, USHORT type, USHORT id);

#ifdef __cplusplus
}
#endif

#endif
