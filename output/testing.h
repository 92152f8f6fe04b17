/*
 * Test hooks for the output subsystem: not called by the program.
 */
#ifndef QELM_OUTPUT_TESTING_H
#define QELM_OUTPUT_TESTING_H

#include "output/output.h"

/* Closes any log file and puts the settings and the log file state back to
 * their values at program load, so that each test starts afresh. */
VOID OutputResetForTest(VOID);

#endif
