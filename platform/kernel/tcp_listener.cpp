/*
 * The TCP listener.  One thread accepts peers and waits (with a deadline)
 * for each one's first frame, the name of the pipe it wants ("\PIPE\...").
 * A known name hands the connection, with any bytes that came behind the
 * name, to that pipe's acceptor, where the same rules hold as for a local
 * client: an instance takes it and the 0x01 byte goes back, or nobody does
 * within the grace time and it is closed.  An unknown name, a malformed
 * frame or silence closes the connection and touches nothing else.
 */
#include "platform/kernel/tcp_listener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kNameDeadline = std::chrono::seconds(3);  // for the name frame
constexpr size_t kMaxName = 259;
constexpr size_t kMaxGreeting = 256;                     // peers still naming a pipe

struct Greeting {
    int fd;
    std::vector<uint8_t> in;
    Clock::time_point deadline;
};

// Guarded by its own lock, taken only by Start and Stop (never under PipeLock).
struct Listener {
    std::mutex lock;
    int users = 0;
    int listenFd = -1;
    int wakeFd = -1;
    int port = 0;
    std::thread thread;
};

Listener& L() noexcept {
    static auto* l = new Listener;
    return *l;
}

int OpenListener(const char* where, int* portOut) noexcept {
    char host[256] = "", port[32] = "";
    const char* colon = strrchr(where, ':');
    if (!colon) {
        snprintf(port, sizeof port, "%s", where);
    } else if (!TcpSplitHostPort(where, host, sizeof host, port, sizeof port) || !*port) {
        return -1;
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (getaddrinfo(*host ? host : nullptr, port, &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) break;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *portOut = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// Reads what the peer sent; true when the greeting is done (handed on or
// refused) and the entry can go.
bool Greet(Greeting& gr) noexcept {
    uint8_t tmp[4096];
    ssize_t r = recv(gr.fd, tmp, sizeof tmp, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (r <= 0) {
        ::close(gr.fd);
        return true;
    }
    gr.in.insert(gr.in.end(), tmp, tmp + r);
    if (gr.in.size() < 4) return false;
    uint32_t len = uint32_t(gr.in[0]) | uint32_t(gr.in[1]) << 8 | uint32_t(gr.in[2]) << 16 | uint32_t(gr.in[3]) << 24;
    if (len < 7 || len > kMaxName) {
        ::close(gr.fd);
        return true;
    }
    if (gr.in.size() < 4 + len) return false;
    std::string name(reinterpret_cast<const char*>(gr.in.data() + 4), len);
    std::string key = PipeFold(name.c_str());
    bool ok = name.find('\0') == std::string::npos && key.compare(0, 6, "\\PIPE\\") == 0;
    std::lock_guard<std::mutex> g(PipeLock());
    std::shared_ptr<PipeName> pn = ok ? PipeNameFind(key) : nullptr;
    if (!pn || pn->stopping) {
        ::close(gr.fd);
        return true;
    }
    Pending p;
    p.conn = std::make_shared<Conn>(gr.fd, Transport::Tcp);
    p.early.assign(gr.in.begin() + 4 + len, gr.in.end());
    PipeOffer(*pn, std::move(p));
    return true;
}

void Run(int listenFd, int wakeFd) noexcept {
    std::vector<Greeting> greetings;
    std::vector<pollfd> fds;
    for (;;) {
        Clock::time_point now = Clock::now();
        int timeout = -1;
        for (size_t i = 0; i < greetings.size();) {
            if (greetings[i].deadline <= now) {
                ::close(greetings[i].fd);  // said nothing in time
                greetings.erase(greetings.begin() + static_cast<ptrdiff_t>(i));
                continue;
            }
            int ms = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(greetings[i].deadline - now).count());
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
            ++i;
        }
        fds.assign({{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}});
        for (const Greeting& gr : greetings) fds.push_back({gr.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), timeout) < 0) continue;
        if (fds[1].revents) {
            for (Greeting& gr : greetings) ::close(gr.fd);
            return;
        }
        // Greetings first: the indexes of fds follow the vector as it was.
        size_t keep = 0;
        for (size_t i = 0; i < greetings.size(); ++i) {
            if (fds[i + 2].revents && Greet(greetings[i])) continue;
            greetings[keep++] = std::move(greetings[i]);
        }
        greetings.resize(keep);
        if (fds[0].revents) {
            for (;;) {
                int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // Out of descriptors: pause rather than spin on the queue.
                    if (errno == EMFILE || errno == ENFILE) poll(&fds[1], 1, 100);
                    break;
                }
                if (greetings.size() >= kMaxGreeting) {
                    ::close(fd);  // too many peers say nothing: the newest goes
                    continue;
                }
                greetings.push_back({fd, {}, Clock::now() + kNameDeadline});
            }
        }
    }
}

} // namespace

bool TcpSplitHostPort(const char* text, char* host, unsigned hostSize, char* port, unsigned portSize) noexcept {
    const char* end = text + strlen(text);
    const char* hostBegin = text;
    const char* hostEnd = end;
    const char* portBegin = nullptr;
    if (*text == '[') {
        const char* close = strchr(text, ']');
        if (!close) return false;
        hostBegin = text + 1, hostEnd = close;
        if (close[1] == ':') portBegin = close + 2;
        else if (close[1]) return false;
    } else {
        const char* colon = strchr(text, ':');
        // More than one colon and no brackets: an IPv6 address without a port.
        if (colon && !strchr(colon + 1, ':')) hostEnd = colon, portBegin = colon + 1;
    }
    size_t hl = static_cast<size_t>(hostEnd - hostBegin);
    if (hl + 1 > hostSize) return false;
    memcpy(host, hostBegin, hl);
    host[hl] = 0;
    if (portBegin) {
        size_t pl = static_cast<size_t>(end - portBegin);
        if (pl == 0 || pl + 1 > portSize || strspn(portBegin, "0123456789") != pl) return false;
        memcpy(port, portBegin, pl + 1);
    }
    return true;
}

void TcpListenerStart() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (++l.users != 1) return;
    const char* where = getenv("QELM_LISTEN");
    if (!where || !*where) return;
    int port = 0;
    int fd = OpenListener(where, &port);
    int wake = fd >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (fd < 0 || wake < 0) {
        if (fd >= 0) ::close(fd);
        fprintf(stderr, "qelm: cannot listen on QELM_LISTEN=%s: %s\n", where, strerror(errno));
        return;
    }
    l.listenFd = fd, l.wakeFd = wake, l.port = port;
    l.thread = std::thread(Run, fd, wake);
}

void TcpListenerStop() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.users == 0 || --l.users != 0 || !l.thread.joinable()) return;
    uint64_t one = 1;
    (void)!::write(l.wakeFd, &one, sizeof one);
    l.thread.join();
    ::close(l.listenFd);
    ::close(l.wakeFd);
    l.listenFd = l.wakeFd = -1;
    l.port = 0;
}

int TcpListenerPort() noexcept {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    return l.port;
}

} // namespace qelm::kernel
