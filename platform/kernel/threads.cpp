/*
 * Threads and their ids.  DosCreateThread starts a detached pthread on a
 * stack this layer sizes (the caller's few kilobytes are far below what the C
 * library needs) and gives it a 16-bit id.  Ids count up from 1, skip 0 and
 * any id still in use when they wrap, and are freed when their thread ends.
 * The main thread is 1; a thread the layer did not start gets an id when it
 * first asks.  Ending a thread or the process is exit.cpp's part.
 */
#include "platform/kernel/threads.h"

#include <bitset>
#include <cerrno>
#include <mutex>
#include <new>
#include <pthread.h>

#include "platform/doscalls.h"

namespace qelm::kernel {

namespace {

constexpr USHORT kErrorNoProcSlots = 89;  // the old "no more threads" answer

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4u << 20;  // sanitizers need room for their shadow frames
#else
constexpr size_t kStackSize = 1u << 20;
#endif

struct IdRegistry {
    std::mutex lock;
    std::bitset<65536> used;  // bit 0 stays clear and is never handed out
    USHORT next = 1;          // where the next search starts
};

// A fork holds the lock across itself, so a child never starts with it
// taken by a thread that does not exist there (its first id would hang).
IdRegistry& Ids() noexcept {
    static IdRegistry* ids = [] {
        pthread_atfork([] { Ids().lock.lock(); }, [] { Ids().lock.unlock(); },
                       [] { Ids().lock.unlock(); });
        return new IdRegistry;  // never destroyed: threads outlive main
    }();
    return *ids;
}

TID AllocateId() noexcept {
    IdRegistry& r = Ids();
    std::lock_guard<std::mutex> g(r.lock);
    for (unsigned tries = 0; tries < 65535; ++tries) {
        USHORT id = r.next;
        r.next = static_cast<USHORT>(id == 65535 ? 1 : id + 1);
        if (!r.used[id]) {
            r.used[id] = true;
            return id;
        }
    }
    return 0;
}

void ReleaseId(TID id) noexcept {
    if (id == 0) return;
    IdRegistry& r = Ids();
    std::lock_guard<std::mutex> g(r.lock);
    r.used[id] = false;
}

// Owns the calling thread's id; the destructor frees it when the thread ends
// (pthread_exit runs thread-local destructors too).
struct ThreadIdHolder {
    TID id = 0;
    ~ThreadIdHolder() { ReleaseId(id); }
};

thread_local ThreadIdHolder t_id;

struct StartBlock {
    PFNTHREAD fn;
    TID id;
};

void* ThreadStart(void* arg) {
    StartBlock* start = static_cast<StartBlock*>(arg);
    PFNTHREAD fn = start->fn;
    t_id.id = start->id;
    delete start;
    fn();
    return nullptr;
}

} // namespace

TID CurrentThreadId() noexcept {
    if (t_id.id == 0) t_id.id = AllocateId();
    return t_id.id;
}

namespace {
// Static initialisation runs on the main thread: it is thread 1 whichever
// thread asks first.
[[maybe_unused]] const TID g_mainThreadId = CurrentThreadId();
} // namespace

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

USHORT DosCreateThread(PFNTHREAD pfnFun, PTID ptidThreadID, PBYTE /*pbThrdStack*/) {
    if (!pfnFun) return ERROR_INVALID_PARAMETER;
    CurrentThreadId();  // the creator counts before the thread it makes
    TID id = AllocateId();
    if (id == 0) return kErrorNoProcSlots;
    StartBlock* start = new (std::nothrow) StartBlock{pfnFun, id};
    if (!start) {
        ReleaseId(id);
        return ERROR_NOT_ENOUGH_MEMORY;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    // The id goes out before the thread may run: a caller that stores it
    // where the thread reads it finds it there.
    if (ptidThreadID) *ptidThreadID = id;
    int rc = pthread_create(&thread, &attr, ThreadStart, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        ReleaseId(id);
        if (ptidThreadID) *ptidThreadID = 0;
        return rc == EAGAIN ? kErrorNoProcSlots : ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

} // extern "C"
