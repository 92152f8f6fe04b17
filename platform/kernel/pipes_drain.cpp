/*
 * Moving what a client sent from its socket into its instance's buffer.
 * Local connections are SOCK_SEQPACKET: one recvmmsg takes up to a batch of
 * messages, each into its own 64 KiB region of a per-thread scratch area
 * (reserved, not committed: only the pages a message touches become real
 * memory), and every message is then copied once into the buffer.  TCP
 * connections are byte streams cut into frames by the instance's decoder.
 *
 * Back-pressure: once an instance holds kInstanceBufferLimit bytes its
 * socket is taken out of the epoll set and left unread, so the kernel's
 * socket buffer fills and the client's next send waits.  Nothing is dropped.
 * One batch may go past the limit by what the kernel had queued for that
 * client, which the client's own socket buffer bounds.
 */
#include <cerrno>
#include <sys/mman.h>
#include <sys/socket.h>

#include "platform/kernel/pipes.h"

namespace qelm::kernel {

namespace {

constexpr unsigned kBatch = 32;            // messages per recvmmsg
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

} // namespace

void PipeInstance::drain(size_t budget) noexcept {
    if (!conn || peerClosed || state != PipeState::Connected) return;
    if (conn->kind == Transport::Local) drainLocal(budget);
    else drainTcp(budget);
    if (!peerClosed && buf.bytes() + conn->frames.held() >= kInstanceBufferLimit) disarm();
    updateReady();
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
        for (int i = 0; i < n; ++i) {
            size_t len = s.msgs[i].msg_len;
            // A zero-length receive is the end of the connection (an empty
            // message cannot be told from it); an overlong one breaks the wire.
            if (len == 0 || len > kMaxMessage || (s.msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
                endConnection();
                return;
            }
            buf.push(static_cast<const uint8_t*>(s.iov[i].iov_base), len);
            added += len;
        }
        if (n < static_cast<int>(kBatch)) return;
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

} // namespace qelm::kernel
