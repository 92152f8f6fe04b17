/*
 * SIGPIPE and writes to peers that may have gone.  OpenSSL writes with
 * write(), not send(MSG_NOSIGNAL): a peer gone would raise
 * SIGPIPE and end the process.  With the signal blocked the write fails
 * with EPIPE instead.
 */
#pragma once

#include <csignal>

namespace qelm::kernel {

// Blocks SIGPIPE on the calling thread for the rest of its life: for the
// platform's own threads (listener, relay, forwarders).
void SigpipeBlockThread() noexcept;

// Blocks SIGPIPE on the calling thread for a scope, on a thread that is
// not ours (a user's program): one raised meanwhile is taken back, unless
// one was already waiting before.
class SigpipeQuiet {
public:
    SigpipeQuiet() noexcept;
    ~SigpipeQuiet();
    SigpipeQuiet(const SigpipeQuiet&) = delete;
    SigpipeQuiet& operator=(const SigpipeQuiet&) = delete;

private:
    sigset_t old_;
    bool hadPending_ = false;
};

} // namespace qelm::kernel
