/*
 * Opening a pipe stream: the connection to the logger and the wait for the
 * 0x01 byte by which an instance of the logger takes the client.  Local
 * names ("\PIPE\...") connect to the SOCK_SEQPACKET socket at R/PIPE/...;
 * remote names ("\\HOST\PIPE\...") connect by TCP to HOST and send the
 * pipe's name as the first frame.  Both give up at the deadline, so a
 * logger that is full or gone costs a client at most that long.  A remote
 * name "\\tls:HOST\PIPE\..." (or any remote name with QELM_TLS=1) speaks
 * the same frames inside TLS (tls_client.cpp).  A failed open says why in
 * a STREAM_* cause: the logger's answer byte where one came (full,
 * refused; a TLS record where a plain byte belongs means the logger speaks
 * TLS), else what the connect or the wait met.
 */
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/runtime_dir.h"
#include "platform/kernel/streams.h"
#include "platform/kernel/tcp_connect.h"
#include "platform/kernel/tls_client.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

// The cause a byte other than kAnswerTaken stands for.
USHORT AnswerCause(uint8_t b) noexcept {
    switch (b) {
    case kAnswerFull: return STREAM_FULL;
    case kAnswerRefused: return STREAM_REFUSED;
    case 0x15:  // a TLS alert record
    case 0x16:  // a TLS handshake record
        return STREAM_PEER_TLS;
    default: return STREAM_CLOSED;
    }
}

// Waits for the one byte that says an instance has us.
bool AwaitTaken(int fd, Clock::time_point deadline, USHORT* cause) noexcept {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, LeftMs(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *cause = STREAM_NO_ANSWER;
            return false;
        }
        uint8_t b = 0;
        ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r == 1 && b == kAnswerTaken) return true;
        *cause = r == 1 ? AnswerCause(b) : STREAM_CLOSED;
        return false;
    }
}

USHORT TcpCause(TcpFailure f) noexcept {
    switch (f) {
    case TcpFailure::Name: return STREAM_NAME_UNKNOWN;
    case TcpFailure::NoAnswer: return STREAM_NO_ANSWER;
    default: return STREAM_NO_LOGGER;
    }
}

// Descriptor 0 would read as "no stream" to a caller: move it up.
int NotZero(int fd) noexcept {
    if (fd != 0) return fd;
    int up = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return up;
}

int ConnectTcp(const char* host, const char* port, Clock::time_point deadline, USHORT* cause) noexcept {
    TcpFailure failure;
    int fd = TcpConnect(host, port, deadline, nullptr, 0, -1, &failure);
    if (fd < 0) {
        *cause = TcpCause(failure);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The cause of a failed handshake: a listener that refused us before TLS
// began, or that speaks plain text, says so with an alert of its own.
USHORT HandshakeCause(const char* why) noexcept {
    if (strstr(why, "alert access denied")) return STREAM_REFUSED;
    if (strstr(why, "alert protocol version")) return STREAM_PEER_PLAIN;
    return STREAM_TLS_FAILED;
}

// The handshake, the name frame and the wait for the byte, all inside TLS on
// the connected socket; then the socket blocks for the stream's sends.
bool ConnectTls(int fd, const uint8_t* frame, size_t n, Clock::time_point deadline,
                const std::shared_ptr<TlsStream>& tls, char* why, unsigned whySize, USHORT* cause) noexcept {
    *cause = STREAM_TLS_FAILED;
    if (!tls->attach(fd)) {
        snprintf(why, whySize, "TLS: no session");
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!tls->handshake(deadline, why, whySize)) {
        *cause = HandshakeCause(why);
        return false;
    }
    if (!tls->sendBefore(frame, n, deadline, why, whySize)) return false;
    uint8_t answered = 0;
    if (!tls->awaitTaken(deadline, why, whySize, &answered)) {
        // The logger's own answer, or an end without one, is no TLS fault.
        if (answered != 0) *cause = AnswerCause(answered);
        else if (!why[0]) *cause = STREAM_CLOSED;
        if (*cause != STREAM_TLS_FAILED) why[0] = 0;
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

} // namespace

int StreamConnectLocal(const char* pipeName, int deadlineMs, USHORT* cause) noexcept {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    std::string path;
    *cause = STREAM_BAD_NAME;
    if (!RuntimePath(pipeName, path)) return -1;
    *cause = STREAM_NO_LOGGER;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if ((fd = NotZero(fd)) < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() < sizeof a.sun_path ? path.size() : sizeof a.sun_path - 1);
    // A full accept queue makes connect wait: bound it by the deadline, then
    // let sends wait as long as the logger needs (back-pressure).
    timeval tv{deadlineMs / 1000, (deadlineMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) != 0 && errno == EINTR) {
    }
    int err = errno;
    tv = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rc != 0) {
        // A full accept queue makes connect wait: it gave up at the deadline.
        *cause = err == EAGAIN || err == EINPROGRESS || err == ETIMEDOUT ? STREAM_NO_ANSWER : STREAM_NO_LOGGER;
        ::close(fd);
        return -1;
    }
    if (!AwaitTaken(fd, deadline, cause)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int StreamConnectRemote(const char* name, int deadlineMs, std::shared_ptr<TlsStream>* tls, char* why,
                        unsigned whySize, USHORT* cause) noexcept {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    why[0] = 0;
    *cause = STREAM_BAD_NAME;
    // name is "\\HOST\PIPE\..." or "\\tls:HOST\PIPE\...": HOST runs to
    // the next backslash.
    const char* hostBegin = name + 2;
    const char* wantTls = getenv("QELM_TLS");
    bool useTls = wantTls && strcmp(wantTls, "1") == 0;
    if (strncasecmp(hostBegin, "tls:", 4) == 0) hostBegin += 4, useTls = true;
    const char* pipe = strchr(hostBegin, '\\');
    if (!pipe || pipe == hostBegin) return -1;
    HostPort hp;
    const char* splitWhy = "";
    if (!SplitHostPort(std::string_view(hostBegin, static_cast<size_t>(pipe - hostBegin)), &hp, &splitWhy))
        return -1;
    if (hp.port.empty()) {
        const char* env = getenv("QELM_PORT");
        int p = env && *env ? atoi(env) : kDefaultPort;
        if (p <= 0 || p > 65535) p = kDefaultPort;
        hp.port = std::to_string(p);
    }
    const char* host = hp.host.c_str();
    const char* port = hp.port.c_str();
    size_t nameLen = strlen(pipe);
    if (nameLen > 259) return -1;
    // TLS's files are read before the connect: a listener that has to make
    // room drops peers that have said nothing, and the ClientHello then
    // follows the connect at once.
    if (useTls && !(*tls = TlsClientSession(-1, host, why, whySize))) {
        *cause = STREAM_TLS_FAILED;
        return -1;
    }
    int fd = ConnectTcp(host, port, deadline, cause);
    if (fd >= 0) *cause = STREAM_NO_LOGGER;
    if (fd < 0 || (fd = NotZero(fd)) < 0) {
        tls->reset();
        return -1;
    }
    uint8_t frame[4 + 259];
    FrameHeader(frame, static_cast<uint32_t>(nameLen));
    memcpy(frame + 4, pipe, nameLen);
    bool taken = useTls ? ConnectTls(fd, frame, 4 + nameLen, deadline, *tls, why, whySize, cause)
                        : send(fd, frame, 4 + nameLen, MSG_NOSIGNAL) == static_cast<ssize_t>(4 + nameLen) &&
                              AwaitTaken(fd, deadline, cause);
    if (!taken) {
        tls->reset();
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace qelm::kernel
