/*
 * The resource tables of resources.h.  Every text is code page 437; "~"
 * marks the mnemonic and "\t" separates a menu item's text from its shortcut.
 * The icon pictures live in icon16.xpm and iconmono.xpm beside this file.
 */
#include "resources/resources.h"

#include "platform/winsys.h"

#include "resources/icon16.xpm"
#include "resources/iconmono.xpm"

/* ---- Menu 1 ------------------------------------------------------------- */

static const MENUITEMDEF optionsItems[] = {
    {MIS_TEXT, 0, IDM_CLEAR, "~Clear Message Area\t^C", NULL},
    {MIS_TEXT, 0, IDM_LOGOPTIONS, "~Log Messages to File...\t^L", NULL},
    {MIS_TEXT, 0, IDM_USERS, "Connected ~Users\t^U", NULL},
    {MIS_TEXT, 0, IDM_TEST, "~Test...\t^T", NULL},
    {MIS_TEXT, 0, IDM_ABOUT, "~About...\t^A", NULL},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, NULL, NULL},
    {MIS_TEXT, 0, IDM_EXIT, "E~xit \tF3", NULL},
};
// The count is written by hand and includes the separator: six commands and one separator make 7.
// Nothing ties it to the array, so adding or removing a row means changing it too; a count too
// large would let a reader run past the end.
static const MENUTEMPLATE optionsMenu = {7, optionsItems};

/* The View menu's keys are plain characters that the main window takes
 * from the message area (View commands, app/view.cpp); End is the list's. */
static const MENUITEMDEF viewItems[] = {
    {MIS_TEXT, 0, IDM_VIEW_PAUSE, "~Pause / Resume\tp", NULL},
    {MIS_TEXT, 0, IDM_VIEW_FOLLOW, "~Follow Newest\tEnd", NULL},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, NULL, NULL},
    {MIS_TEXT, 0, IDM_VIEW_SEARCH, "Sea~rch...\t/", NULL},
    {MIS_TEXT, 0, IDM_VIEW_SEARCHOLDEST, "Search from ~Oldest...\t?", NULL},
    {MIS_TEXT, 0, IDM_VIEW_NEXTOLDER, "~Next Older Match\tn", NULL},
    {MIS_TEXT, 0, IDM_VIEW_NEXTNEWER, "Next Ne~wer Match\tN", NULL},
    {MIS_TEXT, 0, IDM_VIEW_OLDERERROR, "Older ~Error\tE", NULL},
    {MIS_TEXT, 0, IDM_VIEW_OLDERWARNING, "Older Warnin~g\tW", NULL},
    {MIS_TEXT, 0, IDM_VIEW_GOTIME, "~Jump to Time...\tg", NULL},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, NULL, NULL},
    {MIS_TEXT, 0, IDM_VIEW_FILTER, "F~ilter...\tf", NULL},
    {MIS_TEXT, 0, IDM_VIEW_SHOWALL, "Show ~All\ta", NULL},
    /* No separator here: with Sender's Time the menu would be one row too
     * tall to open upwards from a window of the usual 30-row terminal. */
    {MIS_TEXT, 0, IDM_VIEW_TIMESTAMPS, "~Timestamps\tt", NULL},
    {MIS_TEXT, 0, IDM_VIEW_SENTTIME, "Sen~der's Time\tT", NULL},
    {MIS_TEXT, 0, IDM_VIEW_COLOUR, "~Colour by Client\tk", NULL},
    {MIS_TEXT, 0, IDM_VIEW_PROGCOLOURS, "Progra~m Colours\te", NULL},
    {MIS_TEXT, 0, IDM_VIEW_LEVELCOLOURS, "~Level Colours", NULL},
    {MIS_SEPARATOR, MIA_DISABLED, 0xFFFF, NULL, NULL},
    {MIS_TEXT, 0, IDM_VIEW_SAVE, "Sa~ve View As...\tw", NULL},
    {MIS_TEXT, 0, IDM_VIEW_COPY, "Cop~y Line\tc", NULL},
    {MIS_TEXT, 0, IDM_VIEW_STATUSLINE, "~Status Line\ts", NULL},
};
static const MENUTEMPLATE viewMenu = {sizeof viewItems / sizeof viewItems[0], viewItems};

// Items with MIS_SUBMENU carry the address of their drop-down's template, so those templates must
// be defined above this array. Help has no drop-down: its last field is NULL and it is marked
// MIS_HELP instead.
static const MENUITEMDEF actionBarItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_OPTIONS, "~Options", &optionsMenu},
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_VIEW, "~View", &viewMenu},
    {MIS_HELP, 0, IDM_HELP, "~Help", NULL},
};
static const MENUTEMPLATE mainMenu = {3, actionBarItems};

/* ---- Accelerator table 1 ------------------------------------------------
 * Ctrl+T has no entry: the Test dialog is reached through the menu only. */

static const ACCEL mainAccels[] = {
    {AF_CHAR | AF_CONTROL, 0x61, IDM_ABOUT},      /* Ctrl+a */
    {AF_CHAR | AF_CONTROL, 0x6C, IDM_LOGOPTIONS}, /* Ctrl+l */
    {AF_CHAR | AF_CONTROL, 0x63, IDM_CLEAR},      /* Ctrl+c */
    {AF_CHAR | AF_CONTROL, 0x75, IDM_USERS},      /* Ctrl+u */
    {AF_VIRTUALKEY, VK_F3, IDM_EXIT},
};
// Five entries, with 437 as the code page in which the character codes are read. The letters are
// lower-case codes, 0x61 being a, while F3 is matched as a virtual key without Ctrl. The text
// after the tab in a menu item is a label only, so a changed key has to be changed both there and
// here.
static const ACCELTABLE mainAccelTable = {5, 437, mainAccels};

/* ---- Icon 1 ------------------------------------------------------------- */

static const POINTERDEF mainIcon = {qelm_icon16_xpm, qelm_iconmono_xpm};

/* ---- String table 1: sixteen strings; only the title is read ------------ */

static const STRINGDEF strings[] = {
    {0, ""},  {1, "Qelm Logger"}, {2, ""},  {3, ""},  {4, ""},  {5, ""},
    {6, ""},  {7, ""},  {8, ""},  {9, ""},  {10, ""}, {11, ""},
    {12, ""}, {13, ""}, {14, ""}, {15, ""},
};
// Sixteen rows with ids 0 to 15 in order, so each row's id equals its index. The title is id 1,
// the second row.
static const STRINGTABLE stringTable = {16, strings};

/* ---- Dialog templates ----------------------------------------------------
 * The first item is the dialog's frame; its flCtlData holds the frame
 * creation flags (0: no title bar, no system menu). */

#define DLG_FRAME_STYLE (WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER | FS_NOBYTEALIGN)
// Control styles take the low 16 bits and window styles the high ones, so they combine without
// clashing: this one comes to 0x80010101.
#define CENTERED_TEXT (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_CENTER)
// ES_AUTOSCROLL lets the text scroll sideways, so a name may be longer than the field is wide.
#define ENTRY_STYLE (WS_VISIBLE | WS_TABSTOP | ES_MARGIN | ES_AUTOSCROLL)
// An auto check box toggles itself when clicked, without its owner setting the state. The low four
// bits (BS_PRIMARYSTYLES) hold a number, not flags, so two button kinds must not be combined:
// BS_AUTOCHECKBOX | BS_CHECKBOX is 2 | 1 = 3, which is BS_RADIOBUTTON.
#define CHECK_STYLE (WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX)
// BS_PUSHBUTTON is 0 and adds no bits; BS_DEFAULT and BS_HELP lie above the kind number and can be
// added per button.
#define PUSH_STYLE (WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON)

// The four numbers after the style are x, y, width and height in dialog units, with y counted from
// the bottom. Here OK covers y 2 to 14, the version 17 to 25 and the name 25 to 39, inside a frame
// 45 high. Both texts share DID_STATICTEXT, so that id does not single one out.
static const DLGITEMDEF aboutItems[] = {
    {WC_FRAME, IDD_ABOUT, "", DLG_FRAME_STYLE, 10, 23, 190, 45, 0},
    {WC_STATIC, DID_STATICTEXT, "Qelm Logging Utility", CENTERED_TEXT, 17, 25, 156, 14, 0},
    {WC_STATIC, DID_STATICTEXT, "Version 1.00", CENTERED_TEXT, 55, 17, 82, 8, 0},
    {WC_BUTTON, DID_OKBUTTON, "OK", PUSH_STYLE | BS_DEFAULT, 5, 2, 38, 12, 0},
};
// The count includes the frame item, so three controls give 4.
static const DLGTEMPLATE aboutTemplate = {4, aboutItems};

/* All three push buttons of this one carry BS_DEFAULT, Cancel and Help too. */
static const DLGITEMDEF logOptionsItems[] = {
    {WC_FRAME, IDD_LOGOPTIONS, NULL, DLG_FRAME_STYLE, 10, 17, 209, 91, 0},
    {WC_STATIC, DID_STATICTEXT, "Log File: ", CENTERED_TEXT, 6, 74, 50, 10, 0},
    {WC_ENTRYFIELD, DID_LOGFILENAME, "qelm.log", ENTRY_STYLE, 63, 76, 100, 8, 0},
    {WC_BUTTON, DID_TRUNCATELOG, "Truncate Log File before proceeding", CHECK_STYLE, 10, 58, 171, 10, 0},
    {WC_BUTTON, DID_IDLOGGING, "ID Logging On/Off", CHECK_STYLE, 10, 41, 95, 9, 0},
    {WC_BUTTON, DID_LOGTOFILE, "Log File On/Off", CHECK_STYLE, 10, 24, 91, 9, 0},
    {WC_BUTTON, DID_SCREENSCROLL, "Screen Scroll On/Off", CHECK_STYLE, 106, 24, 103, 9, 0},
    {WC_BUTTON, DID_OKBUTTON, "Ok", PUSH_STYLE | BS_DEFAULT, 7, 4, 38, 12, 0},
    {WC_BUTTON, DID_CANCELBUTTON, "Cancel", PUSH_STYLE | BS_DEFAULT, 51, 4, 38, 12, 0},
    {WC_BUTTON, DID_HELPBUTTON, "Help", PUSH_STYLE | BS_HELP | BS_DEFAULT, 97, 4, 38, 12, 0},
};
// The frame, one text, one entry field, four check boxes and three push buttons make 10. The
// Screen Scroll box ends at 106 + 103 = 209, exactly the frame's width, so a longer label needs a
// wider frame.
static const DLGTEMPLATE logOptionsTemplate = {10, logOptionsItems};

// Only OK is the default button here. The label spells out its style because CENTERED_TEXT would
// centre it; without DT_CENTER it is left-aligned.
static const DLGITEMDEF serverNameItems[] = {
    {WC_FRAME, IDD_SERVERNAME, NULL, DLG_FRAME_STYLE, 63, 67, 148, 55, 0},
    {WC_STATIC, DID_STATICTEXT, "Server Name:", WS_VISIBLE | WS_GROUP | SS_TEXT, 8, 40, 60, 8, 0},
    {WC_ENTRYFIELD, DID_SERVERNAME, "", ENTRY_STYLE, 79, 40, 59, 8, 0},
    {WC_BUTTON, DID_OKBUTTON, "OK", PUSH_STYLE | BS_DEFAULT, 11, 13, 38, 13, 0},
    {WC_BUTTON, DID_CANCELBUTTON, "Cancel", PUSH_STYLE, 54, 13, 38, 13, 0},
    {WC_BUTTON, DID_HELPBUTTON, "Help", PUSH_STYLE | BS_HELP, 101, 13, 38, 13, 0},
};
static const DLGTEMPLATE serverNameTemplate = {6, serverNameItems};

/* A cell is 4 x 8 dialog units: the list shows seven senders. */
static const DLGITEMDEF filterItems[] = {
    {WC_FRAME, IDD_FILTER, NULL, DLG_FRAME_STYLE, 20, 20, 264, 152, 0},
    {WC_STATIC, DID_STATICTEXT, "Clients (Space shows or hides the selected one):", WS_VISIBLE | WS_GROUP | SS_TEXT,
     4, 144, 256, 8, 0},
    {WC_LISTBOX, DID_FILTER_LIST, "", WS_VISIBLE | WS_TABSTOP, 4, 56, 256, 72, 0},
    {WC_BUTTON, DID_FILTER_ONLY, "Only This One", PUSH_STYLE, 4, 40, 64, 12, 0},
    {WC_STATIC, DID_STATICTEXT, "Show only lines containing:", WS_VISIBLE | WS_GROUP | SS_TEXT, 4, 24, 112, 8, 0},
    {WC_ENTRYFIELD, DID_FILTER_TEXT, "", ENTRY_STYLE, 120, 24, 140, 8, 0},
    {WC_BUTTON, DID_OKBUTTON, "OK", PUSH_STYLE | BS_DEFAULT, 4, 4, 38, 12, 0},
    {WC_BUTTON, DID_CANCELBUTTON, "Cancel", PUSH_STYLE, 50, 4, 38, 12, 0},
    /* Last, so the Tab order of the controls above stays as it was. */
    {WC_STATIC, DID_STATICTEXT, "Lowest level shown:", WS_VISIBLE | WS_GROUP | SS_TEXT, 100, 42, 80, 8, 0},
    {WC_ENTRYFIELD, DID_FILTER_LEVEL, "", ENTRY_STYLE, 184, 42, 76, 8, 0},
    {WC_BUTTON, DID_FILTER_USER, "All of This User", PUSH_STYLE, 100, 4, 80, 12, 0},
    /* Under the title: the history's scan and the count, set by the dialog. */
    {WC_STATIC, DID_FILTER_HISTORY, "", WS_VISIBLE | SS_TEXT, 4, 136, 256, 8, 0},
    {WC_STATIC, DID_FILTER_HIDDEN, "", WS_VISIBLE | SS_TEXT, 4, 128, 256, 8, 0},
};
static const DLGTEMPLATE filterTemplate = {sizeof filterItems / sizeof filterItems[0], filterItems};

static const DLGITEMDEF saveViewItems[] = {
    {WC_FRAME, IDD_SAVEVIEW, NULL, DLG_FRAME_STYLE, 40, 60, 180, 52, 0},
    {WC_STATIC, DID_STATICTEXT, "Save the view as:", WS_VISIBLE | WS_GROUP | SS_TEXT, 4, 38, 72, 8, 0},
    {WC_ENTRYFIELD, DID_SAVEVIEW_NAME, "", ENTRY_STYLE, 80, 38, 96, 8, 0},
    {WC_BUTTON, DID_OKBUTTON, "OK", PUSH_STYLE | BS_DEFAULT, 4, 4, 38, 12, 0},
    {WC_BUTTON, DID_CANCELBUTTON, "Cancel", PUSH_STYLE, 50, 4, 38, 12, 0},
    /* Last, so the Tab order of the controls above stays as it was. */
    {WC_BUTTON, DID_SAVEVIEW_FROMTOP, "From the screen's top line", CHECK_STYLE, 4, 22, 120, 9, 0},
};
static const DLGTEMPLATE saveViewTemplate = {sizeof saveViewItems / sizeof saveViewItems[0], saveViewItems};

/* ---- The table ---------------------------------------------------------- */

static const RESOURCEDEF resources[] = {
    {RT_MENU, ID_RESOURCE, &mainMenu},
    {RT_ACCELTABLE, ID_RESOURCE, &mainAccelTable},
    {RT_POINTER, ID_RESOURCE, &mainIcon},
    {RT_STRING, ID_RESOURCE, &stringTable},
    {RT_DIALOG, IDD_ABOUT, &aboutTemplate},
    {RT_DIALOG, IDD_LOGOPTIONS, &logOptionsTemplate},
    {RT_DIALOG, IDD_SERVERNAME, &serverNameTemplate},
    {RT_DIALOG, IDD_FILTER, &filterTemplate},
    {RT_DIALOG, IDD_SAVEVIEW, &saveViewTemplate},
};

// An entry is told apart by type and id together: the menu, accelerator table, icon and string
// table all use ID_RESOURCE, while each dialog has its own id. A new resource needs a row above
// and a higher count here.
const RESOURCETABLE ProgramResources = {9, resources};

// Call this before anything loads a menu, string or dialog by id from module NULLHANDLE. The
// result of the registration is passed back unchanged, so the caller has to check it.
BOOL RegisterProgramResources(VOID) {
    // The table and all it points to have static storage, so the address stays valid for as long
    // as the program runs.
    return WinSetModuleResources(NULLHANDLE, &ProgramResources);
}
