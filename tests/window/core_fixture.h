/*
 * Shared set-up of the window core tests: a headless window system joined
 * by the test thread, a private runtime directory, and a watchdog that
 * fails the test instead of letting it hang.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/winsys.h"

namespace qelm::test {

// Aborts the process with a message when a test runs past its deadline.
class Watchdog {
public:
    explicit Watchdog(int seconds) : t_([this, seconds] {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, std::chrono::seconds(seconds), [this] { return done_; })) {
            fprintf(stderr, "watchdog: test hung for %d s\n", seconds);
            abort();
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QELM_HEADLESS", "1", 1);
        unsetenv("QELM_MSGBOX_AUTO");
        unsetenv("QELM_MSGBOX_LOG");
        char tmpl[] = "/tmp/qelm-wc-XXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("QELM_RUNTIME_DIR", dir_.c_str(), 1);
        hab_ = WinInitialize(0);
        ASSERT_NE(hab_, 0u);
        hmq_ = WinCreateMsgQueue(hab_, 0);
        ASSERT_NE(hmq_, 0u);
    }
    void TearDown() override {
        if (hmq_) WinDestroyMsgQueue(hmq_);
        if (hab_) WinTerminate(hab_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Runs the loop until pred holds (checked after each message), or fails.
    bool PumpUntil(const std::function<bool()>& pred, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        QMSG m;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (WinPeekMsg(hab_, &m, 0, 0, 0, PM_REMOVE)) {
                if (m.msg == WM_QUIT) return pred();
                WinDispatchMsg(hab_, &m);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }
    std::string dir_;
    HAB hab_ = 0;
    HMQ hmq_ = 0;
    Watchdog dog_{60};
};

// A message as a recording procedure saw it.
struct Seen {
    HWND hwnd;
    USHORT msg;
    uintptr_t mp1;
    uintptr_t mp2;
};

} // namespace qelm::test
