/*
 * What the server tests that talk to the logger as peers share: records
 * sent on a stream of their own, a raw peer's frames, and the two things it
 * waits for, the "taken" byte and the end of its connection; and a reader
held stuck.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "server_fixture.h"

namespace qelm_test {

inline Lines SplitLines(const std::string &s)
{
    Lines lines;
    size_t start = 0;
    for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", start)) {
        lines.push_back(s.substr(start, p - start));
        start = p + 2;
    }
    return lines;
}

inline std::string RecordsText(const std::string &tag, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += tag + " " + std::to_string(i) + "\r\n";
    return s;
}

// Sends n records "TAG 0" .. "TAG n-1" on a new connection; false on failure.
inline bool SendRecords(const std::string &pipe, const std::string &tag, int n)
{
    Client c(pipe);
    if (!c.ok())
        return false;
    for (int i = 0; i < n; i++)
        if (!c.Send(Record(tag, 1, 1, tag + " " + std::to_string(i))))
            return false;
    return true;
}

// Waits until the peer's end is closed (end of stream or reset).
inline bool PeerClosed(int fd, int ms)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char b[64];
            ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN))
                return true;
        }
    }
    return false;
}

// What the peer receives until its end (end of stream or reset), or
// "(open)" when it is still open after ms.
inline std::string UntilEnd(int fd, int ms)
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::string got;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char b[64];
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0)
            got.append(b, (size_t)n);
        else if (n == 0 || errno != EAGAIN)
            return got;
    }
    return "(open)";
}

// Reads the "taken" byte 0x01 within the deadline.
inline bool Taken(int fd, int ms = 5000)
{
    pollfd p{fd, POLLIN, 0};
    char b = 0;
    return poll(&p, 1, ms) > 0 && recv(fd, &b, 1, 0) == 1 && b == 1;
}

// A TCP frame: the u32 little-endian length (len, which may lie), then bytes.
inline std::string Frame(const std::string &bytes, uint32_t len)
{
    std::string f(4, '\0');
    for (int i = 0; i < 4; i++)
        f[i] = (char)(len >> (8 * i));
    return f + bytes;
}
inline std::string Frame(const std::string &bytes) { return Frame(bytes, (uint32_t)bytes.size()); }

inline bool SendAll(int fd, const std::string &s)
{
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size();
}

// A record handler that holds the reader until stuckReleased is set (under
// stuckLock, then stuckWake), for the tests of a logger that is behind.
inline std::mutex stuckLock;
inline std::condition_variable stuckWake;
inline bool stuckReleased = false;

inline VOID StuckHandler(ClientSlot *slot, PBYTE record, USHORT length)
{
    {
        std::unique_lock<std::mutex> lock(stuckLock);
        stuckWake.wait(lock, [] { return stuckReleased; });
    }
    RecordHandler(slot, record, length);
}

inline void ReleaseStuck()
{
    {
        std::lock_guard<std::mutex> guard(stuckLock);
        stuckReleased = true;
    }
    stuckWake.notify_all();
}

} // namespace qelm_test
