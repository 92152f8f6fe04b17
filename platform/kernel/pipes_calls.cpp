/*
 * The named-pipe calls of the server side: making an instance, connecting
 * and disconnecting it, its blocking and read mode, and attaching it to a
 * pipe semaphore.  Reads go through the handle table to
 * PipeInstance::read; the state query is pipes_query.cpp.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"

using namespace qelm::kernel;

namespace {

// Both tests matter: the prefix is six characters, so a length of seven asks for at least one
// character after it. Folding first lets a lower-case prefix pass: "\pipe\a" is accepted, "\pipe\"
// is not.
bool IsPipeName(PCSZ name) noexcept {
    if (!name || strlen(name) < 7) return false;
    std::string k = PipeFold(name);
    return k.compare(0, 6, "\\PIPE\\") == 0;
}

} // namespace

extern "C" {

USHORT DosMakeNmPipe(PCSZ pszName, PHPIPE php, USHORT fsOpenMode, USHORT fsPipeMode, USHORT cbOutBuf,
                     USHORT cbInBuf, ULONG ulTimeOut) {
    (void)fsOpenMode, (void)cbOutBuf, (void)cbInBuf, (void)ulTimeOut;
    if (!php) return ERROR_INVALID_PARAMETER;
    *php = 0;
    if (!IsPipeName(pszName)) return ERROR_BAD_PIPE;
    unsigned count = fsPipeMode & NP_ICOUNT;
    if (count == 0) return ERROR_INVALID_PARAMETER;
    // Zero is how a PipeName says "no limit", which is why a caller's own zero is refused first.
    // The limit counts only when the name is new; an existing name keeps the one it was made with.
    if (count == NP_UNLIMITED_INSTANCES) count = 0;

    auto inst = std::make_shared<PipeInstance>();
    inst->nonBlocking = (fsPipeMode & NP_NOWAIT) != 0;
    inst->messageRead = (fsPipeMode & NP_READMODE_MESSAGE) != 0;
    bool made = false;
    {
        // Finding the name and joining its instance list share one hold of the lock, since
        // PipeNameRetire could otherwise retire a name that still looks empty.
        std::lock_guard<std::mutex> g(PipeLock());
        USHORT rc = NO_ERROR;
        std::shared_ptr<PipeName> pn = PipeNameForInstance(pszName, count, &rc, &made);
        if (!pn) return rc;
        inst->name = pn;
        // The list holds a bare pointer, which PipeInstance::close takes out again.
        pn->instances.push_back(inst.get());
    }
    if (made) TcpListenerStart();
    USHORT h = HandleAdd(inst);
    if (h == 0) {
        // close() takes the lock itself, so the guard above must have ended. It also retires the
        // name if this was its only instance.
        inst->close();
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    *php = h;
    return NO_ERROR;
}

// An instance that is already connected returns NO_ERROR at once. A disconnected one takes the
// longest-waiting pending connection, or else queues itself where PipeOffer looks.
USHORT DosConnectNmPipe(HPIPE hp) {
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    std::unique_lock<std::mutex> g(PipeLock());
    if (inst->state == PipeState::Closed) return ERROR_INVALID_HANDLE;
    // A repeated call on a listening instance skips this block, so the instance is not queued
    // twice.
    if (inst->state == PipeState::Disconnected) {
        PipeName& pn = *inst->name;
        Pending p;
        if (PipeTakePending(pn, &p)) {
            inst->connectTo(std::move(p));
            return NO_ERROR;
        }
        inst->state = PipeState::Listening;
        pn.waiting.push_back(inst.get());
    }
    if (inst->state == PipeState::Listening) {
        // Non-blocking: the instance listens on; a later call tells the outcome.
        if (inst->nonBlocking) return ERROR_PIPE_NOT_CONNECTED;
        // The wait releases the lock, which connectTo, disconnect and close need in order to
        // change the state and signal.
        inst->wake.wait(g, [&] { return inst->state != PipeState::Listening; });
    }
    // A disconnect or close while waiting ends the wait with an error, so a
    // listener never outlives the shutdown that closed its instance.
    return inst->state == PipeState::Connected ? NO_ERROR : ERROR_BROKEN_PIPE;
}

USHORT DosDisConnectNmPipe(HPIPE hp) {
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(PipeLock());
    if (inst->state == PipeState::Closed) return ERROR_INVALID_HANDLE;
    // Messages still buffered are discarded. A listening instance leaves the queue instead, and
    // its blocked connect call wakes.
    inst->disconnect();
    return NO_ERROR;
}

USHORT DosQNmPipePeer(HPIPE hp, PSZ pszPeer, USHORT cbPeer) {
    if (!pszPeer || cbPeer == 0) return ERROR_INVALID_PARAMETER;
    pszPeer[0] = '\0';
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(PipeLock());
    if (inst->conn) {
        // A longer peer name is cut without an error: with cbPeer 8 and 12 characters, 7 are
        // copied and the terminator goes at index 7.
        size_t n = std::min<size_t>(inst->conn->peer.size(), cbPeer - 1u);
        memcpy(pszPeer, inst->conn->peer.data(), n);
        pszPeer[n] = '\0';
    }
    return NO_ERROR;
}

USHORT DosSetNmPHandState(HPIPE hp, USHORT fsState) {
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(PipeLock());
    if (inst->state == PipeState::Closed) return ERROR_INVALID_HANDLE;
    // Both modes are replaced together, so a flag left out is switched off. A call already blocked
    // is not woken by the change.
    inst->nonBlocking = (fsState & NP_NOWAIT) != 0;
    inst->messageRead = (fsState & NP_READMODE_MESSAGE) != 0;
    return NO_ERROR;
}

USHORT DosSetNmPipeSem(HPIPE hp, HSEM hsem, USHORT usKeyVal) {
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    std::shared_ptr<SysSem> sem = SysSemFind(hsem);
    if (!sem) return ERROR_SEM_NOT_FOUND;
    std::lock_guard<std::mutex> g(PipeLock());
    if (inst->state == PipeState::Closed) return ERROR_INVALID_HANDLE;
    // Checked again under the lock, because the semaphore may have closed since the lookup.
    if (sem->closed) return ERROR_SEM_NOT_FOUND;
    inst->attach(std::move(sem), usKeyVal);
    return NO_ERROR;
}

// Never waits, even in blocking mode. With nothing buffered, NO_ERROR means the client has ended
// and ERROR_NO_DATA that it is still connected. pvStore must be null or come from an earlier call,
// whose leftover messages are dropped.
USHORT DosReadNmPipeBatch(HPIPE hp, PPIPEBATCH pbatch) {
    if (!pbatch) return ERROR_INVALID_PARAMETER;
    pbatch->cMessages = 0;
    std::shared_ptr<PipeInstance> inst = HandleGetAs<PipeInstance>(hp);
    if (!inst) return ERROR_INVALID_HANDLE;
    auto* store = static_cast<MessageBuffer*>(pbatch->pvStore);
    if (!store) {
        store = new (std::nothrow) MessageBuffer;
        if (!store) return ERROR_NOT_ENOUGH_MEMORY;
        pbatch->pvStore = store;
    }
    USHORT rc = inst->takeAll(*store);
    pbatch->cMessages = static_cast<ULONG>(store->count());
    return rc;
}

BOOL DosNextNmPipeMessage(PPIPEBATCH pbatch, const BYTE** ppb, PUSHORT pcb) {
    auto* store = pbatch ? static_cast<MessageBuffer*>(pbatch->pvStore) : nullptr;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!store || !store->next(&p, &n)) {
        if (pbatch) pbatch->cMessages = 0;
        return FALSE;
    }
    *ppb = p;
    *pcb = static_cast<USHORT>(n);
    // One is taken off for the message being returned: a store count of 3 is reported as 2.
    pbatch->cMessages = static_cast<ULONG>(store->count() - 1);
    return TRUE;
}

VOID DosFreeNmPipeBatch(PPIPEBATCH pbatch) {
    if (!pbatch) return;
    delete static_cast<MessageBuffer*>(pbatch->pvStore);
    // Cleared so that a second free does nothing and a later batch read allocates a new store.
    pbatch->pvStore = nullptr;
    pbatch->cMessages = 0;
}

} // extern "C"
