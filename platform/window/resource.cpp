/*
 * The resource registry (a program's menus, accelerators, icons, dialog
 * templates and string tables, bound to a module handle), WinLoadString, and
 * the task list, whose entry titles become the terminal's title.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/resource.h"
#include "platform/window/core.h"

namespace qelm::win {

namespace {

// Guards the map below. It is held for the map access alone: WinLoadString drops it before reading
// a table, and WinQueryResource returns a pointer into one.
std::mutex g_res_mu;
// Callers hold g_res_mu. The map is never deleted, so it can still be used while static
// destructors run at exit.
std::unordered_map<HMODULE, const RESOURCETABLE*>& Modules() {
    static auto* m = new std::unordered_map<HMODULE, const RESOURCETABLE*>;
    return *m;
}

} // namespace

// Stores the caller's pointer without copying the table, so the table must outlive its
// registration and any resource pointer handed out from it. A null prt removes the module, and
// registering a module again replaces its table.
extern "C" BOOL WinSetModuleResources(HMODULE hmod, const RESOURCETABLE* prt) {
    std::lock_guard<std::mutex> g(g_res_mu);
    if (prt)
        Modules()[hmod] = prt;
    else
        Modules().erase(hmod);
    return TRUE;
}

extern "C" const VOID* WinQueryResource(HMODULE hmod, USHORT type, USHORT id) {
    std::lock_guard<std::mutex> g(g_res_mu);
    auto it = Modules().find(hmod);
    if (it == Modules().end() || !it->second) return nullptr;
    const RESOURCETABLE* t = it->second;
    // The first entry matching both type and id wins. The result belongs to the table, and null
    // means not found.
    for (USHORT i = 0; i < t->cResources; ++i)
        if (t->aResources[i].type == type && t->aResources[i].id == id) return t->aResources[i].pData;
    return nullptr;
}

// Looks the string up in every string table of the module.
extern "C" SHORT WinLoadString(HAB, HMODULE hmod, USHORT id, SHORT cchMax, PSZ pchBuffer) {
    if (!pchBuffer || cchMax <= 0) return 0;
    pchBuffer[0] = 0;
    const RESOURCETABLE* t;
    {
        std::lock_guard<std::mutex> g(g_res_mu);
        auto it = Modules().find(hmod);
        if (it == Modules().end()) return 0;
        t = it->second;
    }
    for (USHORT i = 0; t && i < t->cResources; ++i) {
        if (t->aResources[i].type != RT_STRING || !t->aResources[i].pData) continue;
        auto* st = static_cast<const STRINGTABLE*>(t->aResources[i].pData);
        for (USHORT k = 0; k < st->cStrings; ++k) {
            if (st->aStrings[k].id != id) continue;
            const char* s = st->aStrings[k].pszText ? st->aStrings[k].pszText : "";
            // One byte is kept for the terminator: with cchMax 5, "Options" gives min(7, 4) = 4,
            // so "Opti" is stored and 4 returned.
            size_t n = std::min(strlen(s), (size_t)cchMax - 1);
            memcpy(pchBuffer, s, n);
            pchBuffer[n] = 0;
            return (SHORT)n;
        }
    }
    return 0;
}

// ---- Task list ------------------------------------------------------------------

namespace {

void TitleToTerminal(const SWCNTRL& ctl) noexcept {
    auto& s = State();
    // strnlen bounds the read at MAXNAMEL even if the title has no terminator. Callers hold the
    // state lock.
    s.title.assign(ctl.szSwtitle, strnlen(ctl.szSwtitle, MAXNAMEL));
    s.title_pending = true;
    MarkDirty();
}

} // namespace

// Adds the task list entry of a frame made with FCF_TASKLIST (frame.cpp).
void AddSwitchEntry(HWND frame, const char* title) noexcept {
    Locked l;
    auto& s = State();
    SwitchEntry e;
    // Handles start at 1 because 0 means none. WinDestroyWindow clears an entry's hwnd but leaves
    // the entry in place, so the size keeps giving new numbers.
    e.h = (HSWITCH)(s.switches.size() + 1);
    e.ctl.hwnd = frame;
    e.ctl.idProcess = (PID)getpid();
    e.ctl.uchVisibility = 1;
    if (title) strncpy(e.ctl.szSwtitle, title, MAXNAMEL);
    // strncpy writes no terminator when the title fills MAXNAMEL characters.
    e.ctl.szSwtitle[MAXNAMEL] = 0;
    s.switches.push_back(e);
    if (e.h == 1 || s.main_frame == frame) TitleToTerminal(e.ctl);
}

extern "C" HSWITCH WinQuerySwitchHandle(HWND hwnd, PID pid) {
    Locked l;
    // Zero for hwnd or pid matches any value. Entries whose window was destroyed have hwnd 0 and
    // are skipped.
    for (auto& e : State().switches)
        if (e.ctl.hwnd && (hwnd == 0 || e.ctl.hwnd == hwnd) && (pid == 0 || e.ctl.idProcess == pid)) return e.h;
    return 0;
}

// Returns 0 for success and 1 for a null pointer or unknown handle, the reverse of the BOOL calls.
extern "C" USHORT WinQuerySwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl) {
    Locked l;
    if (!pswctl) return 1;
    for (auto& e : State().switches)
        if (e.h == hswitch) {
            *pswctl = e.ctl;
            return 0;
        }
    return 1;
}

extern "C" USHORT WinChangeSwitchEntry(HSWITCH hswitch, PSWCNTRL pswctl) {
    Locked l;
    if (!pswctl) return 1;
    auto& s = State();
    for (auto& e : s.switches)
        if (e.h == hswitch) {
            // Replaces the whole entry, window handle included, so the test below sees the new
            // hwnd.
            e.ctl = *pswctl;
            e.ctl.szSwtitle[MAXNAMEL] = 0;
            // The application's entry names the terminal.
            if (e.ctl.hwnd == s.main_frame || hswitch == 1) TitleToTerminal(e.ctl);
            return 0;
        }
    return 1;
}

} // namespace qelm::win
