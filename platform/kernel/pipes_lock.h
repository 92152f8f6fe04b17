/*
 * The one lock of the pipe layer.  Pipe names, pipe instances, system
 * semaphores and their attachments are touched by the listener, the reader,
 * the main thread and the layer's own acceptor threads; all of that state is
 * guarded by this single mutex, so that no call has to take two locks in an
 * order.  Nothing blocks while holding it: waits release it (condition
 * variables) or run outside it (epoll_wait, poll).
 */
#pragma once

#include <mutex>

namespace qelm::kernel {

inline std::mutex& PipeLock() noexcept {
    // Never destroyed: acceptor threads may still run while statics unwind.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace qelm::kernel
