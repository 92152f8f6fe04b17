/*
 * Looks up librelp's calls once per process and gives every caller that same result, a failure
 * included.
 */
#include "platform/net/relp_lib.h"

#include "platform/kernel/dl_calls.h"

namespace qelm::net {

namespace {

/* The ABI the header was built for. */
constexpr const char* kLibName = "librelp.so.0";

struct Loaded {
    RelpLib lib{};
    // Set only once dl tests true, so a partly filled lib is never handed out.
    const RelpLib* ok = nullptr;
    char why[256] = "";
};

Loaded& Load() noexcept
{
    static Loaded* l = [] {
        // Never deleted, so the pointers handed out stay valid until the process ends.
        auto* r = new Loaded;
        kernel::DlCalls dl(kLibName, r->why, sizeof r->why);
#define QELM_RELP_FIND(f) dl.find(r->lib.f, #f);
        QELM_RELP_CALLS(QELM_RELP_FIND)
#undef QELM_RELP_FIND
        if (dl)
            r->ok = &r->lib;
        return r;
    }();
    return *l;
}

} // namespace

const RelpLib* RelpLoad(const char** why) noexcept
{
    Loaded& l = Load();
    if (why)
        *why = l.why;
    return l.ok;
}

} // namespace qelm::net
