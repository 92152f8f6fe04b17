/*
 * What the pipe, semaphore, stream and TCP tests share: a private runtime
 * directory per test, a wait with a deadline, and a raw client that speaks
 * the local wire without the stream layer, so that a test can send what a
 * well-behaved client never would.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/doscalls.h"
#include "tests/common/sys_util.h"

namespace qelm::test {

using qelm_test::WaitFor;

class RuntimeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = qelm_test::UseRuntimeDir("qelm-pipes");
        ASSERT_FALSE(dir.empty());
        unsetenv("QELM_LISTEN");
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    }
    std::string dir;
};

// A client on R/PIPE/<rel> that has been taken (got the 0x01 byte), or -1.
inline int RawConnect(const std::string& dir, const std::string& rel, int waitMs = 2000) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dir + "/PIPE/" + rel;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLIN, 0};
    unsigned char b = 0;
    if (poll(&p, 1, waitMs) != 1 || recv(fd, &b, 1, 0) != 1 || b != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void SendMsg(int fd, const std::string& m) {
    ASSERT_EQ(send(fd, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
}

// An instance with a client connected to it, the way the logger's listener
// and reader set it up: message mode, attached to sem with key.
struct Connected {
    HPIPE hp = 0;
    int client = -1;
};

inline Connected ConnectOne(const std::string& dir, const char* name, HSEM sem, USHORT key,
                            USHORT icount = 0xC8) {
    Connected c;
    USHORT rc = DosMakeNmPipe(name, &c.hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | icount,
                              512, 512, 0);
    EXPECT_EQ(rc, NO_ERROR);
    if (rc) return c;
    if (sem) {
        EXPECT_EQ(DosSetNmPipeSem(c.hp, sem, key), NO_ERROR);
    }
    std::string rel = std::string(name).substr(6);
    for (char& ch : rel) {
        if (ch == '\\') ch = '/';
        else if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    std::thread t([&] { c.client = RawConnect(dir, rel); });
    EXPECT_EQ(DosConnectNmPipe(c.hp), NO_ERROR);
    t.join();
    EXPECT_GE(c.client, 0);
    EXPECT_EQ(DosSetNmPHandState(c.hp, NP_NOWAIT | NP_READMODE_MESSAGE), NO_ERROR);
    return c;
}

// A batch for DosReadNmPipeBatch, given back at the end of its scope.
struct HeldBatch {
    HeldBatch() = default;
    HeldBatch(const HeldBatch&) = delete;
    HeldBatch& operator=(const HeldBatch&) = delete;
    ~HeldBatch() { DosFreeNmPipeBatch(&b); }
    PIPEBATCH b{};
};

// A thread sending count 100-byte messages on fd, each starting with its
// number, as fast as the socket takes them.  Joined at the end of scope,
// its socket shut down first so that a failed assertion leaves no sender
// blocked.
class NumberedSender {
public:
    NumberedSender(int fd, int count) : fd_(fd), t_([this, count] {
        char m[100];
        memset(m, 'f', sizeof m);
        for (int i = 0; i < count; ++i) {
            memcpy(m, &i, sizeof i);
            if (send(fd_, m, sizeof m, MSG_NOSIGNAL) != sizeof m) return;
            sent_.store(i + 1);
        }
    }) {}
    ~NumberedSender() {
        if (t_.joinable()) shutdown(fd_, SHUT_RDWR), t_.join();
    }
    int sent() const { return sent_.load(); }
    void join() { t_.join(); }

private:
    int fd_;
    std::atomic<int> sent_{0};
    std::thread t_;
};

} // namespace qelm::test
