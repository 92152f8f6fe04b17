/*
 * The logger as the benchmark runs it: the program's own start-up, window,
 * server and shutdown, with file output switched on from the first record
 * (a person would switch it on in the log options dialog first).
 *
 *   [PERF_VIEW=off|paused] perf_logger LOGFILE
 *
 * PERF_VIEW=off hides the status line; paused keeps it and pauses the
 * message area from the start, so that the two are compared side by side.
 */
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "app/view.h"
#include "output/output.h"

int main(int argc, char **argv) {
    const char *view = getenv("PERF_VIEW");

    OutputSettings.logToFile = 1;
    ViewState.startHidden = view != NULL && strcmp(view, "off") == 0;
    ViewState.startPaused = view != NULL && strcmp(view, "paused") == 0;
    AppMain(argc, argv);
}
