/*
 * The server state that the main thread, the listener and the reader share:
 * the names, the semaphores, the record handler, the connection table and
 * the reader's state buffer.  The slot transitions themselves are made by
 * listener.cpp (to InUse, and back to Free at shutdown) and reader.cpp (to
 * Closed); every one of them happens under tableLock.
 */
#include "server/server.h"

ServerStateRecord ServerState;
