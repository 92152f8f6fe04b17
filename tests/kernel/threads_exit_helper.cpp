/*
 * A second process for the thread tests.  It reports its first thread's id,
 * registers two exit hooks that print their names, starts a thread, and ends
 * the whole process with DosExit(EXIT_PROCESS, 7) from that thread while the
 * main thread blocks.  "twice" runs the hooks once by hand before, to show
 * that DosExit does not run them again.
 */
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/exit_hooks.h"

namespace {

bool g_twice = false;

void SayFirst() { (void)!write(1, "first;", 6); }
void SaySecond() { (void)!write(1, "second;", 7); }

void Ender() {
    if (g_twice) qelm::kernel::RunExitHooks();
    printf("unflushed;");  // stdio buffer: DosExit must flush it
    DosExit(EXIT_PROCESS, 7);
}

} // namespace

int main(int argc, char** argv) {
    g_twice = argc > 1 && strcmp(argv[1], "twice") == 0;
    SEL g, l;
    DosGetInfoSeg(&g, &l);
    printf("tid=%u;", MAKEPLINFOSEG(l)->tidCurrent);
    fflush(stdout);
    qelm::kernel::AddExitHook(SayFirst);
    qelm::kernel::AddExitHook(SaySecond);
    TID tid = 0;
    if (DosCreateThread(Ender, &tid, nullptr) != NO_ERROR) return 2;
    for (;;) pause();
}
