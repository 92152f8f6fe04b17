/*
 * The listener thread, the server's start and shutdown, and the
 * connected-users report.  The listener keeps exactly one pipe instance
 * waiting for the next client: it takes the lowest Free or Closed slot,
 * makes that slot's instance the first time (or reuses the one it has),
 * and waits for a client without holding the table lock.  The reader
 * (reader.cpp) hands slots back as Closed and wakes the listener through
 * FreeSlotSemaphore when all 200 were taken.
 *
 * Shutdown sets shuttingDown under the lock before it closes anything, and
 * the listener looks at that flag under the same lock before it makes or
 * touches an instance, so no instance appears after the shutdown closed
 * them all.
 */
#include <stdlib.h>
#include <string.h>

#include "output/output.h"
#include "server/server.h"

#define LISTENER_RETRY_MS 1000 /* pause after a failed DosMakeNmPipe */

USHORT StartLoggerServer(VOID)
{
    StartPipeServer(LOGGER_SEMAPHORE_NAME, LOGGER_PIPE_NAME, RecordHandler);
    return 0;
}

USHORT StartPipeServer(PCSZ semaphoreName, PCSZ pipeName, RECORDHANDLER handler)
{
    if (strlen(semaphoreName) >= SERVER_NAME_SIZE || strlen(pipeName) >= SERVER_NAME_SIZE)
        return ERROR_FILENAME_EXCED_RANGE;
    strcpy(ServerState.pipeName, pipeName);
    strcpy(ServerState.semaphoreName, semaphoreName);
    ServerState.recordHandler = handler;
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        ServerState.listenerRunning = TRUE;
    }
    TID tid = 0;
    USHORT rc = DosCreateThread(ListenerThread, &tid, NULL);
    if (rc != NO_ERROR) {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        ServerState.listenerRunning = FALSE;
    }
    return rc;
}

/* The listener is about to return: marks it gone for whoever waits for the
 * threads (the tests). */
static VOID ListenerEnd(VOID)
{
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    ServerState.listenerRunning = FALSE;
}

/* The lowest slot that is Free or Closed, or -1; lock held. */
static int ListenerScan(VOID)
{
    for (int k = 0; k < MAX_CLIENTS; k++) {
        SlotState s = ServerState.ConnectionTable[k].state;
        if (s == SlotState::Free || s == SlotState::Closed)
            return k;
    }
    return -1;
}

VOID ListenerThread(VOID)
{
    HSYSSEM sem = 0;
    USHORT semRc = DosCreateSem(CSEM_PUBLIC, &sem, ServerState.semaphoreName);
    if (semRc != NO_ERROR)
        ServerSemaphoreNotMade(semRc); /* silent exit 0 for a second copy; else a start-up failure */
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        if (ServerState.shuttingDown) {
            DosCloseSem(sem);
            sem = 0;
        } else {
            ServerState.PipeSemaphore = sem;
            ServerState.readerRunning = TRUE;
        }
    }
    if (sem == 0) {
        ListenerEnd();
        return;
    }
    TID tid = 0;
    if (DosCreateThread(ReaderThread, &tid, NULL) != NO_ERROR) {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        ServerState.readerRunning = FALSE;
    }
    DosSemSet(&ServerState.retrySemaphore);

    for (;;) {
        HPIPE handle = 0;
        USHORT makeRc = NO_ERROR;
        BOOL made = TRUE, fresh = FALSE;
        BOOL full = FALSE;
        PSZ oldName = NULL;
        {
            std::lock_guard<std::mutex> guard(ServerState.tableLock);
            if (ServerState.shuttingDown)
                break;
            int k = ListenerScan();
            if (k < 0) {
                full = TRUE;
            } else {
                ClientSlot *slot = &ServerState.ConnectionTable[k];
                if (slot->state == SlotState::Closed) {
                    oldName = slot->userName;
                    slot->userName = NULL;
                    handle = slot->pipeHandle;
                } else if ((makeRc = DosMakeNmPipe(ServerState.pipeName, &handle, NP_ACCESS_DUPLEX,
                                                   NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | MAX_CLIENTS,
                                                   512, 512, 0)) == NO_ERROR) {
                    DosSetNmPipeSem(handle, ServerState.PipeSemaphore, (USHORT)k);
                    slot->pipeHandle = handle;
                    fresh = TRUE;
                } else {
                    made = FALSE; /* the slot stays Free */
                }
                if (made)
                    slot->state = SlotState::InUse;
            }
        }
        free(oldName);
        if (fresh)
            ServerPipeMade(); /* a reused slot makes no pipe and proves nothing */

        if (full) {
            DosSemRequest(&ServerState.FreeSlotSemaphore, SEM_INDEFINITE_WAIT);
            continue;
        }
        if (!made) {
            ServerPipeNotMade(makeRc);
            /* Try again in a moment rather than spin; shutdown clears the
             * semaphore to cut the pause short. */
            DosSemRequest(&ServerState.retrySemaphore, LISTENER_RETRY_MS);
            DosSemSet(&ServerState.retrySemaphore);
            continue;
        }

        DosConnectNmPipe(handle);

        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        if (ServerState.shuttingDown)
            break;
        /* The handle is still the slot's own: only shutdown closes it. */
        DosSetNmPHandState(handle, NP_NOWAIT | NP_READMODE_MESSAGE);
    }
    ListenerEnd();
}

VOID ShutdownPipeServer(VOID)
{
    HSYSSEM sem;
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        ServerState.shuttingDown = TRUE;
        for (int k = 0; k < MAX_CLIENTS; k++) {
            ClientSlot *slot = &ServerState.ConnectionTable[k];
            if (slot->state == SlotState::Free)
                continue;
            if (slot->state == SlotState::InUse)
                DosDisConnectNmPipe(slot->pipeHandle);
            DosClose(slot->pipeHandle);
            free(slot->userName);
            free(slot->pendingBuffer);
            slot->userName = NULL;
            slot->pendingBuffer = NULL;
            slot->pendingLength = 0;
            slot->pendingDiscard = FALSE;
            slot->pipeHandle = 0;
            slot->state = SlotState::Free;
        }
        sem = ServerState.PipeSemaphore;
        ServerState.PipeSemaphore = 0;
    }
    /* Wake a listener that waits for a slot or pauses after a failed make. */
    DosSemClear(&ServerState.FreeSlotSemaphore);
    DosSemClear(&ServerState.retrySemaphore);
    if (sem != 0)
        DosCloseSem(sem);
}

/* The connected users' names, copied under the table lock so that the
 * report can emit them without it: EmitLine sends to the message area and
 * may open the log file. */
struct ListenerUserNames {
    PSZ names[MAX_CLIENTS]; /* heap copies, in slot order */
    USHORT count;           /* entries of names */
};

static BOOL ListenerCopyUserName(PCSZ userName, PVOID context)
{
    ListenerUserNames *copies = (ListenerUserNames *)context;
    PSZ name = strdup(userName);
    if (name != NULL)
        copies->names[copies->count++] = name;
    return TRUE;
}

VOID ConnectedUsersReport(VOID)
{
    ListenerUserNames copies;
    copies.count = 0;
    WalkConnectedUsers(ListenerCopyUserName, &copies);

    EmitLine("** Connected Users ***");
    EmitLine("");
    for (USHORT i = 0; i < copies.count; i++) {
        PSZ name = copies.names[i];
        /* One line per user, whatever line ends the name holds. */
        for (PSZ c = name; *c != '\0'; c++)
            if (*c == '\r' || *c == '\n')
                *c = ' ';
        EmitLine(name);
        free(name);
    }
    if (copies.count == 0)
        EmitLine("No Connected Users");
    EmitLine("");
}
