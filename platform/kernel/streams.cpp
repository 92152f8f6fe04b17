/*
 * The client's pipe streams: open by name, write one message per call,
 * close.  Opening waits (at most kOpenDeadlineMs) until an instance of the
 * logger has taken the connection; there is no stream otherwise, and
 * nothing is left open.  Writing is streams_write.cpp.  Why the last open
 * of a thread failed is kept for StreamOpenFailure, and its TLS reason for
 * StreamOpenError; each open starts both afresh.
 *
 * A forked child starts with an empty table and a fresh lock: a thread of
 * the parent may have held the old one at the fork, and the parent's
 * streams are not the child's to write (StreamClose still frees them).
 */
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/doscalls.h"
#include "platform/kernel/streams.h"
#include "platform/kernel/tls_client.h"

namespace qelm::kernel {

namespace {

constexpr int kOpenDeadlineMs = 2000;

struct Open {
    Transport kind;
    std::shared_ptr<TlsStream> tls;  // null on a plain stream
};

struct Streams {
    std::mutex lock;
    std::unordered_map<int, Open> open;  // open handles
    Streams* beforeFork = nullptr;  // in a child: the parent's table, kept reachable
};

thread_local char openWhy[256];          // the last open's TLS failure, or ""
thread_local USHORT openCause = STREAM_OPENED;  // why the last open failed

void StreamsAfterFork() noexcept;

// Made at first use, which static initialisation below makes early, so the
// fork handler is in place before any client registers its own.
Streams*& Table() noexcept {
    static Streams* s = [] {
        pthread_atfork(nullptr, nullptr, StreamsAfterFork);
        return new Streams;
    }();
    return s;
}

Streams& S() noexcept { return *Table(); }

void StreamsAfterFork() noexcept {
    Streams* fresh = new Streams;
    fresh->beforeFork = Table();
    Table() = fresh;
}

[[maybe_unused]] Streams& g_madeAtStart = S();

bool StartsFolded(const char* s, const char* prefix) noexcept {
    for (; *prefix; ++s, ++prefix) {
        char c = *s >= 'a' && *s <= 'z' ? static_cast<char>(*s - 'a' + 'A') : *s;
        if (c != *prefix) return false;
    }
    return true;
}

} // namespace

bool StreamKindOf(int handle, Transport* kind, std::shared_ptr<TlsStream>* tls) noexcept {
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.open.find(handle);
    if (it == s.open.end()) return false;
    *kind = it->second.kind;
    *tls = it->second.tls;
    return true;
}

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

PIPESTREAM* StreamOpen(PCSZ pszName, PCSZ pszMode) {
    openWhy[0] = 0;
    openCause = STREAM_BAD_NAME;
    if (!pszName || !pszMode || strcmp(pszMode, "w") != 0) return nullptr;
    int fd;
    Transport kind;
    std::shared_ptr<TlsStream> tls;
    if (pszName[0] == '\\' && pszName[1] == '\\') {
        const char* pipe = strchr(pszName + 2, '\\');
        if (!pipe || !StartsFolded(pipe, "\\PIPE\\") || !pipe[6]) return nullptr;
        fd = StreamConnectRemote(pszName, kOpenDeadlineMs, &tls, openWhy, sizeof openWhy, &openCause);
        kind = Transport::Tcp;
    } else {
        if (!StartsFolded(pszName, "\\PIPE\\") || !pszName[6]) return nullptr;
        fd = StreamConnectLocal(pszName, kOpenDeadlineMs, &openCause);
        kind = Transport::Local;
    }
    if (fd < 0) return nullptr;
    openCause = STREAM_OPENED;
    auto* ps = new PIPESTREAM{fd, kind};
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.open[fd] = Open{kind, std::move(tls)};
    return ps;
}

int StreamHandle(PIPESTREAM* ps) { return ps ? ps->fd : 0; }

int StreamClose(PIPESTREAM* ps) {
    if (!ps) return -1;
    std::shared_ptr<TlsStream> tls;
    {
        Streams& s = S();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.open.find(ps->fd);
        if (it != s.open.end()) tls = std::move(it->second.tls);
        s.open.erase(ps->fd);
    }
    if (tls) tls->shutdown();
    int rc = ::close(ps->fd);
    delete ps;
    return rc == 0 ? 0 : -1;
}

USHORT StreamOpenFailure(VOID) { return openCause; }

BOOL StreamOpenError(CHAR* pszWhy, ULONG cb) {
    if (!openWhy[0]) return FALSE;
    if (pszWhy && cb) snprintf(pszWhy, cb, "%s", openWhy);
    return TRUE;
}

} // extern "C"
