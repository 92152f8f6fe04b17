/*
 * Test hooks for the output subsystem: not called by the program.
 */
#ifndef QELM_OUTPUT_TESTING_H
#define QELM_OUTPUT_TESTING_H

#include "output/output.h"

/* Closes any log file and puts the settings and the log file state back to
 * their values at program load, so that each test starts afresh. */
VOID OutputResetForTest(VOID);
/* Waits until no write error box is up (they run on threads of their own);
 * FALSE after about ms milliseconds. */
BOOL OutputTestWaitBoxes(ULONG ms);
/* Takes (TRUE) or releases (FALSE) the log file's lock on the calling
 * thread, as a thread stuck in a file call would hold it. */
VOID OutputTestHoldLock(BOOL hold);

#endif
