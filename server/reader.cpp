/*
 * The reader thread and the record handler.  One thread serves every pipe
 * instance: it sleeps on the pipe semaphore, asks for the state of all
 * instances at once, and takes the state records from the last to the
 * first.  A close hands the slot back to the listener (listener.cpp); data
 * is taken all at once per instance (one call and one lock; each message is
 * then formatted where it lies, in the storage the take handed over), or, when
 * the tests cap each read, one message or part per read joined with earlier
 * parts of the same connection; each message goes to the record
 * handler, which keeps the connection's user name and formats the record
 * (output/format.cpp).
 *
 * The reader holds the table lock while it reads and lets it go while the
 * handler runs, since the handler's lines are sent to the main thread's
 * window.  Reads never block: each asks only for messages that the state
 * query counted, which the pipes layer already holds, and the listener puts
 * each instance in non-blocking mode once a client has it, so even a read
 * that finds nothing returns at once.  A semaphore that fails (closed at exit) ends the thread quietly.
 */
#include <stdlib.h>
#include <string.h>

#include "history/history.h"
#include "output/output.h"
#include "platform/winsys.h"
#include "server/server.h"

/* Drops the slot's pending part; lock held. */
static VOID ReaderDropPending(ClientSlot *slot)
{
    free(slot->pendingBuffer);
    slot->pendingBuffer = NULL;
    slot->pendingLength = 0;
}

/* Reads a message that cannot be kept (no memory for it) out of the pipe,
 * so that it does not wake the reader again; lock held.  Returns the
 * message's whole length (the sum of its pieces, at most 0xFFFF), which the
 * read loop takes off the state record's count as for a message read. */
static USHORT ReaderDiscard(HPIPE handle, USHORT request)
{
    static BYTE scratch[512];
    USHORT got = 0;
    USHORT rc;
    ULONG total = 0;
    do {
        USHORT want = request < sizeof scratch ? request : (USHORT)sizeof scratch;
        got = 0;
        rc = DosRead(handle, scratch, want ? want : 1, &got);
        total += got;
    } while (rc == ERROR_MORE_DATA && got != 0);
    return total > 0xFFFF ? (USHORT)0xFFFF : (USHORT)total;
}

/*
 * One read's result for an InUse slot: buf (a malloc block) has room for
 * the slot's pending part at its start, then the got bytes that the read
 * returned with rc.  Joins them with the pending part, keeps a part for
 * the rest, drops what cannot be a record, or hands a whole message to the
 * handler (which owns it then).  Takes buf on every path.  Returns the
 * count the read loop goes on with: 0 when it stops.  Lock held on entry
 * and on return; released while the handler runs.
 */
USHORT ReaderTakeRead(std::unique_lock<std::mutex> &lock, ClientSlot *slot, PBYTE buf, USHORT got,
                      USHORT rc)
{
    ULONG pend = slot->pendingLength;
    if (slot->pendingBuffer != NULL && got != 0) {
        memcpy(buf, slot->pendingBuffer, pend);
        free(slot->pendingBuffer);
        slot->pendingBuffer = NULL;
    }

    if (rc != NO_ERROR) {
        if (rc == ERROR_MORE_DATA && got != 0) {
            /* A part: the joined bytes wait for the rest.  A message that
             * outgrows any record is dropped whole, part by part. */
            if (slot->pendingDiscard || pend + got > MAX_MESSAGE_LENGTH) {
                free(buf);
                ReaderDropPending(slot);
                slot->pendingDiscard = TRUE;
            } else {
                slot->pendingBuffer = buf;
                slot->pendingLength = pend + got;
            }
            buf = NULL;
        } else if (got != 0) {
            /* Any other error after bytes were read drops them and what
             * was joined to them; keeping the pending length alone would
             * hand a later message over with bytes it does not have.  A
             * read that gave nothing (no data yet) keeps the pending part. */
            ReaderDropPending(slot);
        }
        got = 0;
    }
    if (got == 0) {
        free(buf);
        return 0;
    }

    if (buf != NULL) {
        ULONG total = pend + got;
        slot->pendingLength = 0;
        if (slot->pendingDiscard || total > MAX_MESSAGE_LENGTH) {
            slot->pendingDiscard = FALSE;
            free(buf);
        } else {
            RECORDHANDLER handler = ServerState.recordHandler;
            lock.unlock();
            handler(slot, buf, (USHORT)total);
            lock.lock();
        }
    }
    return got;
}

/* The messages of one wake-up's take: reused, so that its storage circulates
 * between the reader and the instances instead of being made anew. */
static PIPEBATCH ReaderBatch;

/* Keeps the connection's user name, the name part of its first record,
 * and that record's process id (0 when the record is cut before it).
 * Lock held on entry and on return; let go while the copy is made. */
static VOID ReaderNoteName(std::unique_lock<std::mutex> &lock, ClientSlot *slot, const BYTE *record,
                           USHORT length)
{
    if (slot->userName != NULL || slot->state != SlotState::InUse)
        return;
    /* Once per connection, as for the name: where it comes from. */
    CHAR peer[HISTORY_PEER_SIZE];
    DosQNmPipePeer(slot->pipeHandle, peer, sizeof peer);
    HistoryNoteSlotPeer((USHORT)(slot - ServerState.ConnectionTable), peer);
    const BYTE *nameEnd = (const BYTE *)memchr(record, 0, length);
    if (nameEnd == NULL)
        return;
    size_t nameLength = (size_t)(nameEnd - record);
    USHORT processId = length >= nameLength + 3 ? (USHORT)(record[nameLength + 1] | record[nameLength + 2] << 8) : 0;
    /* The copy is complete before the slot shows it. */
    lock.unlock();
    PSZ name = (PSZ)malloc(nameLength + 1);
    if (name != NULL)
        memcpy(name, record, nameLength + 1);
    lock.lock();
    if (name != NULL && slot->userName == NULL && slot->state == SlotState::InUse) {
        slot->userName = name;
        slot->processId = processId;
    }
    else
        free(name);
}

/* The record handler's steps for a record the caller keeps: the user
 * name, the slot for the view and forwarding, then the formatter.  Lock
 * held on entry and on return; let go while the record is formatted. */
static VOID ReaderHandleInPlace(std::unique_lock<std::mutex> &lock, ClientSlot *slot, const BYTE *record,
                                USHORT length)
{
    ReaderNoteName(lock, slot, record, length);
    lock.unlock();
    FormatNextRecordSlot((USHORT)(slot - ServerState.ConnectionTable));
    FormatRecordInPlace(record, length);
    lock.lock();
}

/*
 * Takes every message the slot's instance holds in one call and hands them
 * to the handler one by one.  The logger's own handler reads each where it
 * lies, in the batch's storage, which stays the reader's until its next
 * take; another handler (the tests') gets a malloc block of its own, as a
 * message joined to the slot's pending part always does.  Lock held on
 * entry and on return.
 */
static VOID ReaderTakeBatch(std::unique_lock<std::mutex> &lock, ClientSlot *slot)
{
    if (DosReadNmPipeBatch(slot->pipeHandle, &ReaderBatch) != NO_ERROR)
        return;
    const BOOL inPlace = ServerState.recordHandler == RecordHandler;
    const BYTE *msg;
    USHORT length;
    while (DosNextNmPipeMessage(&ReaderBatch, &msg, &length)) {
        ULONG pend = slot->pendingLength;
        if (inPlace && slot->pendingBuffer == NULL && !slot->pendingDiscard) {
            ReaderHandleInPlace(lock, slot, msg, length);
        } else {
            PBYTE buf = (PBYTE)malloc((size_t)length + pend);
            if (buf == NULL) {
                /* No memory: this message is dropped, the next ones are read. */
                ReaderDropPending(slot);
                continue;
            }
            memcpy(buf + pend, msg, length);
            ReaderTakeRead(lock, slot, buf, length, NO_ERROR);
        }
        /* Shutdown may have run meanwhile: the rest goes with the connection. */
        if (slot->state != SlotState::InUse)
            break;
    }
}

/*
 * The read loop for one data record of an InUse slot; lock held on entry and
 * on return.  avail is the state record's available count, lowered in place
 * as messages are read.
 */
static VOID ReaderReadData(std::unique_lock<std::mutex> &lock, ClientSlot *slot, USHORT *avail)
{
    HPIPE handle = slot->pipeHandle;
    if (ServerState.readLimit == 0) {
        /* Whatever the count said: the take has it all, and what came since. */
        ReaderTakeBatch(lock, slot);
        *avail = 0;
        return;
    }
    LONG n = *avail;
    if (n > ServerState.readLimit)
        n = ServerState.readLimit;

    while (n > 0) {
        ULONG pend = slot->pendingLength;
        PBYTE buf = (PBYTE)malloc((size_t)n + pend);
        USHORT got = 0;
        if (buf == NULL) {
            /* No memory: this message is dropped, the next ones are read. */
            ReaderDropPending(slot);
            got = ReaderDiscard(handle, (USHORT)n);
            if (got == 0)
                break;
        } else {
            USHORT rc = DosRead(handle, buf + pend, (USHORT)n, &got);
            /* Nothing, and no error: an empty message (or the end, which
             * the next wake-up reports); the count still says what is left. */
            BOOL empty = rc == NO_ERROR && got == 0;
            got = ReaderTakeRead(lock, slot, buf, got, rc);
            if (got == 0 && !empty)
                break;
            /* Shutdown may have run meanwhile: read nothing more. */
            if (slot->state != SlotState::InUse)
                break;
        }

        LONG left = (LONG)*avail - ((LONG)got + 2);
        *avail = left < 0 ? 0 : (USHORT)left;
        n = left - 2;
        if (n > ServerState.readLimit)
            n = ServerState.readLimit;
    }
}

/* A client closed its end: its slot goes back to the listener; lock held. */
static VOID ReaderClose(ClientSlot *slot)
{
    DosSetNmPHandState(slot->pipeHandle, NP_WAIT | NP_READMODE_MESSAGE);
    DosDisConnectNmPipe(slot->pipeHandle);
    ReaderDropPending(slot);
    slot->pendingDiscard = FALSE;
    slot->state = SlotState::Closed;
}

/* The reader is about to return: marks it gone (for the tests) and leaves
 * the window system. */
static VOID ReaderEnd(HAB hab, HMQ hmq)
{
    FlushLogLines();
    ForwardFlush();
    HistoryFlush();
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        ServerState.readerRunning = FALSE;
    }
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
}

VOID ReaderThread(VOID)
{
    /* Its lines go to a window of the main thread: the sends need a queue. */
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);

    HSYSSEM sem;
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        sem = ServerState.PipeSemaphore;
    }
    DosSemClear(sem);

    PPIPESEMSTATE states = (PPIPESEMSTATE)ServerState.PipeStateBuffer;
    const int maxStates = PIPE_STATE_BUFFER_SIZE / (int)sizeof(PIPESEMSTATE);
    /* The log file lines of one wake-up go out in one write, before the
     * sleep; its records go to the forwarding queues together, likewise. */
    GatherLogLines();
    ForwardGather();
    for (;;) {
        FlushLogLines();
        ForwardFlush();
        HistoryFlush();
        if (DosSemRequest(sem, SEM_INDEFINITE_WAIT) != NO_ERROR)
            break;
        if (DosQNmPipeSemState(sem, states, PIPE_STATE_BUFFER_SIZE) != NO_ERROR)
            break;

        /* The end record; a full buffer without one counts as ending there,
         * and the events it could not hold are reported at the next wake. */
        int count = 0;
        while (count < maxStates && states[count].fStatus != NPSS_EOI)
            count++;

        std::unique_lock<std::mutex> lock(ServerState.tableLock);
        if (ServerState.shuttingDown)
            break;
        for (int i = count - 1; i >= 0; i--) {
            PIPESEMSTATE *st = &states[i];
            if (st->usKey >= MAX_CLIENTS)
                continue;
            ClientSlot *slot = &ServerState.ConnectionTable[st->usKey];
            if (st->fStatus == NPSS_CLOSE) {
                if (slot->state == SlotState::Free)
                    continue; /* shut down meanwhile: nothing left to give back */
                ReaderClose(slot);
                DosSemClear(&ServerState.FreeSlotSemaphore);
            } else if (st->fStatus == NPSS_RDATA && slot->state == SlotState::InUse) {
                USHORT avail = st->usAvail;
                ReaderReadData(lock, slot, &avail);
                st->usAvail = avail;
            }
            if (ServerState.shuttingDown)
                break;
        }
    }
    DosFreeNmPipeBatch(&ReaderBatch);
    ReaderEnd(hab, hmq);
}

VOID RecordHandler(ClientSlot *slot, PBYTE record, USHORT length)
{
    {
        std::unique_lock<std::mutex> lock(ServerState.tableLock);
        ReaderHandleInPlace(lock, slot, record, length);
    }
    free(record); /* what FormatRecord does after formatting */
}
