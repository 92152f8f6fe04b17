/*
 * The message area: the list window that shows the most recent lines.  The
 * list keeps its own copy of each item, so a caller's buffer is free again
 * as soon as a send returns.  Sends from the reader thread cross to the main
 * thread, which owns the window.
 *
 * Beside each item the view keeps its line's entry (linemeta.cpp), found by
 * the item's serial.  areaLock makes the entry and the insert one step, so
 * that the serial counted here is the one the list gives the item even when
 * the main thread (the Connected Users report) and the reader append at
 * once.  The list box is thread-agile: a send under areaLock never waits
 * for another thread, and nothing that holds a window's lock takes areaLock.
 * The lock is a spin lock: the reader takes it for every line and almost
 * never finds it taken (only while the main thread appends a report line),
 * so it costs a line one exchange instead of a mutex's two calls.
 */
#include <atomic>
#include <thread>

#include "output/output.h"
#include "platform/winsys.h"

static std::atomic_flag areaLock = ATOMIC_FLAG_INIT; /* one append or clear at a time; guards areaSerial */
static ULONG areaSerial;                             /* the serial the list gives the next item */

namespace {
struct AreaGuard {
    AreaGuard() {
        while (areaLock.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    ~AreaGuard() { areaLock.clear(std::memory_order_release); }
};
} // namespace

VOID AppendLine(HWND hwndList, PCSZ line)
{
    AreaGuard guard;
    LineMetaStore(areaSerial);
    SHORT index = (SHORT)SHORT1FROMMR(
        WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line)));
    if (index >= 0)
        areaSerial++;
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
    AreaGuard guard;
    WinSendMsg(hwndList, LM_DELETEALL, MPFROMSHORT(0), MPFROMSHORT(0));
    WinSendMsg(hwndList, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP("Begin..."));
    /* Take the list's count here: a new list starts again from 0. */
    areaSerial = LONGFROMMR(WinSendMsg(hwndList, LM_QUERYITEMSERIAL, MPFROMSHORT(0), MPVOID)) + 1;
    LineMetaStore(areaSerial - 1);
}
