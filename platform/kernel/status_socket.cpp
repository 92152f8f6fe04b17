/*
 * The status socket's server and client.  The server is one thread that
 * polls the listening socket and a stop event, taking one connection at a
 * time: a request is a short line, and a peer that does not finish it
 * within a second is dropped, so no peer holds the thread for long.  The
 * socket is bound under a name of its own and renamed into place, so that
 * R/STATUS is never missing while a logger runs.
 */
#include "platform/kernel/status_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/runtime_dir.h"

namespace qelm::kernel {

namespace {

constexpr size_t kRequestMax = 256;
constexpr size_t kAnswerMax = 64 * 1024;
constexpr int kPeerMs = 1000;  // a peer's time to send its line

// listen_fd tells whether the server runs: -1 means stopped. StatusServe fills the fields once
// nothing more can fail, and StatusStop sets both descriptors back to -1.
struct Server {
    std::mutex lock;  // guards the fields below
    std::thread thread;
    int listen_fd = -1;
    int stop_fd = -1;
    std::string path;
    ino_t ino = 0;    // of the socket file bound, to remove only our own
};

// Allocated and never freed: at exit, the destructor of a thread still joinable would call
// std::terminate.
Server& TheServer() noexcept {
    static auto* s = new Server;
    return *s;
}

bool StatusPath(std::string& path) noexcept {
    if (!RuntimeDir(path)) return false;
    path += "/STATUS";
    return path.size() < sizeof(sockaddr_un{}.sun_path);
}

bool FillAddress(const std::string& path, sockaddr_un& sa) noexcept {
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return false;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Steady time, so that setting the system clock moves no deadline or tick.
long long NowMs() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads up to a line feed (or the peer's shutdown) until deadline.
bool ReadLine(int fd, std::string& line, long long deadline) noexcept {
    char buf[kRequestMax];
    // Gives up once 256 bytes or more have come without a line feed. What follows the first line
    // feed is dropped.
    while (line.size() < kRequestMax) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A peer that shuts down its sending side without a line feed has still sent a request,
        // unless it sent nothing.
        if (n <= 0) return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            line.resize(nl);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
    }
    return false;
}

// Repeats send until all is written, since one call may take only a part. MSG_NOSIGNAL turns a
// vanished peer into an error instead of a SIGPIPE that would end the process. The caller is not
// told of a failure.
void WriteAll(int fd, const char* p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void Answer(int fd, StatusProc proc) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A peer running as another user is dropped without an answer, before anything it sent is
    // read.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return;
    std::string request;
    if (!ReadLine(fd, request, NowMs() + kPeerMs)) return;
    // Static to keep 64 KiB off the thread's stack. One buffer is enough because the single server
    // thread is the one caller.
    static char answer[kAnswerMax];
    // A proc that writes nothing thus sends nothing, which StatusAsk reports as false.
    answer[0] = '\0';
    proc(request.c_str(), answer, static_cast<unsigned>(sizeof answer));
    WriteAll(fd, answer, strlen(answer));
}

// Calls proc in two ways: with a null request for a tick, once at the start and then about every
// tick_ms, and through Answer with a peer's line. Both happen on this thread, so the calls never
// overlap.
void Serve(int listen_fd, int stop_fd, StatusProc proc, unsigned tick_ms) noexcept {
    long long next_tick = NowMs() + tick_ms;
    proc(nullptr, nullptr, 0);
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        long long wait = next_tick - NowMs();
        int r = poll(p, 2, wait < 0 ? 0 : static_cast<int>(wait));
        if (r < 0 && errno != EINTR) return;
        // Looked at before the tick and the connection, so a stop wins over both. After EINTR the
        // revents are still the zeros set above.
        if (p[1].revents) return;
        if (NowMs() >= next_tick) {
            proc(nullptr, nullptr, 0);
            // Counted from the end of the call, so missed ticks do not pile up: with 1000 ms and a
            // proc that takes 200, ticks start 1200 ms apart.
            next_tick = NowMs() + tick_ms;
        }
        if (r > 0 && (p[0].revents & POLLIN)) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                Answer(fd, proc);
                close(fd);
            }
        }
    }
}

} // namespace

bool StatusServe(StatusProc proc, unsigned tick_ms, std::string& why) noexcept {
    Server& s = TheServer();
    std::lock_guard<std::mutex> hold(s.lock);
    // Already running: the first proc and tick stay in force and the new ones are ignored.
    if (s.listen_fd >= 0) return true;
    std::string path;
    if (!StatusPath(path)) {
        why = "the status socket's path is refused or too long";
        return false;
    }
    std::string temp = path + "." + std::to_string(getpid());
    sockaddr_un sa;
    if (!FillAddress(temp, sa)) {
        why = "the status socket's path is too long";
        return false;
    }
    // Non-blocking, so that accept4 cannot hang the thread when a connection is gone again between
    // poll and accept.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::string("no socket for the status: ") + strerror(errno);
        return false;
    }
    // A file left by an earlier process with the same pid would make bind fail.
    unlink(temp.c_str());
    struct stat st{};
    // The order matters: the mode is set before listen, so nobody connects under looser rights,
    // and the rename comes last, so whoever finds the socket at path can connect. The rename keeps
    // the inode that stat read.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || chmod(temp.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0 || stat(temp.c_str(), &st) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        why = "cannot make the status socket " + path + ": " + strerror(errno);
        unlink(temp.c_str());
        close(fd);
        return false;
    }
    int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        why = std::string("no event for the status thread: ") + strerror(errno);
        unlink(path.c_str());
        close(fd);
        return false;
    }
    s.listen_fd = fd;
    s.stop_fd = stop;
    s.path = path;
    s.ino = st.st_ino;
    // The thread gets its descriptors by value and never takes the lock, which lets StatusStop
    // join it while holding the lock. For the same reason proc must not call StatusStop: the
    // thread would be joining itself.
    s.thread = std::thread(Serve, fd, stop, proc, tick_ms);
    return true;
}

void StatusStop() noexcept {
    Server& s = TheServer();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.listen_fd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(s.stop_fd, &one, sizeof one);
    (void)w;
    // The descriptors are closed only after the join, so the thread never polls a closed or reused
    // number.
    if (s.thread.joinable()) s.thread.join();
    struct stat st{};
    // Another process may have renamed its own socket over path since; its inode differs and the
    // file is left alone.
    if (stat(s.path.c_str(), &st) == 0 && st.st_ino == s.ino) unlink(s.path.c_str());
    close(s.listen_fd);
    close(s.stop_fd);
    s.listen_fd = s.stop_fd = -1;
}

// True only when the server closed the connection after sending something. On a timeout or error
// answer may hold a part, but the result is false.
bool StatusAsk(const char* request, std::string& answer) noexcept {
    answer.clear();
    std::string path;
    sockaddr_un sa;
    if (!StatusPath(path) || !FillAddress(path, sa)) return false;
    // Non-blocking: a logger that is stopped or hung with its backlog full
    // would hold a blocking connect for ever (EAGAIN then: no answer).
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        std::string line = std::string(request) + "\n";
        WriteAll(fd, line.c_str(), line.size());
        // Two seconds for the whole answer, not for each read.
        long long deadline = NowMs() + 2000;
        char buf[4096];
        for (;;) {
            long long left = deadline - NowMs();
            pollfd p{fd, POLLIN, 0};
            int r = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) break;
            if (n == 0) {
                ok = !answer.empty();
                break;
            }
            // Past the limit the rest is still read but dropped, so that the loop reaches the
            // server's close.
            if (answer.size() < kAnswerMax) answer.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok;
}

} // namespace qelm::kernel

extern "C" USHORT DosStatusServe(PFNSTATUSPROC pfn, ULONG ulTickMs, CHAR* pszWhy, ULONG cb) {
    std::string why;
    if (qelm::kernel::StatusServe(pfn, ulTickMs, why)) return NO_ERROR;
    if (pszWhy && cb) snprintf(pszWhy, cb, "%s", why.c_str());
    return ERROR_ACCESS_DENIED;
}

extern "C" VOID DosStatusStop(VOID) { qelm::kernel::StatusStop(); }

extern "C" USHORT DosStatusAsk(PCSZ pszRequest, CHAR* pszAnswer, ULONG cb) {
    std::string answer;
    // Every failure, from a refused path to an empty answer, becomes this one code, and pszAnswer
    // is left untouched.
    if (!qelm::kernel::StatusAsk(pszRequest, answer)) return ERROR_FILE_NOT_FOUND;
    if (pszAnswer && cb) snprintf(pszAnswer, cb, "%s", answer.c_str());
    return NO_ERROR;
}
