/*
 * DosQNmPipeSemState: the state of every instance attached to a pipe
 * semaphore, as 6-byte records, from what the instances' buffers hold (the
 * semaphore's pumps fill them, a bounded amount per socket and turn, so
 * one client that floods cannot crowd out the rest).  When no buffer holds
 * anything the query does not answer "nothing" while a socket still has
 * what a client sent before the call: it lets the pumps finish their turns and
 * drains the readable sockets itself.  Under load something is always
 * buffered, so the receiving stays on the pumps' threads.  It lists:
 *
 *   NPSS_RDATA  an instance holding messages, with the sum over them of
 *               (length + 2), whole messages only, at most kAvailCap;
 *   NPSS_CLOSE  an instance whose client has gone and whose buffer is empty,
 *               once: a close is never listed before the data ahead of it;
 *   NPSS_EOI    always, last.
 *
 * When the records do not all fit, the next query starts behind the last
 * instance listed.  Write space is not reported: nothing writes to clients.
 */

#include "platform/doscalls.h"
#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"

namespace qelm::kernel {

namespace {

// Highest available count: a reader that keeps counts in 16 signed bits
// still sees it as positive.  The rest waits for the next wake-up.
constexpr USHORT kAvailCap = 32767;

void Put(PPIPESEMSTATE rec, BYTE status, USHORT key, USHORT avail) noexcept {
    // Field by field: the record is packed, and its words little-endian.
    BYTE* b = reinterpret_cast<BYTE*>(rec);
    b[0] = status;
    b[1] = 0;
    b[2] = static_cast<BYTE>(key), b[3] = static_cast<BYTE>(key >> 8);
    b[4] = static_cast<BYTE>(avail), b[5] = static_cast<BYTE>(avail >> 8);
}

} // namespace

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" USHORT DosQNmPipeSemState(HSEM hsem, PPIPESEMSTATE pnpss, USHORT cbBuf) {
    if (!pnpss || cbBuf < sizeof(PIPESEMSTATE)) return ERROR_INVALID_PARAMETER;
    // An end record first, so that a failed query never leaves old records.
    Put(pnpss, NPSS_EOI, 0, 0);
    std::shared_ptr<SysSem> sem = SysSemFind(hsem);
    if (!sem) return ERROR_SEM_NOT_FOUND;

    std::unique_lock<std::mutex> g(PipeLock());
    if (sem->closed) return ERROR_SEM_NOT_FOUND;

    if (sem->readyCount == 0) {
        SysSemDrainReadable(*sem, g);
        if (sem->closed) return ERROR_SEM_NOT_FOUND;
    }

    const size_t room = cbBuf / sizeof(PIPESEMSTATE) - 1;  // the last place is the end record's
    std::vector<PipeInstance*>& all = sem->attached;
    const size_t count = all.size();
    const size_t start = count ? sem->rotor % count : 0;
    size_t used = 0;
    for (size_t k = 0; k < count; ++k) {
        PipeInstance* inst = all[(start + k) % count];
        if (!inst->ready) continue;
        if (used == room) {
            sem->rotor = (start + k) % count;  // first one left out goes first next time
            break;
        }
        if (!inst->buf.empty()) {
            Put(pnpss + used++, NPSS_RDATA, inst->key, inst->buf.available(kAvailCap));
        } else if (inst->hasCloseToReport()) {
            Put(pnpss + used++, NPSS_CLOSE, inst->key, 0);
            inst->closeReported = true;
            inst->updateReady();
        }
    }
    Put(pnpss + used, NPSS_EOI, 0, 0);
    return NO_ERROR;
}
