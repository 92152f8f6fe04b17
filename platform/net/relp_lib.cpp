#include "platform/net/relp_lib.h"

#include <cstdio>
#include <dlfcn.h>

namespace qelm::net {

namespace {

/* The ABI the header was built for. */
constexpr const char* kLibName = "librelp.so.0";

struct Loaded {
    RelpLib lib{};
    const RelpLib* ok = nullptr;
    char why[256] = "";
};

Loaded& Load() noexcept
{
    static Loaded* l = [] {
        auto* r = new Loaded;
        void* h = dlopen(kLibName, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            snprintf(r->why, sizeof r->why, "cannot load %s: %s", kLibName, dlerror());
            return r;
        }
        bool all = true;
#define QELM_RELP_FIND(f)                                                                        \
    r->lib.f = reinterpret_cast<decltype(&::f)>(dlsym(h, #f));                                   \
    if (!r->lib.f && all) {                                                                      \
        snprintf(r->why, sizeof r->why, "%s has no %s", kLibName, #f);                           \
        all = false;                                                                             \
    }
        QELM_RELP_CALLS(QELM_RELP_FIND)
#undef QELM_RELP_FIND
        if (all)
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
