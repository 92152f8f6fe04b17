/*
 * The server state that the main thread, the listener and the reader share:
 * the names, the semaphores, the record handler, the connection table and
 * the reader's state buffer.  The slot transitions themselves are made by
 * listener.cpp (to InUse, and back to Free at shutdown) and reader.cpp (to
 * Closed); every one of them happens under tableLock.  The walk over the
 * connected users lives here too, so that everything that lists or counts
 * them agrees on who they are.
 */
#include "server/server.h"

ServerStateRecord ServerState;

/* The one walk: visit or visitSender (or neither) sees each one. */
static USHORT WalkConnections(CONNECTEDUSERPROC visit, CONNECTEDSENDERPROC visitSender, PVOID context)
{
    USHORT n = 0;
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    for (int k = 0; k < MAX_CLIENTS; k++) {
        const ClientSlot *slot = &ServerState.ConnectionTable[k];
        if (slot->state != SlotState::InUse || slot->userName == NULL)
            continue;
        n++;
        if (visit != NULL && !visit(slot->userName, context))
            break;
        if (visitSender != NULL && !visitSender(slot->userName, slot->processId, context))
            break;
    }
    return n;
}

USHORT WalkConnectedUsers(CONNECTEDUSERPROC visit, PVOID context)
{
    return WalkConnections(visit, NULL, context);
}

USHORT WalkConnectedSenders(CONNECTEDSENDERPROC visit, PVOID context)
{
    return WalkConnections(NULL, visit, context);
}
