/*
 * The message area: the list window that shows the most recent lines.  The
 * list keeps its own copy of each item, so a caller's buffer is free again
 * as soon as a send returns.  The list box is a thread-agile class: a send
 * from the reader's thread runs there, under the window lock, and never
 * waits for the main thread, which owns the window.
 *
 * Beside each item the view keeps its line's entry (linemeta.cpp), found by
 * the item's serial.  This file numbers the lines itself: it takes the next
 * number, writes the line's entry under it, and inserts the line with that
 * number (LM_INSERTITEMTAGGED, an LM_INSERTITEM at the end that carries the
 * serial; LM_APPENDLINES tagged for a record's lines), so the entry is there
 * before its item.
 *
 * Threads append at once (the reader, the Connected Users report, the
 * listener's and the forwarders' lines), so the number, the entry and the
 * insert go together under AreaLock: the list's items then carry the
 * latest numbers in order, and no entry's place in the ring is taken by a
 * later line while its item is shown.  Without it a thread held between
 * its number and its insert (kept off the processor, or waiting for the
 * window lock) would let the others number a ring's worth of lines past
 * it: its line would come in with its entry written over, or with another
 * line's words torn into it.  As the insert runs on the caller's thread,
 * the lock is never held across a wait for another thread; it is taken
 * before the window lock, and nothing that runs under the window lock (the
 * view proc) takes it.
 */
#include <mutex>

#include "output/output.h"
#include "platform/winsys.h"

static std::mutex AreaLock; /* held from a line's number to its insert */
static ULONG areaSerial;    /* the number of the next line; under AreaLock */

/* Inserts the line at the end under the next number; the new index. */
static SHORT AreaInsert(HWND hwndList, PCSZ line)
{
    std::lock_guard<std::mutex> guard(AreaLock);
    ULONG serial = areaSerial++;
    LineMetaStore(serial, LINE_PART_NONE);
    return (SHORT)SHORT1FROMMR(WinSendMsg(hwndList, LM_INSERTITEMTAGGED, MPFROMLONG(serial), MPFROMP(line)));
}

VOID AppendLine(HWND hwndList, PCSZ line)
{
    if (hwndList == NULLHANDLE && OutputWindows.sayLine != NULL) {
        OutputWindows.sayLine(SAY_GUESS, line); /* a service: no area to show it */
        return;
    }
    SHORT index = AreaInsert(hwndList, line);
    WinSendMsg(hwndList, LM_SETTOPINDEX, MPFROMSLONG((LONG)index - 1), MPFROMSHORT(1));

    /* The first test is against the new item's index, later ones against the
     * count left: a 301st item takes two deletions, so a full area
     * alternates between 299 and 300 items. */
    SHORT n = index;
    while (MAX_LINES <= n)
        n = (SHORT)SHORT1FROMMR(WinSendMsg(hwndList, LM_DELETEITEM, MPFROMSHORT(0), MPFROMSHORT(0)));
}

VOID AppendLines(HWND hwndList, const PCSZ *lines, const USHORT *parts, const ULONG *lengths, ULONG count)
{
    /* One block of numbers for the lines, each entry stored before the send
     * that inserts its line. */
    std::lock_guard<std::mutex> guard(AreaLock);
    ULONG serial = areaSerial;
    areaSerial += count;
    for (ULONG i = 0; i < count; i++)
        LineMetaStore(serial + i, parts != NULL ? parts[i] : LINE_PART_NONE);
    LISTAPPEND append = {lines, count, MAX_LINES, TRUE, serial, lengths};
    WinSendMsg(hwndList, LM_APPENDLINES, MPFROMSHORT(0), MPFROMP(&append));
}

VOID SayLine(USHORT level, PCSZ line)
{
    if (OutputWindows.sayLine != NULL)
        OutputWindows.sayLine(level, line);
    else
        AppendLine(OutputWindows.hwndList, line);
}

VOID ClearMessageArea(HWND hwndList)
{
    WinSendMsg(hwndList, LM_DELETEALL, MPFROMSHORT(0), MPFROMSHORT(0));
    AreaInsert(hwndList, "Begin...");
}
