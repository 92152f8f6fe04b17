/*
 * Thread ids for the kernel's own use: the 16-bit id of the calling thread,
 * as DosCreateThread handed it out or, for a thread the layer did not start,
 * given on first request.  The main thread is 1.
 */
#pragma once

#include "platform/os2types.h"

namespace qelm::kernel {

// 0 only when all 65535 ids are taken by live threads.
TID CurrentThreadId() noexcept;

} // namespace qelm::kernel
