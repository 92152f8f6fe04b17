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
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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

int Scratch::receive(int fd, unsigned vlen, int* err) noexcept {
    asked = vlen < 1 ? 1 : vlen > kBatch ? kBatch : vlen;
    int n = recvmmsg(fd, msgs, asked, MSG_DONTWAIT, nullptr);
    *err = n < 0 ? errno : 0;
    return n;
}

void Scratch::release() noexcept {
    if (base) madvise(base, kBatch * kRegion, MADV_DONTNEED);
}

unsigned BatchFor(size_t room, size_t longest) noexcept {
    size_t fit = room / (longest + MessageBuffer::kHeader);
    return fit < 1 ? 1 : fit > kBatch ? kBatch : static_cast<unsigned>(fit);
}

Scratch& ThreadScratch() noexcept {
    thread_local Scratch s;
    return s;
}

namespace {

// Whether the client has shut its end down.  Known for sure only here: an
// empty receive is the same 0 for an empty message and for the end.
bool PeerGone(int fd) noexcept {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Bytes still queued on a SEQPACKET socket, over all its messages.
int QueuedBytes(int fd) noexcept {
    int n = 0;
    return ioctl(fd, SIOCINQ, &n) == 0 ? n : 0;
}

} // namespace

// An empty receive is either an empty message or the end of the
// connection, and the kernel can even report the end before the last
// messages (a client that sends and closes while a receive runs).  So an
// empty message is skipped wherever it comes, and the connection ends only
// when the client has shut down and no byte is queued behind: the same
// answer however the messages fall into batches.
Received PackLocal(const Scratch& s, int n, int err, int fd, MessageBuffer& into, size_t* added,
                   size_t* longest) noexcept {
    if (n < 0) {
        // ECONNRESET: the client closed with the taken byte still unread
        // (it sent and went without waiting).  The kernel reports that
        // before the messages queued ahead of the close, which are all
        // still there, and reports it once.
        if (err == EINTR || err == ECONNRESET) return Received::Again;
        if (err == EAGAIN || err == EWOULDBLOCK) return Received::Done;
        return Received::Ended;
    }
    bool empty = false;
    size_t most = 0;
    for (int i = 0; i < n; ++i) {
        size_t len = s.msgs[i].msg_len;
        if (len == 0) {
            empty = true;
            continue;
        }
        if (len > kMaxMessage || (s.msgs[i].msg_hdr.msg_flags & MSG_TRUNC))
            return Received::Ended;  // an overlong message breaks the wire
        into.push(static_cast<const uint8_t*>(s.iov[i].iov_base), len);
        *added += len;
        if (len > most) most = len;
    }
    if (most) *longest = most;
    if (empty && PeerGone(fd)) return QueuedBytes(fd) > 0 ? Received::Again : Received::Ended;
    return n == static_cast<int>(s.asked) ? Received::Again : Received::Done;
}

Received PipeInstance::takeLocal(const Scratch& s, int n, int err, size_t* added) noexcept {
    return endIfEnded(PackLocal(s, n, err, conn->fd, buf, added, &conn->longest));
}

Received PipeInstance::endIfEnded(Received r) noexcept {
    if (r == Received::Ended) endConnection();
    return r;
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
