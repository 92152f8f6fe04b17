/*
 * The status socket: a running logger answers questions about itself on
 * R/STATUS (R the runtime directory, runtime_dir.h), an AF_UNIX stream
 * socket of mode 0600.  A connection of this user sends one request line
 * and reads the answer until the logger closes; connections of other users
 * are closed unanswered.  docs/wire.md, "The status socket", has the
 * protocol.
 */
#pragma once

#include <cstddef>
#include <string>

namespace qelm::kernel {

// Answers one request (its line end removed) into answer (size bytes, NUL
// ended); called with request null on each tick.
using StatusProc = void (*)(const char* request, char* answer, unsigned size);

// Binds R/STATUS (in place of any socket there: the caller holds the
// logger's semaphore) and serves it on a thread of its own, calling proc
// for each request and every tick_ms.  False, with why, when it cannot.
bool StatusServe(StatusProc proc, unsigned tick_ms, std::string& why) noexcept;
// Ends the thread and removes R/STATUS if it is still this process's.
void StatusStop() noexcept;
// Sends request to the running logger and reads its answer (at most 2 s);
// false when no logger answers.
bool StatusAsk(const char* request, std::string& answer) noexcept;

} // namespace qelm::kernel
