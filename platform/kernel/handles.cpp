/*
 * The handle table: one 16-bit name space for files and pipe instances.
 * Numbers run from 1 to 65535; a freed number is handed out again, the lowest
 * first, so that handles stay small as they did on the old system.  The table
 * holds shared references: a call that looked a handle up keeps its object
 * alive even when another thread closes the handle meanwhile.  DosRead,
 * DosWrite and DosClose (files.cpp) work on any object in the table.
 */
#include "platform/kernel/handles.h"

#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/doscalls.h"

namespace qelm::kernel {

USHORT KernelObject::read(void*, USHORT, USHORT* got) noexcept {
    if (got) *got = 0;
    return ERROR_INVALID_HANDLE;
}

USHORT KernelObject::write(const void*, USHORT, USHORT* put) noexcept {
    if (put) *put = 0;
    return ERROR_INVALID_HANDLE;
}

namespace {

constexpr size_t kMaxHandles = 65536;  // slot 0 is never used

struct HandleTable {
    std::mutex lock;
    std::vector<std::shared_ptr<KernelObject>> slots{1};  // index = handle
    // Freed numbers below slots.size(), smallest on top.
    std::priority_queue<USHORT, std::vector<USHORT>, std::greater<USHORT>> freed;
};

// Never destroyed: detached threads may still use handles while static
// destructors run at the end of main.
HandleTable& Table() noexcept {
    static HandleTable* table = new HandleTable;
    return *table;
}

} // namespace

USHORT HandleAdd(std::shared_ptr<KernelObject> obj) noexcept {
    if (!obj) return 0;
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (!t.freed.empty()) {
        USHORT h = t.freed.top();
        t.freed.pop();
        t.slots[h] = std::move(obj);
        return h;
    }
    if (t.slots.size() >= kMaxHandles) return 0;
    t.slots.push_back(std::move(obj));
    return static_cast<USHORT>(t.slots.size() - 1);
}

std::shared_ptr<KernelObject> HandleGet(USHORT h) noexcept {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (h == 0 || h >= t.slots.size()) return nullptr;
    return t.slots[h];
}

std::shared_ptr<KernelObject> HandleRemove(USHORT h) noexcept {
    HandleTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    if (h == 0 || h >= t.slots.size() || !t.slots[h]) return nullptr;
    std::shared_ptr<KernelObject> obj = std::move(t.slots[h]);
    t.slots[h] = nullptr;
    t.freed.push(h);
    return obj;
}

} // namespace qelm::kernel
