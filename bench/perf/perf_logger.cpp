/*
 * The logger as the benchmark runs it: the program's own start-up, window,
 * server and shutdown, with file output switched on from the first record
 * (a person would switch it on in the log options dialog first).
 *
 *   [PERF_VIEW=off|paused] [PERF_SEARCH=TEXT] [PERF_TIMES=clock|delta] perf_logger LOGFILE
 *
 * PERF_VIEW=off hides the status line; paused keeps it and pauses the
 * message area from the start, so that the two are compared side by side.
 * PERF_SEARCH sets a search as if typed at the prompt, but leaves the view
 * following (a search typed by hand pauses it, and a paused view draws
 * nothing new), so every line that comes in is drawn with its highlights;
 * PERF_TIMES shows the time column from the start.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app.h"
#include "app/view.h"
#include "output/output.h"

int main(int argc, char **argv) {
    const char *view = getenv("PERF_VIEW");
    const char *search = getenv("PERF_SEARCH");
    const char *times = getenv("PERF_TIMES");
    CHAR why[STATUS_SEGMENT_SIZE];

    OutputSettings.logToFile = 1;
    ViewState.startHidden = view != NULL && strcmp(view, "off") == 0;
    ViewState.startPaused = view != NULL && strcmp(view, "paused") == 0;
    if (search != NULL && !PatternSet(&ViewState.search, search, why, sizeof why)) {
        fprintf(stderr, "perf_logger: PERF_SEARCH: %s\n", why);
        return 2;
    }
    if (times != NULL)
        ViewState.timestamps = strcmp(times, "delta") == 0 ? VIEW_TIME_DELTA : VIEW_TIME_CLOCK;
    AppMain(argc, argv);
}
