/*
 * The output settings and the routing rule.  Every line the logger produces
 * (a record's lines, its identity line, the connected-users report) passes
 * through EmitLine to the message area (msgarea.cpp) and the log file
 * (logfile.cpp), as the flags say at that moment.
 */
#include "output/output.h"
#include "platform/winsys.h"

OutputSettingsRecord OutputSettings = {
    0,          /* logFileHandle */
    {1},        /* screenScroll */
    {0},        /* idLogging */
    {1},        /* truncateLog */
    {0},        /* logToFile */
    "QELM.LOG", /* logFileName */
};

OutputWindowsRecord OutputWindows = {NULLHANDLE, NULLHANDLE};

VOID EmitLine(PCSZ line)
{
    EmitLines(&line, 1);
}

VOID EmitLines(PCSZ const *lines, ULONG count)
{
    /* The lines reach the list in one send; the file's lines are written
     * after it.  A record's lines are shown all or none. */
    if (OutputSettings.screenScroll.load(std::memory_order_relaxed))
        AppendLines(OutputWindows.hwndList, lines, count);
    for (ULONG i = 0; i < count; i++)
        if (OutputSettings.logToFile.load(std::memory_order_relaxed))
            WriteLogLine(lines[i]);
}
