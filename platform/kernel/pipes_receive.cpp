/*
 * The receive rules of a pipe instance.  Local connections are
 * SOCK_SEQPACKET: one recvmmsg takes up to kBatch messages, each into its
 * own region of the thread's scratch area, and every message is then
 * copied once into the instance's buffer.  TCP connections are byte
 * streams cut into frames by the instance's decoder.  The callers decide
 * how much to receive and whether the lock is held meanwhile; what the
 * result means is decided here alone.
 */
#include <cerrno>
#include <sys/mman.h>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_receive.h"

namespace qelm::kernel {

Scratch::Scratch() noexcept {
    void* p = mmap(nullptr, kBatch * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<uint8_t*>(p);
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {base + i * kRegion, kRegion};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
}

Scratch::~Scratch() {
    if (base) munmap(base, kBatch * kRegion);
}

int Scratch::receive(int fd, int* err) noexcept {
    int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    *err = n < 0 ? errno : 0;
    return n;
}

Scratch& ThreadScratch() noexcept {
    thread_local Scratch s;
    return s;
}

namespace {

// An empty receive on a SEQPACKET socket says the peer has shut down, but
// not that its queue is empty: when a client sends its last message and
// closes while a receive runs, the kernel can report the end first and the
// message after it, even within one recvmmsg batch.  So an empty receive is
// the end only when nothing follows it: a batch of empty receives alone.
// Empty entries behind data are skipped, and if the batch ends in one the
// socket is read again to see which it was.
enum class Sorted { End, Data, DataThenEmpty };

Sorted SortBatch(const Scratch& s, int n) noexcept {
    bool data = false;
    bool trailing_empty = false;
    for (int i = 0; i < n; ++i) {
        if (s.msgs[i].msg_len == 0) {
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

Received PipeInstance::takeLocal(const Scratch& s, int n, int err, size_t* added) noexcept {
    if (n < 0) {
        if (err == EINTR) return Received::Again;
        if (err == EAGAIN || err == EWOULDBLOCK) return Received::Done;
        endConnection();
        return Received::Ended;
    }
    Sorted sorted = SortBatch(s, n);
    if (sorted == Sorted::End) {  // an empty message cannot be told from it
        endConnection();
        return Received::Ended;
    }
    for (int i = 0; i < n; ++i) {
        size_t len = s.msgs[i].msg_len;
        if (len == 0) continue;  // an early end: see SortBatch
        if (len > kMaxMessage || (s.msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
            endConnection();  // an overlong message breaks the wire
            return Received::Ended;
        }
        buf.push(static_cast<const uint8_t*>(s.iov[i].iov_base), len);
        *added += len;
    }
    return n == static_cast<int>(kBatch) || sorted == Sorted::DataThenEmpty ? Received::Again : Received::Done;
}

Received PipeInstance::takeTcp(const uint8_t* p, ssize_t r, int err, size_t want, size_t* added) noexcept {
    if (r < 0) {
        if (err == EINTR) return Received::Again;
        if (err == EAGAIN || err == EWOULDBLOCK) return Received::Done;
        endConnection();
        return Received::Ended;
    }
    if (r == 0) {
        endConnection();
        return Received::Ended;
    }
    feedTcp(p, static_cast<size_t>(r));
    if (peerClosed) return Received::Ended;
    *added += static_cast<size_t>(r);
    return static_cast<size_t>(r) == want ? Received::Again : Received::Done;
}

void PipeInstance::feedTcp(const uint8_t* p, size_t n) noexcept {
    bool ok = conn->frames.feed(p, n, [this](const uint8_t* d, size_t len) { buf.push(d, len); });
    if (!ok) endConnection();
}

} // namespace qelm::kernel
