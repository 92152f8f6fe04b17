/*
 * System semaphores ("\SEM\...") as the pipe layer sees them.  A SysSem owns
 * the flock that makes its name exclusive, an epoll set holding the eventfd
 * that DosSemClear, DosCloseSem and newly buffered data use to wake a
 * waiter, and, once an instance is attached, the pumps: kPumps threads of
 * their own, each waiting on an epoll set of its own over the sockets of the
 * attached instances given to it, moving what clients send into their
 * instances' buffers, so that receiving overlaps with the waiter's work on
 * what was received before and with the other pumps' receiving.  RAM semaphores
 * (semaphores_ram.cpp) are plain words in the caller's data and need none
 * of this.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os2types.h"

namespace qelm::kernel {

class PipeInstance;

// Pump threads per system semaphore.  An armed instance is in exactly one
// pump's set, so one thread receives from one socket and message order stays.
constexpr unsigned kPumps = 2;
static_assert(kPumps == 2, "SysSem::pumpFd lists one -1 per pump");

struct SysSem {
    ~SysSem();

    std::string path;        // R/SEM/...; unlinked by DosCloseSem
    int lockFd = -1;         // holds the exclusive flock while the name is ours
    int epollFd = -1;        // the waiter's set: wakeFd only
    int wakeFd = -1;         // eventfd: DosSemClear, DosCloseSem, an instance turning ready
    int pumpFd[kPumps] = {-1, -1};  // each pump's set: its armed sockets, level-triggered
    int pumpWakeFd = -1;     // eventfd in every pumpFd: DosCloseSem stops the pumps
    int watchFd = -1;        // the idle waiter's set: wakeFd and every armed socket, exclusive
    std::thread pump[kPumps];  // started by the first attach; set under the lock
    std::condition_variable pumpTurnEnd;  // a pump let go of an instance
    // Guarded by PipeLock():
    bool clearFlag = true;   // DosSemClear was called since the last request
    bool closed = false;     // DosCloseSem ran; waiters return an error
    int readyCount = 0;      // attached instances with data or an unreported close
    int sleepers = 0;        // threads in epoll_wait: only then is a wake written
    bool wakeWritten = false;  // wakeFd holds a wake no waiter has read yet: no second write
    std::vector<PipeInstance*> attached;  // instances remove themselves on detach
    size_t rotor = 0;        // where the next state query starts (fairness)
    int pumpArmed[kPumps] = {};  // armed instances per pump: a new arm goes to the lighter
    bool pumpBusy[kPumps] = {};  // the pump's last round found a flood: the waiter does not watch
    size_t held = 0;         // what the attached instances hold together (their held()), against kSemHeldLimit
    bool heldBack = false;   // instances were taken out for the total: back in once it falls below kSemResumeMark
};

// The live system semaphore behind a handle, or null (a RAM semaphore, or
// one already closed).
std::shared_ptr<SysSem> SysSemFind(HSEM hsem) noexcept;

// Under the lock: wakes whoever waits on the semaphore's epoll set, unless
// a wake is already written and unread.
void SysSemWake(SysSem& sem) noexcept;

// Under the lock: starts the semaphore's pumps unless they run (or the
// semaphore is closed).  The thread body is in pipes_pump.cpp.
void SysSemStartPump(const std::shared_ptr<SysSem>& sem) noexcept;
void PumpRun(std::shared_ptr<SysSem> sem, unsigned slot) noexcept;
// Under the lock: once no pump is in a turn, receives what the pumps'
// readable sockets hold into their instances (pipes_drain.cpp).
void SysSemDrainReadable(SysSem& sem, std::unique_lock<std::mutex>& g) noexcept;
// Under the lock, for a waiter a socket woke: receives a little from each
// readable socket of the watch set that no pump is on, without waiting for
// the pumps.
void SysSemTakeWatched(SysSem& sem) noexcept;

// RAM semaphores: hsem is the address of a ULONG, 0 when clear.
USHORT RamSemRequest(ULONG* word, LONG timeoutMs) noexcept;
USHORT RamSemClear(ULONG* word) noexcept;
USHORT RamSemSet(ULONG* word) noexcept;

} // namespace qelm::kernel
