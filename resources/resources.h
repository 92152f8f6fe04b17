/*
 * The program's resources: the main window's menu, accelerator table and
 * icon (id 1), the string table (id 1) and the dialog templates of the About
 * box (5), the log options dialog (9) and the test dialog (18).
 *
 * They are plain data tables in the window layer's resource format; start-up
 * hands them to the window layer with RegisterProgramResources before
 * WinInitialize, and the frame and WinDlgBox then find them by id under the
 * module handle NULLHANDLE.  The ids below are the ones the window procedure
 * and the dialog procedures compare against.
 */
#ifndef QELM_RESOURCES_RESOURCES_H
#define QELM_RESOURCES_RESOURCES_H

#include "platform/os2types.h"
#include "platform/resource.h"

/* ---- Resource ids ------------------------------------------------------ */

#define ID_RESOURCE 1        /* menu, accelerator table, icon, string table */
#define IDS_TITLE 1          /* the window title "Qelm Logger" */
#define IDD_ABOUT 5          /* About box template */
#define IDD_LOGOPTIONS 9     /* log options dialog template */
#define IDD_SERVERNAME 18    /* test dialog template */
#define IDD_FILTER 30        /* View > Filter... */
#define IDD_SAVEVIEW 34      /* View > Save View As... */

/* ---- Command ids (menu items, accelerators, buttons) ------------------- */

#define IDM_HELP 2           /* the menu's help item; arrives as WM_HELP */
#define IDM_OPTIONS 4        /* the Options submenu */
#define IDM_ABOUT 5
#define IDM_CLEAR 8
#define IDM_LOGOPTIONS 9
#define IDM_EXIT 15
#define IDM_USERS 17
#define IDM_TEST 20

/* The View menu, beside the old set: ids well away from the old commands. */
#define IDM_VIEW 100            /* the View submenu */
#define IDM_VIEW_PAUSE 101      /* pause the message area, or follow again */
#define IDM_VIEW_FOLLOW 102     /* follow the newest line */
#define IDM_VIEW_STATUSLINE 103 /* show or hide the status line */
#define IDM_VIEW_SEARCH 104     /* search from the newest line */
#define IDM_VIEW_SEARCHOLDEST 105 /* search from the oldest line */
#define IDM_VIEW_NEXTOLDER 106  /* the next older match */
#define IDM_VIEW_NEXTNEWER 107  /* the next newer match */
#define IDM_VIEW_FILTER 108     /* the Filter dialog */
#define IDM_VIEW_SHOWALL 109    /* every filter off */
#define IDM_VIEW_TIMESTAMPS 110 /* the time column: off, clock, since the previous */
#define IDM_VIEW_COLOUR 111     /* each sender's lines in its own colour */
#define IDM_VIEW_SAVE 112       /* the Save View As dialog */
#define IDM_VIEW_COPY 113       /* a line or record to the terminal's clipboard */
#define IDM_VIEW_PROGCOLOURS 114 /* the colours programs send (SGR), or their bytes as glyphs */
#define IDM_VIEW_LEVELCOLOURS 115 /* errors red, warnings yellow, debug dimmed */
#define IDM_VIEW_OLDERERROR 116 /* pause on the next older error */
#define IDM_VIEW_OLDERWARNING 117 /* pause on the next older warning */
#define IDM_VIEW_GOTIME 118     /* the paused view at a time of the history */
#define IDM_VIEW_SENTTIME 119   /* the clock column: arrival, or the time each record carried */

/* ---- Dialog item ids --------------------------------------------------- */

#define DID_HELPBUTTON 2     /* Help push button (BS_HELP: sends WM_HELP 2) */
#define DID_OKBUTTON 6       /* OK / Ok push button */
#define DID_CANCELBUTTON 10  /* Cancel push button */
#define DID_LOGFILENAME 11   /* log options: file name entry */
#define DID_LOGTOFILE 12     /* log options: "Log File On/Off" */
#define DID_SCREENSCROLL 13  /* log options: "Screen Scroll On/Off" */
#define DID_TRUNCATELOG 14   /* log options: "Truncate Log File before proceeding" */
#define DID_IDLOGGING 16     /* log options: "ID Logging On/Off" */
#define DID_SERVERNAME 19    /* test dialog: server name entry */
#define DID_FILTER_LIST 31   /* filter: the senders */
#define DID_FILTER_ONLY 32   /* filter: "Only This One" */
#define DID_FILTER_TEXT 33   /* filter: "Show only lines containing" */
#define DID_SAVEVIEW_NAME 35 /* save view: the file name */
#define DID_FILTER_LEVEL 36  /* filter: "Lowest level shown" */
#define DID_SAVEVIEW_FROMTOP 37 /* save view: "From the screen's top line" */
#define DID_FILTER_USER 38   /* filter: "All of This User" */
#define DID_FILTER_HISTORY 39 /* filter: how far the history's senders are found */
#define DID_FILTER_HIDDEN 40 /* filter: what the filter hides now */
#define DID_STATICTEXT 0xFFFF

/* ---- resources.cpp ----------------------------------------------------- */

/* The whole table: 9 resources. */
extern const RESOURCETABLE ProgramResources;

/* Binds ProgramResources to module handle NULLHANDLE; call before
 * WinInitialize.  Returns the window layer's result. */
BOOL RegisterProgramResources(VOID);

#endif
