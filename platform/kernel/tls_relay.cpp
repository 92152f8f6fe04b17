/*
 * One thread, one epoll set, level-triggered: every event on either end of
 * a link runs that link's pump, which moves what it can both ways and then
 * says what it waits for.  A link ends when the pipes layer lets its end go
 * (the instance disconnected or the connection was closed); the peer's end
 * of TLS only shuts the pair's write side, after the bytes before it.
 */
#include "platform/kernel/tls_relay.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kernel/quiet_pipe.h"
#include "platform/kernel/tls_lib.h"
#include "platform/kernel/tls_server.h"

namespace qelm::kernel {

namespace {

constexpr size_t kHeld = 65536;  // decrypted bytes held for the pair at most

const TlsLib& T() noexcept { return *TlsLoad(nullptr); }

} // namespace

struct TlsRelay::Link {
    int peer = -1;              // the TLS socket
    int inner = -1;             // the relay's end of the pair
    TlsSsl ssl;
    std::vector<uint8_t> in;    // decrypted, for the pair
    std::vector<uint8_t> out;   // from the pair, for the peer
    bool peerEnded = false;     // TLS closed or broke: read no more
    bool innerShut = false;     // the pair's write side is shut
    bool innerEnded = false;    // the pipes layer let go
    bool wantWrite = false;     // TLS waits for the peer socket to take bytes
    bool peerWatched = false;

    ~Link() {
        if (ssl && !peerEnded) TlsGoodbye(ssl.get());
        ssl.reset();
        if (peer >= 0) ::close(peer);
        if (inner >= 0) ::close(inner);
    }

    // Moves what it can; false once the link is done.
    bool pump() noexcept {
        wantWrite = false;
        // A read stops at kHeld, which may fall inside a TLS record: the
        // rest is then in the session, not in the socket, and no event
        // would come for it.  So read on while the session holds bytes and
        // the pair takes what was read.
        for (;;) {
            if (!peerEnded && in.size() < kHeld) {
                TlsStep s = TlsReadSome(ssl.get(), in, kHeld);
                if (s == TlsStep::Failed) peerEnded = true;
                if (s == TlsStep::WantWrite) wantWrite = true;
            }
            while (!in.empty()) {
                ssize_t w = send(inner, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && errno == EAGAIN) break;
                if (w < 0) return false;  // the pipes layer has gone
                in.erase(in.begin(), in.begin() + w);
            }
            if (peerEnded || !in.empty() || T().SSL_pending(ssl.get()) <= 0) break;
        }
        if (peerEnded && in.empty() && !innerShut) {
            shutdown(inner, SHUT_WR);
            innerShut = true;
        }
        uint8_t tmp[512];
        for (;;) {
            ssize_t r = recv(inner, tmp, sizeof tmp, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                out.insert(out.end(), tmp, tmp + r);
                continue;
            }
            if (r == 0 || errno != EAGAIN) innerEnded = true;
            break;
        }
        if (innerEnded) return false;
        while (!out.empty() && !peerEnded) {
            int w = T().SSL_write(ssl.get(), out.data(), static_cast<int>(out.size()));
            if (w > 0) {
                out.erase(out.begin(), out.begin() + w);
                continue;
            }
            int e = T().SSL_get_error(ssl.get(), w);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) wantWrite = e == SSL_ERROR_WANT_WRITE;
            else peerEnded = true, T().ERR_clear_error();
            break;
        }
        return true;
    }
};

TlsRelay::TlsRelay() noexcept = default;
TlsRelay::~TlsRelay() { stop(); }

bool TlsRelay::start() noexcept {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ < 0 || wakeFd_ < 0) {
        stop();
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void TlsRelay::stop() noexcept {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    incoming_.clear();
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    epollFd_ = wakeFd_ = -1;
}

int TlsRelay::add(int peerFd, TlsSsl ssl) noexcept {
    auto link = std::make_unique<Link>();
    link->peer = peerFd;
    link->ssl = std::move(ssl);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return -1;
    link->inner = pair[1];
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_ || !thread_.joinable()) {
            ::close(pair[0]);
            return -1;
        }
        incoming_.push_back(std::move(link));
    }
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    return pair[0];
}

void TlsRelay::run() noexcept {
    SigpipeBlockThread();  // a peer gone mid-write is an EPIPE

    std::vector<std::unique_ptr<Link>> links;
    auto watch = [this](Link* l, bool first) {
        epoll_event ev{};
        ev.data.ptr = l;
        ev.events = EPOLLIN | (l->in.empty() ? 0u : unsigned(EPOLLOUT));
        epoll_ctl(epollFd_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, l->inner, &ev);
        // The peer's socket: a second entry on the same link, told apart by
        // the low bit of the pointer (links are aligned).
        bool want = !l->peerEnded && (l->in.size() < kHeld || l->wantWrite);
        epoll_event pev{};
        pev.data.ptr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(l) | 1);
        pev.events = (l->in.size() < kHeld ? unsigned(EPOLLIN) : 0u) | (l->wantWrite ? unsigned(EPOLLOUT) : 0u);
        if (want && !l->peerWatched) epoll_ctl(epollFd_, EPOLL_CTL_ADD, l->peer, &pev);
        else if (want) epoll_ctl(epollFd_, EPOLL_CTL_MOD, l->peer, &pev);
        else if (l->peerWatched) epoll_ctl(epollFd_, EPOLL_CTL_DEL, l->peer, nullptr);
        l->peerWatched = want;
    };
    auto drop = [&](Link* l) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, l->inner, nullptr);
        if (l->peerWatched) epoll_ctl(epollFd_, EPOLL_CTL_DEL, l->peer, nullptr);
        for (auto& p : links)
            if (p.get() == l) {
                p = std::move(links.back());
                links.pop_back();
                break;
            }
    };
    epoll_event evs[64];
    for (;;) {
        int n = epoll_wait(epollFd_, evs, 64, -1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            auto tag = reinterpret_cast<uintptr_t>(evs[i].data.ptr);
            if (tag == 0) {
                uint64_t v;
                (void)!::read(wakeFd_, &v, sizeof v);
                std::vector<std::unique_ptr<Link>> fresh;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    if (stopping_) return;  // links close with the vector
                    fresh.swap(incoming_);
                }
                for (auto& l : fresh) {
                    Link* p = l.get();
                    links.push_back(std::move(l));
                    // The listener may have left decrypted bytes in the session.
                    if (!p->pump()) {
                        drop(p);
                        continue;
                    }
                    watch(p, true);
                }
                continue;
            }
            Link* l = reinterpret_cast<Link*>(tag & ~uintptr_t(1));
            // An event of a link dropped earlier in this batch: the pointer
            // is gone, so look for it.
            bool live = false;
            for (auto& p : links) live = live || p.get() == l;
            if (!live) continue;
            if (!l->pump()) drop(l);
            else watch(l, false);
        }
    }
}

} // namespace qelm::kernel
