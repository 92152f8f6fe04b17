/*
 * The test hooks of server/testing.h.  The program never calls them; they
 * live beside the state they reach.
 */
#include <chrono>
#include <string.h>
#include <thread>

#include "server/testing.h"

// The fields are cleared one by one because the record also holds tableLock, which is locked here
// and cannot be assigned. The slots' pointers are overwritten without being freed, so whatever
// they own must be released before the call.
VOID ServerResetForTest(VOID)
{
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    memset(ServerState.semaphoreName, 0, sizeof ServerState.semaphoreName);
    memset(ServerState.pipeName, 0, sizeof ServerState.pipeName);
    ServerState.recordHandler = NULL;
    ServerState.PipeSemaphore = 0;
    ServerState.FreeSlotSemaphore = 0;
    ServerState.retrySemaphore = 0;
    for (ClientSlot &slot : ServerState.ConnectionTable)
        slot = ClientSlot{};
    ServerState.shuttingDown = FALSE;
    ServerState.listenerRunning = FALSE;
    ServerState.readerRunning = FALSE;
    ServerState.readLimit = 0;
}

// k is used as an index unchecked, so it must lie between 0 and MAX_CLIENTS - 1. The lock is gone
// on return, so a running server may already have moved the slot on.
SlotState ServerTestSlotState(int k)
{
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    return ServerState.ConnectionTable[k].state;
}

BOOL ServerTestSlotName(int k, PSZ buf, size_t size)
{
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    PCSZ name = ServerState.ConnectionTable[k].userName;
    if (name == NULL || size == 0)
        return FALSE;
    // Copied under the lock, since the slot's name may be freed once it is released. strncpy adds
    // no zero byte when it cuts a name: with size 4, "alice" fills three bytes and the next line
    // ends it as "ali".
    strncpy(buf, name, size - 1);
    buf[size - 1] = '\0';
    return TRUE;
}

template <class Cond>
static BOOL ServerTestPoll(Cond cond, ULONG ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Tested before the clock is read, so even ms 0 gets one check. The condition takes
        // tableLock itself and drops it before the sleep, which lets the server threads go on
        // between polls.
        if (cond())
            return TRUE;
        if (std::chrono::steady_clock::now() >= deadline)
            return FALSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

BOOL ServerTestWaitSlot(int k, SlotState s, ULONG ms)
{
    return ServerTestPoll([&] { return ServerTestSlotState(k) == s; }, ms);
}

BOOL ServerTestWaitEnded(ULONG ms)
{
    return ServerTestPoll(
        [] {
            // One hold of the lock covers both flags, so they are read as of the same moment.
            std::lock_guard<std::mutex> guard(ServerState.tableLock);
            return !ServerState.listenerRunning && !ServerState.readerRunning;
        },
        ms);
}

VOID ServerTestSetReadLimit(USHORT limit)
{
    std::lock_guard<std::mutex> guard(ServerState.tableLock);
    ServerState.readLimit = limit;
}
