/*
 * The pump threads of a pipe semaphore.  Each waits for readable sockets
 * among those given to it (an armed instance is in one pump's set only),
 * receives from one without the lock (the instance is marked pumping, so
 * nobody else reads that socket meanwhile and the order of messages stays),
 * then takes the lock to add what it got by pipes_receive.cpp's rule.  So
 * the kernel's receive work runs beside the reader's work on the messages
 * received before.  Back-pressure and the drain under the lock are
 * pipes_drain.cpp.
 */
#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/pipes_receive.h"

namespace qelm::kernel {

namespace {

// Bytes the pump receives from one socket before it looks at the others.
constexpr size_t kPumpTurn = 32768;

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

// One turn on one socket: receives without the lock, adds under it.  The
// instance is pumping on entry; returns with the lock held, and whether a
// receive found more than one message queued (records come faster than one
// thread wakes for each).
bool PumpTurn(SysSem& sem, PipeInstance* inst, std::shared_ptr<Conn> c,
              std::unique_lock<std::mutex>& g) noexcept {
    Scratch& s = ThreadScratch();
    size_t added = 0;
    bool full = false;
    bool more = s.base != nullptr;
    while (more) {
        int fd = c->fd;
        size_t room = kInstanceBufferLimit - std::min(kInstanceBufferLimit, inst->held());
        size_t want = room < kRegion ? room : kRegion;
        if (c->kind == Transport::Tcp && want == 0) break;
        g.unlock();
        int n = 0;
        ssize_t r = 0;
        int err = 0;
        if (c->kind == Transport::Local) {
            n = s.receive(fd, &err);
        } else {
            r = recv(fd, s.base, want, MSG_DONTWAIT);
            if (r < 0) err = errno;
        }
        g.lock();
        if (!StillOn(sem, inst, c)) {
            // Disconnected or closed meanwhile: what came goes with the connection.
            if (Attached(sem, inst) && inst->conn == c) inst->pumping = false;
            sem.pumpTurnEnd.notify_all();
            return full;
        }
        // Taken even when the semaphore closed meanwhile: DosCloseSem
        // detaches only once the pumps have ended, so the instance is
        // still here, and what was received is its client's.
        Received got = c->kind == Transport::Local ? inst->takeLocal(s, n, err, &added)
                                                   : inst->takeTcp(s.base, r, err, want, &added);
        full = full || got == Received::Again || n > 1;
        more = !sem.closed && got == Received::Again && added < kPumpTurn && inst->held() < kInstanceBufferLimit;
    }
    inst->pumping = false;
    inst->settle();
    sem.pumpTurnEnd.notify_all();
    return full;
}

} // namespace

void PumpRun(std::shared_ptr<SysSem> sem, unsigned slot) noexcept {
    constexpr int kEvents = 64;
    epoll_event ev[kEvents];
    const int fd = sem->pumpFd[slot];
    for (;;) {
        int n = epoll_wait(fd, ev, kEvents, -1);
        if (n < 0 && errno != EINTR) return;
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
