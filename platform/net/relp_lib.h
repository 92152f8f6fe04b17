/*
 * librelp opened at run time, the first time a relp:// target connects, so
 * a logger that never forwards over RELP does not load it (nor the TLS
 * libraries it pulls in).  A call missing from the library counts as no
 * library: the transport then fails its connect with the reason.
 */
#pragma once

#include <stddef.h>
/* librelp's header declares C functions without saying so. */
extern "C" {
#include <librelp.h>
}

namespace qelm::net {

#define QELM_RELP_CALLS(X)                                                                       \
    X(relpEngineConstruct)                                                                       \
    X(relpEngineDestruct)                                                                        \
    X(relpEngineSetDbgprint)                                                                     \
    X(relpEngineSetOnErr)                                                                        \
    X(relpEngineSetOnGenericErr)                                                                 \
    X(relpEngineSetEnableCmd)                                                                    \
    X(relpEngineCltConstruct)                                                                    \
    X(relpEngineCltDestruct)                                                                     \
    X(relpCltSetTimeout)                                                                         \
    X(relpCltSetConnTimeout)                                                                     \
    X(relpCltConnect)                                                                            \
    X(relpCltReconnect)                                                                          \
    X(relpCltSendSyslog)

struct RelpLib {
#define QELM_RELP_MEMBER(f) decltype(&::f) f;
    QELM_RELP_CALLS(QELM_RELP_MEMBER)
#undef QELM_RELP_MEMBER
};

/* The library's calls, or null with *why saying what is missing. */
const RelpLib* RelpLoad(const char** why) noexcept;

} // namespace qelm::net
