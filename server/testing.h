/*
 * Test hooks for the pipe server: not called by the program.  They let a
 * test run the server in its own process more than once, look at the
 * table, and wait for the server threads to end after a shutdown.
 */
#ifndef QELM_SERVER_TESTING_H
#define QELM_SERVER_TESTING_H

#include "server/server.h"

/* Puts the server state back to all zero; the threads must have ended. */
VOID ServerResetForTest(VOID);
/* A slot's state, under the table lock. */
SlotState ServerTestSlotState(int k);
/* Copies a slot's user name into buf (size bytes); FALSE when it has none. */
BOOL ServerTestSlotName(int k, PSZ buf, size_t size);
/* Polls until slot k is in state s; FALSE after ms milliseconds. */
BOOL ServerTestWaitSlot(int k, SlotState s, ULONG ms);
/* Polls until the listener and the reader have both ended. */
BOOL ServerTestWaitEnded(ULONG ms);
/* Caps each read request at limit bytes (0: no cap), so that a message of
 * a few hundred bytes comes in several parts. */
VOID ServerTestSetReadLimit(USHORT limit);

#endif
