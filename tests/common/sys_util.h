/*
 * Test pieces that need only the C library and POSIX, for every test area
 * from the kernel layer up: waiting on a condition, temporary directories,
 * whole files read and written, an environment variable set for one scope,
 * a file size limit, and loopback TCP ports.
 * fixture_util.h adds the pieces that need the window system.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qelm_test {

// Polls cond until it holds, or FALSE once ms milliseconds have passed; for
// what another thread or process brings about, with no fixed sleeps.  The
// default bound only ends a test whose condition never comes: a machine
// busy with other work must not reach it.
template <class Cond>
bool WaitFor(Cond cond, int ms = 60000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // some conditions read a whole file
    }
    return true;
}

// A fresh directory /tmp/PREFIX-XXXXXX, mode 0700, for one test; "" (and a
// failure) when none can be made.
inline std::string MakeTempDir(const char *prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << tmpl;
        return "";
    }
    chmod(tmpl.c_str(), 0700);
    return tmpl;
}

// A fresh directory (as MakeTempDir) made the runtime directory, where the
// pipes and semaphores are; "" when none can be made.
inline std::string UseRuntimeDir(const char *prefix)
{
    std::string dir = MakeTempDir(prefix);
    if (!dir.empty())
        setenv("QELM_RUNTIME_DIR", dir.c_str(), 1);
    return dir;
}

// One directory for the whole test process, made at the first call and
// removed at the process's exit: made per test, a run of thousands crowds
// /tmp and slows every case-blind lookup in it.  "" when none can be made.
inline const std::string &ProcessTempDir()
{
    static char made[] = "/tmp/qelm-proc-XXXXXX"; // outlives every destructor run at exit
    static const std::string dir = [] {
        if (mkdtemp(made) == nullptr)
            return std::string();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return std::string(made);
    }();
    return dir;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets an environment variable (value null: unsets it) for one scope, and
// puts back what was there before, also when an assertion ends the test.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// For its lifetime no file of this process grows beyond `bytes`
// (RLIMIT_FSIZE, with SIGXFSZ ignored): a write that reaches the limit lands
// in part and then fails, as on a disk that fills up in the middle of it.
// Each test runs in a process of its own, so no other test feels it.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old_;
    sighandler_t handler_;
};

// A TCP listener on 127.0.0.1, on a port the kernel chooses; its address in
// *addr.  rcvbuf > 0 sets the receive buffer first, which the connections it
// accepts inherit.
inline int ListenLoopback(int backlog, sockaddr_in *addr, int rcvbuf = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)addr, sizeof *addr);
    listen(fd, backlog);
    socklen_t len = sizeof *addr;
    getsockname(fd, (sockaddr *)addr, &len);
    return fd;
}

// A port on 127.0.0.1 that nothing listens on at the moment of asking, so
// that a connect to it is refused; -1 when the kernel gave none.
inline int ClosedPort()
{
    sockaddr_in a;
    int fd = ListenLoopback(0, &a);
    if (fd < 0)
        return -1;
    close(fd);
    return a.sin_port == 0 ? -1 : ntohs(a.sin_port);
}

} // namespace qelm_test
