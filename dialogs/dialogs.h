/*
 * The dialogs of the Options menu: the log options dialog (template 9) and
 * the test dialog (template 18) with the test sender thread it starts.
 *
 * Both dialog procedures run on the main thread under WinDlgBox, which the
 * main window procedure calls; the test thread runs beside it and uses the
 * logger client.  The output settings they change belong to output/.
 */
#ifndef QELM_DIALOGS_DIALOGS_H
#define QELM_DIALOGS_DIALOGS_H

#include "platform/os2types.h"

/* ---- logoptions.cpp ------------------------------------------------------ */

/* Dialog procedure of template 9: log file name, screen and file output,
 * identity lines, truncation.  Ok applies the settings and reopens the log
 * file when its name changed or file output was switched on. */
MRESULT LogOptionsDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

/* ---- testdlg.cpp --------------------------------------------------------- */

#define TEST_SERVER_NAME_SIZE 233

/* The server name the test dialog shows and keeps between uses; empty at
 * start.  The dialog writes it on OK, and the test thread upper-cases it in
 * place; both do so under serverNameLock (testdlg.cpp). */
extern CHAR serverName[TEST_SERVER_NAME_SIZE];

/* Dialog procedure of template 18: asks for a server name, and on OK starts
 * a TestThread. */
MRESULT ServerNameDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2);

/* Sends six description records and twenty numbered test records through
 * the logger client to this machine's logger and, when serverName is not
 * empty, to that server's logger; then ends itself.  Tests never overlap:
 * each one waits until the one before it has closed the client. */
VOID TestThread(VOID);

/* Blocks until the test that holds the client, if any, has closed it.
 * Tests still waiting for their turn are not waited for: call it once the
 * records of every test started have arrived. */
VOID TestWaitIdle(VOID);

#endif
