/*
 * A pipe instance's life: connected to a client handed over by the name's
 * acceptor, read message by message, disconnected, connected again, closed.
 * Receiving into the buffer is pipes_receive.cpp (the rule), pipes_drain.cpp
 * and pipes_pump.cpp; the acceptor and the name are pipes_name.cpp.  Every function here runs under PipeLock(),
 * except the blocking wait of a read in blocking mode, which drops it.
 */
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"

namespace qelm::kernel {

Conn::~Conn() {
    if (fd >= 0) ::close(fd);
}

void PipeInstance::account() noexcept {
    if (!sem) return;
    size_t now = held();
    sem->held = sem->held - counted + now;
    counted = now;
    if (sem->heldBack && sem->held < kSemResumeMark) {
        sem->heldBack = false;
        for (PipeInstance* other : sem->attached)
            if (other->held() < kInstanceResumeMark) other->arm();
    }
}

bool PipeInstance::mayResume() const noexcept {
    return held() < kInstanceResumeMark && !(sem && sem->heldBack);
}

size_t PipeInstance::room() const noexcept {
    size_t own = held();
    size_t room = kInstanceBufferLimit - std::min(kInstanceBufferLimit, own);
    if (!sem) return room;
    size_t total = sem->held - counted + own;
    return std::min(room, kSemHeldLimit - std::min(kSemHeldLimit, total));
}

void PipeInstance::updateReady() noexcept {
    account();
    bool now = sem && state == PipeState::Connected && (!buf.empty() || hasCloseToReport());
    if (now == ready) return;
    ready = now;
    if (!sem) return;
    sem->readyCount += now ? 1 : -1;
    if (now && sem->sleepers > 0) SysSemWake(*sem);
}

void PipeInstance::arm() noexcept {
    if (armed || !sem || !conn || peerClosed || state != PipeState::Connected) return;
    // Exclusive, the waiter's watch entry first: one readable socket wakes
    // one thread, the waiter when it sleeps with nothing buffered
    // (semaphores_system.cpp), else the pump.  A client's end makes the
    // socket readable too, so EPOLLIN alone (all that exclusive entries
    // take) tells it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = this;
    watched = sem->watchFd >= 0 && epoll_ctl(sem->watchFd, EPOLL_CTL_ADD, conn->fd, &ev) == 0;
    // To the pump with fewer sockets.  A turn the old pump still runs on
    // this instance is no matter: it is marked pumping, so no other starts.
    unsigned slot = 0;
    for (unsigned i = 1; i < kPumps; ++i)
        if (sem->pumpArmed[i] < sem->pumpArmed[slot]) slot = i;
    if (epoll_ctl(sem->pumpFd[slot], EPOLL_CTL_ADD, conn->fd, &ev) != 0) {
        if (watched) epoll_ctl(sem->watchFd, EPOLL_CTL_DEL, conn->fd, nullptr);
        watched = false;
        return;
    }
    armed = true;
    pumpSlot = slot;
    ++sem->pumpArmed[slot];
}

// Removed rather than muted: an idle entry would still report EPOLLHUP and
// keep a waiter spinning.
void PipeInstance::disarm() noexcept {
    if (!armed) return;
    armed = false;
    if (!sem) return;
    --sem->pumpArmed[pumpSlot];
    if (conn) epoll_ctl(sem->pumpFd[pumpSlot], EPOLL_CTL_DEL, conn->fd, nullptr);
    if (conn && watched) epoll_ctl(sem->watchFd, EPOLL_CTL_DEL, conn->fd, nullptr);
    watched = false;
}

void PipeInstance::endConnection() noexcept {
    peerClosed = true;
    disarm();
    // Tells a client that broke the wire that it is gone; the number stays
    // ours until the disconnect, so no other socket can take it meanwhile.
    if (conn) shutdown(conn->fd, SHUT_RDWR);
}

void PipeInstance::connectTo(Pending&& p) noexcept {
    if (state == PipeState::Listening && name) {
        auto& w = name->waiting;
        w.erase(std::remove(w.begin(), w.end(), this), w.end());
    }
    conn = std::move(p.conn);
    state = PipeState::Connected;
    peerClosed = closeReported = pumping = false;
    buf.clear();
    // The one byte a client ever gets: "an instance has you".  A client
    // already gone keeps what it sent; the reader sees its close.
    send(conn->fd, &kAnswerTaken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (conn->kind == Transport::Tcp && !p.early.empty()) feedTcp(p.early.data(), p.early.size());
    if (!sem || !sem->heldBack) arm();
    updateReady();
    wake.notify_all();
}

void PipeInstance::disconnect() noexcept {
    if (state == PipeState::Listening) {
        if (name) {
            auto& w = name->waiting;
            w.erase(std::remove(w.begin(), w.end(), this), w.end());
        }
        state = PipeState::Disconnected;
        wake.notify_all();
        return;
    }
    if (state != PipeState::Connected) return;
    disarm();
    if (conn) shutdown(conn->fd, SHUT_RDWR);  // wakes a blocking read
    if (sem) sem->pumpTurnEnd.notify_all();   // and one that waits for the pump
    conn.reset();
    buf.clear();
    peerClosed = closeReported = pumping = false;
    state = PipeState::Disconnected;
    updateReady();
}

void PipeInstance::attach(std::shared_ptr<SysSem> s, USHORT k) noexcept {
    if (s != sem) {
        detach();
        sem = std::move(s);
        if (sem) sem->attached.push_back(this);
    }
    key = k;
    if (!sem) return;
    SysSemStartPump(sem);
    if (held() < kInstanceBufferLimit && !sem->heldBack) arm();
    updateReady();
}

void PipeInstance::detach() noexcept {
    if (!sem) return;
    disarm();
    if (ready) {
        --sem->readyCount;
        ready = false;
    }
    sem->held -= counted;
    counted = 0;
    auto& a = sem->attached;
    a.erase(std::remove(a.begin(), a.end(), this), a.end());
    sem->pumpTurnEnd.notify_all();  // a blocking read waiting for the pump looks again
    sem.reset();
}

USHORT PipeInstance::read(void* out, USHORT len, USHORT* got) noexcept {
    *got = 0;
    std::unique_lock<std::mutex> g(PipeLock());
    for (;;) {
        if (state != PipeState::Connected) return ERROR_PIPE_NOT_CONNECTED;
        if (buf.empty() && !peerClosed && !pumping) drain(kInstanceBufferLimit);
        if (!buf.empty()) break;
        if (peerClosed) return NO_ERROR;  // end of the connection: 0 bytes
        if (nonBlocking) return ERROR_NO_DATA;
        std::shared_ptr<Conn> c = conn;
        if (sem && armed) {
            // The semaphore's pump reads this socket, and may take what a
            // poll here would wait for: wait for its turns instead (a
            // disconnect or detach wakes the wait as well).
            std::shared_ptr<SysSem> s = sem;
            s->pumpTurnEnd.wait(g);
            if (conn != c) return ERROR_PIPE_NOT_CONNECTED;
            continue;
        }
        // Blocking mode: wait for the socket without the lock.  A disconnect
        // or close shuts the socket down, which ends the poll.
        g.unlock();
        pollfd pfd{c->fd, POLLIN | POLLRDHUP, 0};
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
        }
        g.lock();
        if (conn != c) return ERROR_PIPE_NOT_CONNECTED;
    }

    USHORT rc = NO_ERROR;
    uint8_t* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    if (messageRead) {
        size_t left = buf.frontLeft();
        done = std::min<size_t>(left, len);
        if (done) memcpy(dst, buf.frontData(), done);
        buf.consume(done);
        if (done < left) rc = ERROR_MORE_DATA;
    } else {
        // Byte read mode: the boundaries do not count.
        while (done < len && !buf.empty()) {
            size_t take = std::min<size_t>(buf.frontLeft(), len - done);
            memcpy(dst + done, buf.frontData(), take);
            buf.consume(take);
            done += take;
        }
    }
    *got = static_cast<USHORT>(done);
    if (!armed && !peerClosed && mayResume()) arm();
    updateReady();
    return rc;
}

USHORT PipeInstance::takeAll(MessageBuffer& out) noexcept {
    out.drop();
    std::lock_guard<std::mutex> g(PipeLock());
    if (state != PipeState::Connected) return ERROR_PIPE_NOT_CONNECTED;
    if (buf.empty() && !peerClosed && !pumping) drain(kInstanceBufferLimit);
    if (buf.empty()) return peerClosed ? NO_ERROR : ERROR_NO_DATA;
    buf.handOver(out);
    if (!armed && !peerClosed && mayResume()) arm();
    updateReady();
    return NO_ERROR;
}

USHORT PipeInstance::write(const void*, USHORT, USHORT* put) noexcept {
    // The logger's pipes carry records one way: nothing goes back to a client.
    *put = 0;
    return ERROR_ACCESS_DENIED;
}

USHORT PipeInstance::close() noexcept {
    std::shared_ptr<PipeName> last;
    {
        std::lock_guard<std::mutex> g(PipeLock());
        if (state == PipeState::Closed) return NO_ERROR;
        disconnect();
        detach();
        state = PipeState::Closed;
        wake.notify_all();
        if (name) {
            auto& in = name->instances;
            in.erase(std::remove(in.begin(), in.end(), this), in.end());
            if (in.empty()) last = name;
        }
    }
    if (last) PipeNameRetire(last);
    return NO_ERROR;
}

} // namespace qelm::kernel
