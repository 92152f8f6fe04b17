/*
 * The output settings and the routing rule.  Every line the logger produces
 * (a record's lines, its identity line, the connected-users report) passes
 * through EmitLine to the message area (msgarea.cpp) and the log file
 * (logfile.cpp), as the flags say at that moment.
 */
#include <string.h>

#include "output/output.h"
#include "platform/winsys.h"

#define EMIT_FILE_RUN 64 /* lines handed to the log file at once */

OutputSettingsRecord OutputSettings = {
    0,          /* logFileHandle */
    {1},        /* screenScroll */
    {0},        /* idLogging */
    {1},        /* truncateLog */
    {0},        /* logToFile */
    "QELM.LOG", /* logFileName */
};

OutputWindowsRecord OutputWindows = {NULLHANDLE, NULLHANDLE, NULL};

VOID EmitLine(PCSZ line)
{
    EmitLines(&line, NULL, NULL, 1);
}

VOID EmitLines(PCSZ const *lines, const USHORT *parts, const ULONG *lengths, ULONG count)
{
    /* The flags are still read for every line; the lines that go to the
     * screen in a row reach the list in one send, and the file's lines are
     * written after them. */
    ULONG first = 0;
    for (ULONG i = 0; i <= count; i++) {
        if (i < count && OutputSettings.screenScroll.load(std::memory_order_relaxed))
            continue;
        if (i > first)
            AppendLines(OutputWindows.hwndList, lines + first, parts ? parts + first : NULL,
                        lengths ? lengths + first : NULL, i - first);
        first = i + 1;
    }
    /* The file's lines go in runs, each run under one taking of its lock. */
    PCSZ run[EMIT_FILE_RUN];
    ULONG runLengths[EMIT_FILE_RUN];
    ULONG taken = 0;
    for (ULONG i = 0; i < count; i++) {
        if (OutputSettings.logToFile.load(std::memory_order_relaxed)) {
            run[taken] = lines[i];
            runLengths[taken++] = lengths ? lengths[i] : (ULONG)strlen(lines[i]);
        }
        if (taken == EMIT_FILE_RUN || (i + 1 == count && taken > 0)) {
            WriteLogLines(run, runLengths, taken);
            taken = 0;
        }
    }
}
