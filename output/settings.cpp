/*
 * The output settings and the routing rule.  Every line the logger produces
 * (a record's lines, its identity line, the connected-users report) passes
 * through EmitLine to the message area (msgarea.cpp) and the log file
 * (logfile.cpp), as the flags say at that moment.
 */
#include "history/history.h"
#include "output/output.h"
#include "platform/winsys.h"

#include <string.h>

OutputSettingsRecord OutputSettings = {
    0,          /* logFileHandle */
    {1},        /* screenScroll */
    {0},        /* idLogging */
    {1},        /* truncateLog */
    {0},        /* logToFile */
    "QELM.LOG", /* logFileName */
};

OutputWindowsRecord OutputWindows = {NULLHANDLE, NULLHANDLE, NULL, NULL};

VOID EmitLine(PCSZ line)
{
    EmitLines(&line, NULL, NULL, 1);
}

/* Calls sink(first, n) for each run of lines in a row that flag lets
 * through; the flag is read anew for every line. */
template <class Sink> static VOID EmitRuns(const std::atomic<USHORT> &flag, ULONG count, Sink sink)
{
    ULONG first = 0;
    for (ULONG i = 0; i <= count; i++) {
        if (i < count && flag.load(std::memory_order_relaxed))
            continue;
        if (i > first)
            sink(first, i - first);
        first = i + 1;
    }
}

VOID EmitLines(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count)
{
    /* The logger's own lines (no record is being formatted) are kept in
     * the history as they are; a record's go there whole, from the
     * formatter. */
    if (CurrentLineSource == NULL)
        for (ULONG i = 0; i < count; i++)
            HistoryAppendLine(lines[i], lengths ? lengths[i] : (ULONG)strlen(lines[i]));
    /* The lines that go to the screen in a row reach the list in one send,
     * and the file's lines, in a row, go under one taking of its lock,
     * after them. */
    EmitRuns(OutputSettings.screenScroll, count, [&](ULONG first, ULONG n) {
        AppendLines(OutputWindows.hwndList, lines + first, parts ? parts + first : NULL,
                    lengths ? lengths + first : NULL, n);
    });
    EmitRuns(OutputSettings.logToFile, count, [&](ULONG first, ULONG n) {
        WriteLogLines(lines + first, lengths ? lengths + first : NULL, n);
    });
}
