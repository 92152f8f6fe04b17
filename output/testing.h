/*
 * Test hooks for the output subsystem: not called by the program.
 */
#ifndef QELM_OUTPUT_TESTING_H
#define QELM_OUTPUT_TESTING_H

#include "output/output.h"

/* Closes any log file and puts the settings and the log file state back to
 * their values at program load, so that each test starts afresh. */
VOID OutputResetForTest(VOID);
/* Waits until the writes flushed so far are done and no write error box is
 * up (they run on threads of their own); FALSE after about ms milliseconds. */
BOOL OutputTestWaitBoxes(ULONG ms);
/* Waits until no log file write is in flight or waiting for the writer
 * thread, so that the file holds every line flushed before the call;
 * FALSE after about ms milliseconds. */
BOOL OutputTestWaitWrites(ULONG ms);
/* Holds back (TRUE) every log file write made with the lock released, as a
 * disk that does not answer would, until released (FALSE). */
VOID OutputTestHoldWrites(BOOL hold);
/* Takes (TRUE) or releases (FALSE) the log file's lock on the calling
 * thread, as a thread stuck in a file call would hold it. */
VOID OutputTestHoldLock(BOOL hold);
/* Empties the sender table and the line entries, as at program load. */
VOID LineMetaResetForTest(VOID);

#endif
