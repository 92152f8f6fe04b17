/*
 * The test dialog (template 18) and the test sender.
 *
 * ServerNameDlgProc asks for an optional server name and, on OK, starts a
 * TestThread, which sends the client's six description records and twenty
 * numbered test records to this machine's logger (normally this program)
 * and, with a server name, to that server's logger too.  The records travel
 * like any client's: the pipe server and the formatter show them.
 *
 * The process has one logger client.  Two tests that overlapped would share
 * it: the second open would find the first one's pipes, and the first close
 * would cut the second off.  So each TestThread holds testSem for its whole
 * run and a later test waits for it: tests run one after another, each with
 * its own open and close.  serverName is shared with the dialog, so both
 * touch it only under serverNameLock, which is never held for long.
 */
#include "dialogs/dialogs.h"

#include <string.h>

#include "client/qelmclient.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "resources/resources.h"

#define TEST_RECORDS 20

CHAR serverName[TEST_SERVER_NAME_SIZE];

/* RAM semaphores: 0 when clear. */
static ULONG testSem;        /* owned by the test thread that is sending */
static ULONG serverNameLock; /* guards serverName */

static VOID TestUpperCase(CHAR *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z')
            *s = (CHAR)(*s - 'a' + 'A');
}

VOID TestThread(VOID) {
    CHAR name[TEST_SERVER_NAME_SIZE];

    /* Take the name as it is now: a later OK may change serverName while
     * this test waits its turn. */
    DosSemRequest(&serverNameLock, SEM_INDEFINITE_WAIT);
    TestUpperCase(serverName);
    memcpy(name, serverName, sizeof name);
    DosSemClear(&serverNameLock);

    DosSemRequest(&testSem, SEM_INDEFINITE_WAIT);
    ClientOpen(name[0] != '\0' ? name : NULL);
    for (int n = 1; n <= TEST_RECORDS; n++)
        ClientPrintf("This is test message #%d\n", n);
    ClientClose();
    DosSemClear(&testSem);

    DosExit(EXIT_THREAD, 0);
}

VOID TestWaitIdle(VOID) {
    DosSemRequest(&testSem, SEM_INDEFINITE_WAIT);
    DosSemClear(&testSem);
}

static VOID TestInitDialog(HWND hwnd) {
    WinSendDlgItemMsg(hwnd, DID_SERVERNAME, EM_SETTEXTLIMIT, MPFROMSHORT(TEST_SERVER_NAME_SIZE), MPVOID);
    DosSemRequest(&serverNameLock, SEM_INDEFINITE_WAIT);
    WinSetDlgItemText(hwnd, DID_SERVERNAME, serverName);
    DosSemClear(&serverNameLock);
}

static VOID TestConfirm(HWND hwnd) {
    TID tid;

    DosSemRequest(&serverNameLock, SEM_INDEFINITE_WAIT);
    WinQueryDlgItemText(hwnd, DID_SERVERNAME, TEST_SERVER_NAME_SIZE, serverName);
    DosSemClear(&serverNameLock);
    DosCreateThread(TestThread, &tid, NULL); /* the platform sizes the stack */
    WinDismissDlg(hwnd, TRUE);
}

MRESULT ServerNameDlgProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
    case WM_INITDLG:
        TestInitDialog(hwnd);
        return MRFROMSHORT(FALSE);
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OKBUTTON:
            TestConfirm(hwnd);
            break;
        case DID_CANCELBUTTON:
            WinDismissDlg(hwnd, TRUE);
            break;
        }
        return 0;
    case WM_HELP:
        if (SHORT1FROMMP(mp1) == DID_HELPBUTTON)
            WinMessageBox(HWND_DESKTOP, hwnd, "Enter name of server for Qelm Logger\n", "HELP", 0,
                          MB_OK | MB_INFORMATION);
        return 0;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
