/*
 * Blocks SIGPIPE on the calling thread, for good or for a scope; the scoped form notes beforehand
 * whether one was pending, and at its end removes only a newer one before restoring the old mask.
 */
#include "platform/kernel/quiet_pipe.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

namespace qelm::kernel {

namespace {

sigset_t PipeSet() noexcept {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

bool PipePending() noexcept {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

void SigpipeBlockThread() noexcept {
    sigset_t pipe = PipeSet();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

SigpipeQuiet::SigpipeQuiet() noexcept : hadPending_(PipePending()) {
    sigset_t pipe = PipeSet();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeQuiet::~SigpipeQuiet() {
    if (!hadPending_ && PipePending()) {
        sigset_t pipe = PipeSet();
        timespec zero{0, 0};
        // Must run before the mask is restored, which would deliver the signal; the zero timeout
        // keeps it from waiting.
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace qelm::kernel
