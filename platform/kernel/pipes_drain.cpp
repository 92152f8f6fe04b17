/*
 * Moving what a client sent from its socket into its instance's buffer.
 * Local connections are SOCK_SEQPACKET: one recvmmsg takes up to a batch of
 * messages, each into its own 64 KiB region of a per-thread scratch area
 * (reserved, not committed: only the pages a message touches become real
 * memory), and every message is then copied once into the buffer.  TCP
 * connections are byte streams cut into frames by the instance's decoder.
 *
 * Normally one of the semaphore's pumps does this on a thread of its own:
 * each waits for readable sockets among those given to it (an armed
 * instance is in one pump's set only), receives from one without the lock (the
 * instance is marked pumping, so nobody else reads that socket meanwhile and
 * the order of messages stays), then takes the lock to add what it got.  So
 * the kernel's receive work runs beside the reader's work on the messages
 * received before.  A read that finds an instance empty and not being
 * pumped still drains it itself, under the lock, and so does a state query
 * that finds nothing buffered at all (pipes_query.cpp).
 *
 * Back-pressure: once an instance holds kInstanceBufferLimit bytes its
 * socket is taken out of the epoll set and left unread, so the kernel's
 * socket buffer fills and the client's next send waits.  Nothing is dropped.
 * One batch may go past the limit by what the kernel had queued for that
 * client, which the client's own socket buffer bounds.
 */
#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"

namespace qelm::kernel {

namespace {

constexpr unsigned kBatch = 64;            // messages per recvmmsg
constexpr size_t kRegion = kMaxMessage + 1;  // a longer message shows as MSG_TRUNC

struct Scratch {
    Scratch() noexcept {
        void* p = mmap(nullptr, kBatch * kRegion, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<uint8_t*>(p);
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {base + i * kRegion, kRegion};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
    ~Scratch() {
        if (base) munmap(base, kBatch * kRegion);
    }
    uint8_t* base = nullptr;
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
};

Scratch& ThreadScratch() noexcept {
    thread_local Scratch s;
    return s;
}

// An empty receive on a SEQPACKET socket says the peer has shut down, but
// not that its queue is empty: when a client sends its last message and
// closes while a receive runs, the kernel can report the end first and the
// message after it, even within one recvmmsg batch.  So an empty receive is
// the end only when nothing follows it: a batch of empty receives alone.
// Empty entries behind data are skipped, and if the batch ends in one the
// socket is read again to see which it was.
enum class Sorted { End, Data, DataThenEmpty };

Sorted SortBatch(const size_t* lens, int n) noexcept {
    bool data = false;
    bool trailing_empty = false;
    for (int i = 0; i < n; ++i) {
        if (lens[i] == 0) {
            trailing_empty = true;
        } else {
            data = true;
            trailing_empty = false;
        }
    }
    if (!data) return Sorted::End;
    return trailing_empty ? Sorted::DataThenEmpty : Sorted::Data;
}

} // namespace

void PipeInstance::drain(size_t budget) noexcept {
    if (!conn || peerClosed || state != PipeState::Connected || pumping) return;
    if (conn->kind == Transport::Local) drainLocal(budget);
    else drainTcp(budget);
    settle();
}

void PipeInstance::settle() noexcept {
    if (conn && !peerClosed && buf.bytes() + conn->frames.held() >= kInstanceBufferLimit) disarm();
    updateReady();
}

PipeInstance::Batch PipeInstance::take(const uint8_t* const* data, const size_t* lens, int n) noexcept {
    Sorted sorted = SortBatch(lens, n);
    if (sorted == Sorted::End) {
        endConnection();
        return Batch::Ended;
    }
    for (int i = 0; i < n; ++i) {
        if (lens[i] == 0) continue;  // an early end: see SortBatch
        if (lens[i] > kMaxMessage) { // an overlong message breaks the wire
            endConnection();
            return Batch::Ended;
        }
        buf.push(data[i], lens[i]);
    }
    return sorted == Sorted::DataThenEmpty ? Batch::Recheck : Batch::Taken;
}

void PipeInstance::drainLocal(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return;
    size_t added = 0;
    while (added < budget && buf.bytes() < kInstanceBufferLimit) {
        int n = recvmmsg(conn->fd, s.msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) endConnection();
            return;
        }
        size_t lens[kBatch];
        for (int i = 0; i < n; ++i) lens[i] = s.msgs[i].msg_len;
        Sorted sorted = SortBatch(lens, n);
        if (sorted == Sorted::End) {  // an empty message cannot be told from it
            endConnection();
            return;
        }
        for (int i = 0; i < n; ++i) {
            size_t len = lens[i];
            if (len == 0) continue;  // an early end: see SortBatch
            if (len > kMaxMessage || (s.msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                endConnection();  // an overlong message breaks the wire
                return;
            }
            buf.push(static_cast<const uint8_t*>(s.iov[i].iov_base), len);
            added += len;
        }
        if (n < static_cast<int>(kBatch) && sorted != Sorted::DataThenEmpty) return;
    }
}

void PipeInstance::drainTcp(size_t budget) noexcept {
    Scratch& s = ThreadScratch();
    if (!s.base) return;
    size_t added = 0;
    while (added < budget) {
        size_t held = buf.bytes() + conn->frames.held();
        if (held >= kInstanceBufferLimit) return;
        size_t want = kInstanceBufferLimit - held;
        if (want > kRegion) want = kRegion;
        ssize_t r = recv(conn->fd, s.base, want, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) endConnection();
            return;
        }
        if (r == 0) {
            endConnection();
            return;
        }
        feedTcp(s.base, static_cast<size_t>(r));
        if (peerClosed) return;
        added += static_cast<size_t>(r);
        if (static_cast<size_t>(r) < want) return;
    }
}

void PipeInstance::feedTcp(const uint8_t* p, size_t n) noexcept {
    bool ok = conn->frames.feed(p, n, [this](const uint8_t* d, size_t len) { buf.push(d, len); });
    if (!ok) endConnection();
}

namespace {

// Bytes the pump receives from one socket before it looks at the others.
constexpr size_t kPumpTurn = 32768;

// Under the lock: whether inst is still attached to sem and still on conn c,
// so that what was received from c belongs in its buffer.
bool Attached(const SysSem& sem, const PipeInstance* inst) noexcept {
    auto& a = sem.attached;
    return std::find(a.begin(), a.end(), inst) != a.end();
}

bool StillOn(const SysSem& sem, PipeInstance* inst, const std::shared_ptr<Conn>& c) noexcept {
    return Attached(sem, inst) && inst->conn == c && inst->state == PipeState::Connected && !inst->peerClosed;
}

// One turn on one socket: receives without the lock, adds under it.  The
// instance is pumping on entry; returns with the lock held.
void PumpTurn(SysSem& sem, PipeInstance* inst, std::shared_ptr<Conn> c,
              std::unique_lock<std::mutex>& g) noexcept {
    Scratch& s = ThreadScratch();
    size_t added = 0;
    bool more = s.base != nullptr;
    while (more) {
        int fd = c->fd;
        size_t room = kInstanceBufferLimit - std::min(kInstanceBufferLimit, inst->buf.bytes() + c->frames.held());
        size_t want = room < kRegion ? room : kRegion;
        g.unlock();
        int n = 0;
        ssize_t r = 0;
        int err = 0;
        if (c->kind == Transport::Local) {
            n = recvmmsg(fd, s.msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (n < 0) err = errno;
        } else if (want > 0) {
            r = recv(fd, s.base, want, MSG_DONTWAIT);
            if (r < 0) err = errno;
        }
        g.lock();
        if (sem.closed) return;
        if (!StillOn(sem, inst, c)) {
            // Disconnected or closed meanwhile: what came goes with the connection.
            if (Attached(sem, inst) && inst->conn == c) inst->pumping = false;
            sem.pumpTurnEnd.notify_all();
            return;
        }
        if (err == EINTR) continue;
        more = false;
        if (c->kind == Transport::Local) {
            if (n < 0) {
                if (err != EAGAIN && err != EWOULDBLOCK) inst->endOfStream();
                break;
            }
            const uint8_t* data[kBatch];
            size_t lens[kBatch];
            bool truncated = false;
            for (int i = 0; i < n; ++i) {
                data[i] = static_cast<const uint8_t*>(s.iov[i].iov_base);
                lens[i] = s.msgs[i].msg_len;
                if (s.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                    lens[i] = kMaxMessage + 1;
                    truncated = true;
                }
                added += s.msgs[i].msg_len;
            }
            PipeInstance::Batch b = inst->take(data, lens, n);
            if (b == PipeInstance::Batch::Ended || truncated) break;
            more = n == static_cast<int>(kBatch) || b == PipeInstance::Batch::Recheck;
        } else {
            if (want == 0) break;
            if (r < 0) {
                if (err != EAGAIN && err != EWOULDBLOCK) inst->endOfStream();
                break;
            }
            if (r == 0) {
                inst->endOfStream();
                break;
            }
            inst->takeTcp(s.base, static_cast<size_t>(r));
            if (inst->peerClosed) break;
            added += static_cast<size_t>(r);
            more = static_cast<size_t>(r) == want;
        }
        more = more && added < kPumpTurn && inst->buf.bytes() + c->frames.held() < kInstanceBufferLimit;
    }
    inst->pumping = false;
    inst->settle();
    sem.pumpTurnEnd.notify_all();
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
        for (int i = 0; i < n; ++i) {
            auto* inst = static_cast<PipeInstance*>(ev[i].data.ptr);
            if (!inst) continue;  // the stop word: the closed flag says the rest
            // The event may be older than a disconnect or close: only an
            // instance still attached is touched at all.
            if (!Attached(*sem, inst)) continue;
            std::shared_ptr<Conn> c = inst->conn;
            if (!c || inst->pumping || !inst->armed || inst->pumpSlot != slot || !StillOn(*sem, inst, c)) continue;
            inst->pumping = true;
            PumpTurn(*sem, inst, std::move(c), g);
            if (sem->closed) return;
        }
    }
}

} // namespace qelm::kernel
