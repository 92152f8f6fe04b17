/*
 * DosExit.  Ending the process runs the exit hooks (the window layer gives
 * the terminal back there), flushes stdio and leaves with _exit: static
 * destructors must not run while other threads still use what they destroy.
 * The exit status is the low 8 bits of the code, as Linux keeps it.
 */
#include <cstdio>
#include <pthread.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/exit_hooks.h"

extern "C" VOID DosExit(USHORT fTerminate, USHORT usExitCode) {
    if (fTerminate == EXIT_THREAD) pthread_exit(nullptr);
    qelm::kernel::RunExitHooks();
    fflush(nullptr);
    _exit(usExitCode);
}
