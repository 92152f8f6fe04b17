/*
 * The message area: the list window that shows the most recent lines.  The
 * list keeps its own copy of each item, so a caller's buffer is free again
 * as soon as a send returns.  Every send runs on the main thread, which owns
 * the window: the main thread's own (the report, Clear) at once, the
 * reader's by crossing to it and waiting.  Nothing here holds a lock while
 * sending.
 */
#include "output/output.h"
#include "platform/winsys.h"

VOID AppendLine(HWND hwndList, PCSZ line)
{
    SHORT index = (SHORT)SHORT1FROMMR(
        WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line)));
    WinSendMsg(hwndList, LM_SETTOPINDEX, MPFROMSLONG((LONG)index - 1), MPFROMSHORT(1));

    /* The first test is against the new item's index, later ones against the
     * count left: a 301st item takes two deletions, so a full area
     * alternates between 299 and 300 items. */
    SHORT n = index;
    while (MAX_LINES <= n)
        n = (SHORT)SHORT1FROMMR(WinSendMsg(hwndList, LM_DELETEITEM, MPFROMSHORT(0), MPFROMSHORT(0)));
}

VOID ClearMessageArea(HWND hwndList)
{
    WinSendMsg(hwndList, LM_DELETEALL, MPFROMSHORT(0), MPFROMSHORT(0));
    WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("Begin..."));
}
