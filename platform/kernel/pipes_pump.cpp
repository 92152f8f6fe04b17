/*
 * The pump threads of a pipe semaphore.  Each waits for readable sockets
 * among those given to it (an armed instance is in one pump's set only),
 * receives from one without the lock (the instance is marked pumping, so
 * nobody else reads that socket meanwhile and the order of messages stays),
 * then takes the lock to add what it got by pipes_receive.cpp's rule; a
 * local socket's messages are packed before the lock is taken.  So
 * the kernel's receive work runs beside the reader's work on the messages
 * received before.  Back-pressure and the drain under the lock are
 * pipes_drain.cpp.
 */
#include <algorithm>
#include <cerrno>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/pipes_receive.h"

namespace qelm::kernel {

namespace {

// Bytes the pump receives from one socket before it looks at the others.
constexpr size_t kPumpTurn = 32768;
// A pump that received and then heard nothing for this long gives back
// what the burst left: its receive area's pages, its staging, the spares,
// and the allocator's free pages.  A flood keeps its storage meanwhile.
constexpr int kIdleReleaseMs = 1000;

// Each pump's staging: a local socket's messages packed before the lock.
thread_local MessageBuffer t_staged;

// Under ASan and TSan the heap is theirs: glibc's own allocator, never used,
// is set up by the first malloc_trim, and two pumps going idle together set
// it up at once and crash (a null bin).  There is nothing of it to trim.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define PUMP_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define PUMP_HEAP_SANITIZED 1
#endif
#endif
#ifndef PUMP_HEAP_SANITIZED
#define PUMP_HEAP_SANITIZED 0
#endif

// The pump heard nothing for kIdleReleaseMs: the memory of the last burst
// goes back to the system.
void PumpIdle() noexcept {
    ThreadScratch().release();
    t_staged.discard();
    {
        std::lock_guard<std::mutex> g(PipeLock());
        MessageBuffer::FreeSpares();
    }
#if !PUMP_HEAP_SANITIZED
    malloc_trim(0);
#endif
}

// Under the lock: whether inst is still attached to sem; an instance that
// left it may be gone, so nothing else of it may be touched.
bool Attached(const SysSem& sem, const PipeInstance* inst) noexcept {
    auto& a = sem.attached;
    return std::find(a.begin(), a.end(), inst) != a.end();
}

// Under the lock: whether what was received from c belongs in inst's buffer.
bool StillOn(const SysSem& sem, PipeInstance* inst, const std::shared_ptr<Conn>& c) noexcept {
    return Attached(sem, inst) && inst->conn == c && inst->state == PipeState::Connected && !inst->peerClosed;
}

// Ends a turn whose instance was disconnected or closed meanwhile: what
// came goes with the connection.  Lock held.
void TurnLost(SysSem& sem, PipeInstance* inst, const std::shared_ptr<Conn>& c) noexcept {
    if (Attached(sem, inst) && inst->conn == c) inst->pumping = false;
    sem.pumpTurnEnd.notify_all();
}

// The turn is over: back-pressure, readiness, and whoever waits for it.
void TurnDone(SysSem& sem, PipeInstance* inst) noexcept {
    inst->pumping = false;
    inst->settle();
    sem.pumpTurnEnd.notify_all();
}

// A local socket's turn: every receive and the packing of its messages run
// without the lock, which is then taken once to add them all (in one move
// when the instance holds nothing), so the reader's take never waits for
// a copy.  The room is the instance's at the start: while it is pumping,
// only the reader changes what it holds, and only downwards.
bool PumpTurnLocal(SysSem& sem, PipeInstance* inst, std::shared_ptr<Conn> c,
                   std::unique_lock<std::mutex>& g) noexcept {
    MessageBuffer& staged = t_staged;
    Scratch& s = ThreadScratch();
    const size_t room = inst->room();
    const int fd = c->fd;
    size_t added = 0;
    bool many = false;
    Received got = Received::Done;  // without a receive area, nothing was received
    g.unlock();
    if (s.base) {
        do {
            int err = 0;
            int n = s.receive(fd, BatchFor(room - std::min(room, staged.cost()), c->longest), &err);
            got = PackLocal(s, n, err, fd, staged, &added, &c->longest);
            many = many || n > 1;
        } while (got == Received::Again && added < kPumpTurn && staged.cost() < room);
    }
    g.lock();
    if (!StillOn(sem, inst, c)) {
        staged.drop();
        TurnLost(sem, inst, c);
        return many;
    }
    // Taken even when the semaphore closed meanwhile: DosCloseSem detaches
    // only once the pumps have ended, so the instance is still here, and
    // what was received is its client's.
    got = inst->takeStaged(staged, got);
    TurnDone(sem, inst);
    return many || got == Received::Again;
}

// One turn on a TCP socket: receives without the lock, adds under it.  The
// instance is pumping on entry; returns with the lock held, and whether
// the socket still had more to give.
bool PumpTurnTcp(SysSem& sem, PipeInstance* inst, std::shared_ptr<Conn> c,
                 std::unique_lock<std::mutex>& g) noexcept {
    Scratch& s = ThreadScratch();
    size_t added = 0;
    bool full = false;
    bool more = s.base != nullptr;
    while (more) {
        int fd = c->fd;
        size_t room = inst->room();
        size_t want = room < kRegion ? room : kRegion;
        if (want == 0) break;
        g.unlock();
        ssize_t r = recv(fd, s.base, want, MSG_DONTWAIT);
        int err = r < 0 ? errno : 0;
        g.lock();
        if (!StillOn(sem, inst, c)) {
            TurnLost(sem, inst, c);
            return full;
        }
        Received got = inst->takeTcp(s.base, r, err, want, &added);
        full = full || got == Received::Again;
        more = !sem.closed && got == Received::Again && added < kPumpTurn && inst->room() > 0;
    }
    TurnDone(sem, inst);
    return full;
}

// One turn on one socket.  The instance is pumping on entry (nobody else
// reads the socket meanwhile, so the order of messages stays); returns
// with the lock held, and whether a receive found more than one message
// queued (records come faster than one thread wakes for each).
bool PumpTurn(SysSem& sem, PipeInstance* inst, std::shared_ptr<Conn> c,
              std::unique_lock<std::mutex>& g) noexcept {
    return c->kind == Transport::Local ? PumpTurnLocal(sem, inst, std::move(c), g)
                                       : PumpTurnTcp(sem, inst, std::move(c), g);
}

} // namespace

void PumpRun(std::shared_ptr<SysSem> sem, unsigned slot) noexcept {
    constexpr int kEvents = 64;
    epoll_event ev[kEvents];
    const int fd = sem->pumpFd[slot];
    bool worked = false;  // turns since the last release
    for (;;) {
        int n = epoll_wait(fd, ev, kEvents, worked ? kIdleReleaseMs : -1);
        if (n < 0 && errno != EINTR) return;
        if (n == 0 && worked) {
            PumpIdle();
            worked = false;
            continue;
        }
        worked = worked || n > 0;
        std::unique_lock<std::mutex> g(PipeLock());
        if (sem->closed) return;
        // Busy: more than one socket at once, or more than one message at a
        // receive.  The waiter then leaves the sockets to the pumps.
        bool busy = n > 1;
        for (int i = 0; i < n; ++i) {
            auto* inst = static_cast<PipeInstance*>(ev[i].data.ptr);
            if (!inst) continue;  // the stop word: the closed flag says the rest
            // The event may be older than a disconnect or close: only an
            // instance still attached is touched at all.
            if (!Attached(*sem, inst)) continue;
            std::shared_ptr<Conn> c = inst->conn;
            if (!c || inst->pumping || !inst->armed || inst->pumpSlot != slot || !StillOn(*sem, inst, c)) continue;
            inst->pumping = true;
            busy = PumpTurn(*sem, inst, std::move(c), g) || busy;
            if (sem->closed) return;
        }
        sem->pumpBusy[slot] = busy;
    }
}

} // namespace qelm::kernel
