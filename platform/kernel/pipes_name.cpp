/*
 * Pipe names of this process: the listening SOCK_SEQPACKET socket at
 * R/PIPE/..., and one acceptor thread per name that accepts every
 * connection at once and hands it to an instance waiting in
 * DosConnectNmPipe.  A connection that finds no instance waiting is kept
 * until an instance takes it.  Only while every instance has a client still
 * there (all of them made, none free or left by its client) does a
 * connection that has waited kHandOverGrace get closed, with kAnswerFull
 * in place of the byte that takes it: how a client learns that the logger
 * is full.  A client that sent
 * and closed without waiting for the byte so loses nothing while the logger
 * is merely slow to take it.  At most kMaxPending wait here; more wait in
 * the kernel's accept queue, which costs this process no descriptor.
 *
 * A socket file whose listener died is recognised (a connect to it is
 * refused) and replaced; a live one belongs to another server, and making
 * the pipe fails with ERROR_PIPE_BUSY.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/runtime_dir.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOutOfFilesPauseMs = 100;
// Accepted connections held for an instance; beyond, the accept queue holds them.
constexpr size_t kMaxPending = 256;

std::map<std::string, std::shared_ptr<PipeName>>& Names() noexcept {
    static auto* names = new std::map<std::string, std::shared_ptr<PipeName>>;
    return *names;
}

sockaddr_un UnixAddr(const std::string& path) noexcept {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), std::min(path.size(), sizeof a.sun_path - 1));
    return a;
}

// Whether a server listens at path: a refused connect means a dead one.
bool SocketLive(const std::string& path) noexcept {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return true;
    sockaddr_un a = UnixAddr(path);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    ::close(fd);
    return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

// The listening socket for path, or -1 with *rc set.
int Listen(const std::string& path, USHORT* rc) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *rc = ERROR_TOO_MANY_OPEN_FILES;
            return -1;
        }
        sockaddr_un a = UnixAddr(path);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            if (listen(fd, SOMAXCONN) == 0) return fd;
            ::close(fd);
            unlink(path.c_str());
            *rc = ERROR_ACCESS_DENIED;
            return -1;
        }
        int err = errno;
        ::close(fd);
        if (err != EADDRINUSE || attempt > 0) {
            *rc = ERROR_ACCESS_DENIED;
            return -1;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            *rc = ERROR_ACCESS_DENIED;  // not ours to remove
            return -1;
        }
        if (SocketLive(path)) {
            *rc = ERROR_PIPE_BUSY;  // another server has this name
            return -1;
        }
        unlink(path.c_str());  // left by a server that died
    }
    *rc = ERROR_ACCESS_DENIED;
    return -1;
}

// Under the lock: whether no instance can take a connection soon, because
// every instance the name may have exists and has a client that is still
// there.  An instance whose client has gone is about to be handed back,
// even when nobody has read its socket yet: the sockets are asked (without
// waiting; this runs only when a connection's grace has run out).
bool AllInUse(const PipeName& pn) noexcept {
    if (pn.maxInstances != 0 && pn.instances.size() < pn.maxInstances) return false;
    std::vector<pollfd> fds;
    fds.reserve(pn.instances.size());
    for (const PipeInstance* inst : pn.instances) {
        if (inst->state != PipeState::Connected || inst->peerClosed || !inst->conn) return false;
        fds.push_back({inst->conn->fd, POLLRDHUP, 0});
    }
    if (poll(fds.data(), fds.size(), 0) <= 0) return true;
    for (const pollfd& p : fds)
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    return true;
}

// Under the lock: closes, with the byte that says the logger is full, the
// connections that waited their grace while all instances are in use; the
// others wait on.
void ExpirePending(PipeName& pn, Clock::time_point now) noexcept {
    if (pn.pending.empty() || pn.pending.front().deadline > now) return;
    if (!AllInUse(pn)) {
        for (Pending& p : pn.pending) {
            if (p.deadline > now) break;
            p.deadline = now + kHandOverGrace;
        }
        return;
    }
    while (!pn.pending.empty() && pn.pending.front().deadline <= now) {
        send(pn.pending.front().conn->fd, &kAnswerFull, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        pn.pending.pop_front();
    }
}

void Acceptor(std::shared_ptr<PipeName> pn) noexcept {
    for (;;) {
        int timeout = -1;
        bool room = true;
        {
            std::lock_guard<std::mutex> g(PipeLock());
            if (pn->stopping) return;
            Clock::time_point now = Clock::now();
            ExpirePending(*pn, now);
            if (!pn->pending.empty()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(pn->pending.front().deadline - now);
                timeout = static_cast<int>(left.count());
            }
            room = pn->pending.size() < kMaxPending;
        }
        // Full of waiting connections: leave the rest in the accept queue
        // until an instance takes one (PipeTakePending wakes us).
        pollfd fds[2] = {{room ? pn->listenFd : -1, POLLIN, 0}, {pn->wakeFd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) continue;
        if (fds[1].revents) {
            uint64_t v;
            while (::read(pn->wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
            }
        }
        if (!fds[0].revents) continue;
        for (;;) {
            int fd = accept4(pn->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors: the queue stays readable, so pause
                // rather than spin; clients wait in the accept queue.
                if (errno == EMFILE || errno == ENFILE) poll(&fds[1], 1, kOutOfFilesPauseMs);
                break;
            }
            Pending p;
            p.conn = std::make_shared<Conn>(fd, Transport::Local);
            std::lock_guard<std::mutex> g(PipeLock());
            if (pn->stopping) return;
            PipeOffer(*pn, std::move(p));
            if (pn->pending.size() >= kMaxPending) break;
        }
    }
}

} // namespace

std::string PipeFold(const char* name) {
    std::string k(name);
    for (char& c : k)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return k;
}

PipeName::~PipeName() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
}

std::shared_ptr<PipeName> PipeNameFind(const std::string& key) noexcept {
    auto it = Names().find(key);
    return it == Names().end() ? nullptr : it->second;
}

void PipeOffer(PipeName& pn, Pending&& p) noexcept {
    if (!pn.waiting.empty()) {
        PipeInstance* inst = pn.waiting.front();
        pn.waiting.pop_front();
        inst->connectTo(std::move(p));
        return;
    }
    bool first = pn.pending.empty();
    p.deadline = Clock::now() + kHandOverGrace;
    pn.pending.push_back(std::move(p));
    if (first) {
        // The acceptor sleeps without a deadline: give it this one.
        uint64_t one = 1;
        (void)!::write(pn.wakeFd, &one, sizeof one);
    }
}

bool PipeTakePending(PipeName& pn, Pending* out) noexcept {
    if (pn.pending.empty()) return false;
    bool wasFull = pn.pending.size() >= kMaxPending;
    *out = std::move(pn.pending.front());
    pn.pending.pop_front();
    if (wasFull) {
        // The acceptor stopped accepting at the cap: room again.
        uint64_t one = 1;
        (void)!::write(pn.wakeFd, &one, sizeof one);
    }
    return true;
}

// Under the lock: the name for a new instance, made (with its socket and
// acceptor) when this is the first.  Null with *rc set on failure.
std::shared_ptr<PipeName> PipeNameForInstance(const char* pszName, unsigned maxInstances,
                                              USHORT* rc, bool* made) noexcept {
    std::string key = PipeFold(pszName);
    *made = false;
    if (auto pn = PipeNameFind(key)) {
        if (pn->maxInstances && pn->instances.size() >= pn->maxInstances) {
            *rc = ERROR_PIPE_BUSY;
            return nullptr;
        }
        return pn;
    }
    std::string path;
    if (!RuntimePath(key.c_str(), path)) {
        *rc = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    int lfd = Listen(path, rc);
    if (lfd < 0) return nullptr;
    auto pn = std::make_shared<PipeName>();
    pn->key = key;
    pn->path = path;
    pn->listenFd = lfd;
    pn->maxInstances = maxInstances;
    pn->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (pn->wakeFd < 0) {
        unlink(path.c_str());
        *rc = ERROR_TOO_MANY_OPEN_FILES;
        return nullptr;
    }
    pn->acceptor = std::thread(Acceptor, pn);
    Names()[key] = pn;
    *made = true;
    return pn;
}

void PipeNameRetire(const std::shared_ptr<PipeName>& pn) noexcept {
    {
        std::lock_guard<std::mutex> g(PipeLock());
        if (pn->stopping) return;
        // A new instance of the name may have come meanwhile: keep it then.
        if (!pn->instances.empty()) return;
        pn->stopping = true;
        // The file goes with the name, under the same lock: a DosMakeNmPipe
        // of it that follows finds no live socket in its way, and no later
        // unlink can take the file of the instance it makes.  The socket
        // itself no longer answers (a connect is refused) until its close.
        auto it = Names().find(pn->key);
        if (it != Names().end() && it->second == pn) {
            Names().erase(it);
            unlink(pn->path.c_str());
        }
        shutdown(pn->listenFd, SHUT_RDWR);
        pn->pending.clear();
        uint64_t one = 1;
        (void)!::write(pn->wakeFd, &one, sizeof one);
    }
    if (pn->acceptor.joinable()) {
        if (pn->acceptor.get_id() == std::this_thread::get_id()) pn->acceptor.detach();
        else pn->acceptor.join();
    }
    // The acceptor is gone: nobody polls the descriptor any more.
    ::close(pn->listenFd);
    pn->listenFd = -1;
    TcpListenerStop();
}

} // namespace qelm::kernel
