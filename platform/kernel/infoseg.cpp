/*
 * The information segments.  The old system mapped one global segment (clock)
 * and one local segment per process (ids) at fixed selectors; here each
 * thread has its own copy of both, refreshed whenever the thread asks, so a
 * thread never sees another thread's id and no two threads share a buffer.
 */
#include <ctime>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/threads.h"

namespace {

constexpr SEL kGlobalSel = 0x0001;
constexpr SEL kLocalSel = 0x0002;

thread_local GINFOSEG t_global;
thread_local LINFOSEG t_local;

void RefreshGlobal() noexcept {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    t_global.time = static_cast<ULONG>(::time(nullptr));
    t_global.msecs = static_cast<ULONG>(now.tv_sec * 1000ull + now.tv_nsec / 1000000);
    t_global.cusecTimerInterval = 10;  // tenths of a millisecond: a 1 ms clock
}

void RefreshLocal() noexcept {
    t_local.pidCurrent = static_cast<PID>(getpid() & 0xFFFF);
    t_local.pidParent = static_cast<PID>(getppid() & 0xFFFF);
    t_local.prtyCurrent = 0;
    t_local.tidCurrent = qelm::kernel::CurrentThreadId();
    t_local.sgCurrent = 0;
}

} // namespace

extern "C" {

USHORT DosGetInfoSeg(PSEL pselGlobal, PSEL pselLocal) {
    if (!pselGlobal || !pselLocal) return ERROR_INVALID_PARAMETER;
    *pselGlobal = kGlobalSel;
    *pselLocal = kLocalSel;
    return NO_ERROR;
}

// Null for a selector that DosGetInfoSeg did not hand out.
PGINFOSEG DosMakePGInfoSeg(SEL sel) {
    if (sel != kGlobalSel) return nullptr;
    RefreshGlobal();
    return &t_global;
}

PLINFOSEG DosMakePLInfoSeg(SEL sel) {
    if (sel != kLocalSel) return nullptr;
    RefreshLocal();
    return &t_local;
}

} // extern "C"
