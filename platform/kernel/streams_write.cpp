/*
 * StreamWrite: one call, one message.  The bytes go in text mode, each line
 * feed as carriage return and line feed, except the four bytes right behind
 * the first zero byte: in a log record those are the sender's process and
 * thread ids, raw 16-bit values that must reach the logger as they were
 * (a process id of 10 is 0A 00 and stays so).  A local message is one
 * SOCK_SEQPACKET send; a TCP message is one length frame, sent through the
 * stream's TLS session when it has one.  The count
 * returned is the caller's bytes, the added carriage returns not counted.
 * Sends ignore SIGPIPE: a logger that went away is a -1, never a signal.
 * Over TCP a send to a logger that has closed still succeeds once (the
 * kernel learns of the end only from the answer to it), so a TCP stream
 * whose far end has shut its side fails before it sends: the logger never
 * sends after its one byte, so that end means it is gone.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "platform/doscalls.h"
#include "platform/kernel/streams.h"
#include "platform/kernel/tls_client.h"

using namespace qelm::kernel;

namespace {

// Translated copy of in[0..n) at out; returns its length.
size_t Translate(const uint8_t* in, size_t n, uint8_t* out) noexcept {
    const uint8_t* zero = static_cast<const uint8_t*>(memchr(in, 0, n));
    size_t rawFrom = zero ? static_cast<size_t>(zero - in) + 1 : n;
    size_t rawTo = rawFrom + 4 < n ? rawFrom + 4 : n;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (in[i] == 0x0A && (i < rawFrom || i >= rawTo)) out[o++] = 0x0D;
        out[o++] = in[i];
    }
    return o;
}

bool FarEndClosed(int fd) noexcept {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool SendAll(int fd, const uint8_t* p, size_t n, bool stream) noexcept {
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!stream && static_cast<size_t>(r) != n) return false;
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

extern "C" int StreamWrite(int handle, const VOID* pv, unsigned cb) {
    Transport kind;
    std::shared_ptr<TlsStream> tls;
    if (!StreamKindOf(handle, &kind, &tls) || (!pv && cb)) return -1;
    // An empty message would read as the end of the connection.
    if (cb == 0) return 0;
    if (cb > kMaxMessage) return -1;
    if (kind == Transport::Tcp && FarEndClosed(handle)) return -1;
    const uint8_t* in = static_cast<const uint8_t*>(pv);

    uint8_t small[4 + 2 * 1024];
    size_t need = 4 + 2 * static_cast<size_t>(cb);
    uint8_t* buf = need <= sizeof small ? small : static_cast<uint8_t*>(malloc(need));
    if (!buf) return -1;
    size_t len = Translate(in, cb, buf + 4);
    int result = -1;
    if (len <= kMaxMessage) {
        bool ok;
        if (kind == Transport::Tcp) {
            FrameHeader(buf, static_cast<uint32_t>(len));
            ok = tls ? tls->sendAll(buf, 4 + len) : SendAll(handle, buf, 4 + len, true);
        } else {
            ok = SendAll(handle, buf + 4, len, false);
        }
        if (ok) result = static_cast<int>(cb);
    }
    if (buf != small) free(buf);
    return result;
}
