/*
 * The under-lock drain: a read that finds an instance empty and not being
 * pumped, and a state query that finds nothing buffered at all
 * (pipes_query.cpp), receive from the socket themselves, with the lock
 * held, so that a read or a query right after a client's send sees it.
 * Normally the semaphore's pumps receive instead (pipes_pump.cpp); what a
 * receive means is pipes_receive.cpp's rule for both.
 *
 * Back-pressure: once an instance holds kInstanceBufferLimit bytes its
 * socket is taken out of its pump's epoll set and left unread, so the
 * kernel's socket buffer fills and the client's next send waits.  Nothing
 * is dropped.  One batch may go past the limit by what the kernel had
 * queued for that client, which the client's own socket buffer bounds.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_receive.h"

namespace qelm::kernel {

namespace {
// Bytes read from one socket by a query or a waiter that drains.
constexpr size_t kDrainBudget = 32768;
// Bytes a waiter woken by a socket takes from each readable one: a little,
// so that a flood stays on the pumps (whose turns it does not wait for).
constexpr size_t kWatchBudget = 4096;
// Longest wait for the pump's turn on a socket (a turn never blocks).
constexpr auto kPumpTurnWait = std::chrono::milliseconds(200);
} // namespace

void SysSemTakeWatched(SysSem& sem) noexcept {
    if (sem.watchFd < 0) return;
    epoll_event ev[256];
    int n = epoll_wait(sem.watchFd, ev, 256, 0);
    for (int i = 0; i < n; ++i)  // one a pump is on is left to its turn (drain skips it)
        if (auto* inst = static_cast<PipeInstance*>(ev[i].data.ptr)) inst->drain(kWatchBudget);
}

void SysSemDrainReadable(SysSem& sem, std::unique_lock<std::mutex>& g) noexcept {
    auto idle = [&] {
        if (sem.closed) return true;
        for (PipeInstance* inst : sem.attached)
            if (inst->pumping) return false;
        return true;
    };
    sem.pumpTurnEnd.wait_for(g, kPumpTurnWait, idle);
    if (sem.closed) return;
    // The watch set lists every readable socket: its entry is the first
    // that a socket's wake reaches, while a pump's is skipped when the
    // waiter took the wake.  Without it, the pumps' sets.
    epoll_event ev[256];
    auto drainListed = [&](int fd) {
        int n = epoll_wait(fd, ev, 256, 0);
        for (int i = 0; i < n; ++i)
            if (auto* inst = static_cast<PipeInstance*>(ev[i].data.ptr)) inst->drain(kDrainBudget);
    };
    if (sem.pumpArmed[0] + sem.pumpArmed[1] == 0) return;  // nothing armed: spare the calls
    if (sem.watchFd >= 0) {
        drainListed(sem.watchFd);
        return;
    }
    for (unsigned p = 0; p < kPumps; ++p)
        if (sem.pumpArmed[p] != 0) drainListed(sem.pumpFd[p]);
}

void PipeInstance::drain(size_t budget) noexcept {
    if (!conn || peerClosed || state != PipeState::Connected || pumping) return;
    Received r = conn->kind == Transport::Local ? drainLocal(budget) : drainTcp(budget);
    settle();
    // Left with more to read: the socket's wake may have gone to the
    // watching waiter alone, so its pump need not know it is readable.
    // Armed anew, it does (adding a readable socket reports it at once).
    if (r == Received::Again && armed) {
        disarm();
        arm();
    }
}

size_t PipeInstance::drainRoom() const noexcept {
    size_t r = room();
    return r == 0 && buf.empty() ? kMaxMessage + MessageBuffer::kHeader : r;
}

void PipeInstance::settle() noexcept {
    account();
    if (conn && !peerClosed && held() >= kInstanceBufferLimit) {
        disarm();
    } else if (conn && !peerClosed && sem && sem->held >= kSemHeldLimit) {
        disarm();
        sem->heldBack = true;
    }
    updateReady();
}

Received PipeInstance::drainLocal(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return Received::Again;
    size_t added = 0;
    Received r = Received::Again;
    while (r == Received::Again && added < budget && drainRoom() > 0) {
        int err = 0;
        int n = s.receive(conn->fd, BatchFor(std::min(budget - added, drainRoom()), conn->longest), &err);
        r = takeLocal(s, n, err, &added);
    }
    return r;
}

Received PipeInstance::drainTcp(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return Received::Again;
    size_t added = 0;
    Received r = Received::Again;
    while (r == Received::Again && added < budget) {
        size_t want = drainRoom();
        if (want == 0) return r;
        if (want > kRegion) want = kRegion;
        ssize_t got = recv(conn->fd, s.base, want, MSG_DONTWAIT);
        r = takeTcp(s.base, got, got < 0 ? errno : 0, want, &added);
    }
    return r;
}

} // namespace qelm::kernel
