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
#include <cerrno>
#include <sys/socket.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_receive.h"

namespace qelm::kernel {

void PipeInstance::drain(size_t budget) noexcept {
    if (!conn || peerClosed || state != PipeState::Connected || pumping) return;
    if (conn->kind == Transport::Local) drainLocal(budget);
    else drainTcp(budget);
    settle();
}

void PipeInstance::settle() noexcept {
    if (conn && !peerClosed && held() >= kInstanceBufferLimit) disarm();
    updateReady();
}

void PipeInstance::drainLocal(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return;
    size_t added = 0;
    Received r = Received::Again;
    while (r == Received::Again && added < budget && held() < kInstanceBufferLimit) {
        int err = 0;
        int n = s.receive(conn->fd, &err);
        r = takeLocal(s, n, err, &added);
    }
}

void PipeInstance::drainTcp(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return;
    size_t added = 0;
    Received r = Received::Again;
    while (r == Received::Again && added < budget) {
        size_t now = held();
        if (now >= kInstanceBufferLimit) return;
        size_t want = kInstanceBufferLimit - now;
        if (want > kRegion) want = kRegion;
        ssize_t got = recv(conn->fd, s.base, want, MSG_DONTWAIT);
        r = takeTcp(s.base, got, got < 0 ? errno : 0, want, &added);
    }
}

} // namespace qelm::kernel
