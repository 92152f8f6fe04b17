/*
 * System semaphores ("\SEM\...") as the pipe layer sees them.  A SysSem owns
 * the flock that makes its name exclusive, an epoll set over the sockets of
 * the pipe instances attached to it, and an eventfd that DosSemClear and
 * DosCloseSem use to wake a waiter.  RAM semaphores (semaphores_ram.cpp) are
 * plain words in the caller's data and need none of this.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os2types.h"

namespace qelm::kernel {

class PipeInstance;

struct SysSem {
    ~SysSem();

    std::string path;        // R/SEM/...; unlinked by DosCloseSem
    int lockFd = -1;         // holds the exclusive flock while the name is ours
    int epollFd = -1;        // attached instance sockets, level-triggered
    int wakeFd = -1;         // eventfd: written by DosSemClear and DosCloseSem
    // Guarded by PipeLock():
    bool clearFlag = true;   // DosSemClear was called since the last request
    bool closed = false;     // DosCloseSem ran; waiters return an error
    int readyCount = 0;      // attached instances with data or an unreported close
    int sleepers = 0;        // threads in epoll_wait: only then is a wake written
    std::vector<PipeInstance*> attached;  // instances remove themselves on detach
    size_t rotor = 0;        // where the next state query starts (fairness)
};

// The live system semaphore behind a handle, or null (a RAM semaphore, or
// one already closed).
std::shared_ptr<SysSem> SysSemFind(HSEM hsem) noexcept;

// Wakes whoever waits on the semaphore's epoll set.
void SysSemWake(const SysSem& sem) noexcept;

// RAM semaphores: hsem is the address of a ULONG, 0 when clear.
USHORT RamSemRequest(ULONG* word, LONG timeoutMs) noexcept;
USHORT RamSemClear(ULONG* word) noexcept;
USHORT RamSemSet(ULONG* word) noexcept;

} // namespace qelm::kernel
