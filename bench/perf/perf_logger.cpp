/*
 * The logger as the benchmark runs it: the program's own start-up, window,
 * server and shutdown, with file output switched on from the first record
 * (a person would switch it on in the log options dialog first).
 *
 *   perf_logger LOGFILE
 */
#include "app/app.h"
#include "output/output.h"

int main(int argc, char **argv) {
    OutputSettings.logToFile = 1;
    AppMain(argc, argv);
}
