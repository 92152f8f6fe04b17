/*
 * The client's pipe streams: open by name, write one message per call,
 * close.  Opening waits (at most kOpenDeadlineMs) until an instance of the
 * logger has taken the connection; there is no stream otherwise, and
 * nothing is left open.  Writing is streams_write.cpp.
 *
 * A forked child starts with an empty table and a fresh lock: a thread of
 * the parent may have held the old one at the fork, and the parent's
 * streams are not the child's to write (StreamClose still frees them).
 */
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/doscalls.h"
#include "platform/kernel/streams.h"

namespace qelm::kernel {

namespace {

constexpr int kOpenDeadlineMs = 2000;

struct Streams {
    std::mutex lock;
    std::unordered_map<int, Transport> kinds;  // open handles
    Streams* beforeFork = nullptr;  // in a child: the parent's table, kept reachable
};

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

bool StreamKindOf(int handle, Transport* kind) noexcept {
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.kinds.find(handle);
    if (it == s.kinds.end()) return false;
    *kind = it->second;
    return true;
}

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

PIPESTREAM* StreamOpen(PCSZ pszName, PCSZ pszMode) {
    if (!pszName || !pszMode || strcmp(pszMode, "w") != 0) return nullptr;
    int fd;
    Transport kind;
    if (pszName[0] == '\\' && pszName[1] == '\\') {
        const char* pipe = strchr(pszName + 2, '\\');
        if (!pipe || !StartsFolded(pipe, "\\PIPE\\") || !pipe[6]) return nullptr;
        fd = StreamConnectRemote(pszName, kOpenDeadlineMs);
        kind = Transport::Tcp;
    } else {
        if (!StartsFolded(pszName, "\\PIPE\\") || !pszName[6]) return nullptr;
        fd = StreamConnectLocal(pszName, kOpenDeadlineMs);
        kind = Transport::Local;
    }
    if (fd < 0) return nullptr;
    auto* ps = new PIPESTREAM{fd, kind};
    Streams& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    s.kinds[fd] = kind;
    return ps;
}

int StreamHandle(PIPESTREAM* ps) { return ps ? ps->fd : 0; }

int StreamClose(PIPESTREAM* ps) {
    if (!ps) return -1;
    {
        Streams& s = S();
        std::lock_guard<std::mutex> g(s.lock);
        s.kinds.erase(ps->fd);
    }
    int rc = ::close(ps->fd);
    delete ps;
    return rc == 0 ? 0 : -1;
}

} // extern "C"
