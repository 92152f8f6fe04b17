/*
 * System semaphores and the semaphore calls.  A "\SEM\..." name is the file
 * R/SEM/... under an exclusive flock held by the process that created it:
 * a second creator, in this process or another, fails with
 * ERROR_ALREADY_EXISTS, and the lock dies with its holder, so a logger that
 * crashed leaves nothing that blocks the next one.
 *
 * A system semaphore counts as clear when DosSemClear was called since the
 * last request, or while an attached pipe instance has unread data or an
 * unreported close (pipes_instance.cpp keeps readyCount).  DosSemRequest
 * waits in epoll_wait without the lock; the eventfd in the set wakes it for
 * DosSemClear, DosCloseSem and an instance that turns ready.  Sockets are
 * watched by the semaphore's pumps (pipes_pump.cpp), which buffer what
 * arrives and so make instances ready.  Each armed socket is also in the
 * waiter's watch set, both entries exclusive with the waiter's first: a
 * waiter asleep with nothing buffered is the one thread the kernel wakes
 * for a record, and receives it itself; a busy one leaves it to the pump.
 *
 * Handles are small numbers (1 to 4095) cast to HSEM: no RAM semaphore
 * lives in the first page, so the two kinds never collide, and a closed
 * handle is refused rather than taken for an address.
 */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/runtime_dir.h"
#include "platform/kernel/semaphores.h"

namespace qelm::kernel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uintptr_t kMaxSysSem = 4095;

// A leaf lock: nothing else is taken while it is held.
struct Registry {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<SysSem>> sems;
    uintptr_t next = 1;
};

Registry& Reg() noexcept {
    static auto* r = new Registry;
    return *r;
}

bool IsSemName(PCSZ name) noexcept {
    if (!name || strlen(name) < 6) return false;
    std::string k = PipeFold(name);
    return k.compare(0, 5, "\\SEM\\") == 0;
}

// Opens and locks path; -1 with *rc set when another holder has it.
int LockName(const std::string& path, USHORT* rc) noexcept {
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *rc = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_ACCESS_DENIED;
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            *rc = ERROR_ALREADY_EXISTS;
            return -1;
        }
        // The holder before us unlinks the file before it lets go: a lock on
        // a file no longer at path is worth nothing, so try again.
        struct stat a, b;
        if (fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            return fd;
        ::close(fd);
    }
    *rc = ERROR_ALREADY_EXISTS;
    return -1;
}

void ResetWake(const SysSem& sem) noexcept {
    uint64_t v;
    while (::read(sem.wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

USHORT SysSemRequest(const std::shared_ptr<SysSem>& sem, LONG timeoutMs) noexcept {
    const bool forever = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    bool looked = false;
    // Asleep with nothing buffered while the pumps are not flooded, the
    // waiter watches the sockets as well and receives what comes itself:
    // one thread woken for a record, not a pump and then the waiter.  A look
    // that finds nothing to take (a pump still has the socket) leaves the
    // next sleep to the wake descriptor.
    bool watch = true;
    std::unique_lock<std::mutex> g(PipeLock());
    for (;;) {
        if (sem->closed) return ERROR_SEM_NOT_FOUND;
        if (sem->clearFlag || sem->readyCount > 0) {
            sem->clearFlag = false;
            return NO_ERROR;
        }
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 && looked) return ERROR_SEM_TIMEOUT;
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        looked = true;
        bool watching = watch && sem->watchFd >= 0 && !sem->pumpBusy[0] && !sem->pumpBusy[1];
        ++sem->sleepers;
        g.unlock();
        epoll_event ev[16];
        int n = epoll_wait(watching ? sem->watchFd : sem->epollFd, ev, 16, wait);
        g.lock();
        --sem->sleepers;
        bool sockets = false;
        bool woken = false;
        for (int i = 0; i < n; ++i) (ev[i].data.ptr ? sockets : woken) = true;
        // Whatever woke us, the flags at the top of the loop say what it meant.
        if (woken) {
            ResetWake(*sem);
            sem->wakeWritten = false;
        }
        watch = true;
        if (sockets && !sem->closed) {
            // Taken whatever else is ready: the kernel woke no pump for
            // these sockets, so what the waiter leaves may wait unseen.
            SysSemTakeWatched(*sem);
            // Nothing taken (a pump has the socket): the next sleep is the
            // wake descriptor's, which that pump's turn writes.
            if (sem->readyCount == 0) watch = false;
        }
    }
}

} // namespace

SysSem::~SysSem() {
    // A pump holds a reference while it runs: the last one may be its own.
    for (std::thread& t : pump)
        if (t.joinable()) t.detach();
    for (int fd : pumpFd)
        if (fd >= 0) ::close(fd);
    if (pumpWakeFd >= 0) ::close(pumpWakeFd);
    if (watchFd >= 0) ::close(watchFd);
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (lockFd >= 0) ::close(lockFd);
}

std::shared_ptr<SysSem> SysSemFind(HSEM hsem) noexcept {
    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.sems.find(reinterpret_cast<uintptr_t>(hsem));
    return it == r.sems.end() ? nullptr : it->second;
}

void SysSemWake(SysSem& sem) noexcept {
    // One unread wake is enough: the waiter looks at every flag once it runs.
    if (sem.wakeWritten) return;
    sem.wakeWritten = true;
    uint64_t one = 1;
    (void)!::write(sem.wakeFd, &one, sizeof one);
}

void SysSemStartPump(const std::shared_ptr<SysSem>& sem) noexcept {
    if (sem->closed) return;
    for (unsigned i = 0; i < kPumps; ++i)
        if (!sem->pump[i].joinable() && sem->pumpFd[i] >= 0) sem->pump[i] = std::thread(PumpRun, sem, i);
}

} // namespace qelm::kernel

using namespace qelm::kernel;

namespace {

// Not a live system semaphore and not a plausible RAM address either.
bool IsDeadHandle(HSEM hsem) noexcept { return reinterpret_cast<uintptr_t>(hsem) <= kMaxSysSem; }

} // namespace

extern "C" {

USHORT DosCreateSem(USHORT fNoExclusive, PHSYSSEM phsem, PCSZ pszSemName) {
    (void)fNoExclusive;
    if (!phsem) return ERROR_INVALID_PARAMETER;
    *phsem = nullptr;
    if (!IsSemName(pszSemName)) return ERROR_INVALID_PARAMETER;
    std::string path;
    if (!RuntimePath(pszSemName, path)) return ERROR_ACCESS_DENIED;

    auto sem = std::make_shared<SysSem>();
    sem->path = path;
    USHORT rc = NO_ERROR;
    sem->lockFd = LockName(path, &rc);
    if (sem->lockFd < 0) return rc;
    sem->epollFd = epoll_create1(EPOLL_CLOEXEC);
    sem->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sem->pumpWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake descriptor; instances carry their address
    bool pumpsOk = sem->pumpWakeFd >= 0;
    for (int& fd : sem->pumpFd) {
        fd = epoll_create1(EPOLL_CLOEXEC);
        epoll_event pev = ev;  // never read: once written it stops every pump
        pumpsOk = pumpsOk && fd >= 0 && epoll_ctl(fd, EPOLL_CTL_ADD, sem->pumpWakeFd, &pev) == 0;
    }
    if (sem->epollFd < 0 || sem->wakeFd < 0 || epoll_ctl(sem->epollFd, EPOLL_CTL_ADD, sem->wakeFd, &ev) != 0 ||
        !pumpsOk) {
        unlink(path.c_str());
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    // Without the watch set the waiter sleeps on the wake descriptor alone
    // and the pumps do all the receiving, as they do under load anyway.
    sem->watchFd = epoll_create1(EPOLL_CLOEXEC);
    if (sem->watchFd >= 0 && epoll_ctl(sem->watchFd, EPOLL_CTL_ADD, sem->wakeFd, &ev) != 0) {
        ::close(sem->watchFd);
        sem->watchFd = -1;
    }

    Registry& r = Reg();
    std::lock_guard<std::mutex> g(r.lock);
    for (uintptr_t tries = 0; tries < kMaxSysSem; ++tries) {
        uintptr_t id = r.next;
        r.next = r.next % kMaxSysSem + 1;
        if (r.sems.count(id)) continue;
        r.sems[id] = sem;
        *phsem = reinterpret_cast<HSEM>(id);
        return NO_ERROR;
    }
    unlink(path.c_str());
    return ERROR_TOO_MANY_SEMAPHORES;
}

USHORT DosSemRequest(HSEM hsem, LONG lTimeOut) {
    if (auto sem = SysSemFind(hsem)) return SysSemRequest(sem, lTimeOut);
    if (IsDeadHandle(hsem)) return ERROR_INVALID_HANDLE;
    return RamSemRequest(static_cast<ULONG*>(hsem), lTimeOut);
}

USHORT DosSemClear(HSEM hsem) {
    if (auto sem = SysSemFind(hsem)) {
        std::lock_guard<std::mutex> g(PipeLock());
        if (sem->closed) return ERROR_INVALID_HANDLE;
        sem->clearFlag = true;
        if (sem->sleepers > 0) SysSemWake(*sem);
        return NO_ERROR;
    }
    if (IsDeadHandle(hsem)) return ERROR_INVALID_HANDLE;
    return RamSemClear(static_cast<ULONG*>(hsem));
}

USHORT DosSemSet(HSEM hsem) {
    if (auto sem = SysSemFind(hsem)) {
        std::lock_guard<std::mutex> g(PipeLock());
        sem->clearFlag = false;
        return NO_ERROR;
    }
    if (IsDeadHandle(hsem)) return ERROR_INVALID_HANDLE;
    return RamSemSet(static_cast<ULONG*>(hsem));
}

USHORT DosCloseSem(HSEM hsem) {
    std::shared_ptr<SysSem> sem;
    {
        Registry& r = Reg();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.sems.find(reinterpret_cast<uintptr_t>(hsem));
        if (it == r.sems.end()) return ERROR_INVALID_HANDLE;
        sem = std::move(it->second);
        r.sems.erase(it);
    }
    {
        std::lock_guard<std::mutex> g(PipeLock());
        sem->closed = true;
        SysSemWake(*sem);  // a waiting DosSemRequest returns with an error
        uint64_t one = 1;
        (void)!::write(sem->pumpWakeFd, &one, sizeof one);
    }
    // Each pump ends its turn (keeping what it received) and sees the close
    // at its next look under the lock.  None starts once closed is set, so
    // the threads are read here without the lock.
    for (std::thread& t : sem->pump)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    {
        // Only now, with no turn under way: an instance left marked pumping
        // would never be read again.
        std::lock_guard<std::mutex> g(PipeLock());
        std::vector<PipeInstance*> attached = sem->attached;
        for (PipeInstance* inst : attached) {
            inst->pumping = false;
            inst->detach();
        }
    }
    // Unlinked while still locked, so that nobody locks a file that is gone.
    unlink(sem->path.c_str());
    ::close(sem->lockFd);
    sem->lockFd = -1;
    return NO_ERROR;
}

} // extern "C"
