/*
 * What the server tests share: the server running in the test process
 * under pipe and semaphore names of its own, a window thread that owns the
 * message area (the real list control) and runs a message loop as the main
 * thread does, a real log file, and clients on real pipe streams.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <string.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "output/output.h"
#include "output/testing.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "server/server.h"
#include "server/testing.h"
#include "tests/common/fixture_util.h"

namespace qelm_test {

using Lines = std::vector<std::string>;

// A client on a real pipe stream.
class Client {
public:
    explicit Client(const std::string &pipe) : ps_(StreamOpen(pipe.c_str(), "w")) {}
    ~Client() { Close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool ok() const { return ps_ != nullptr; }
    bool Send(const std::string &bytes)
    {
        return ps_ && StreamWrite(StreamHandle(ps_), bytes.data(), (unsigned)bytes.size()) >= 0;
    }
    void Close()
    {
        if (ps_)
            StreamClose(ps_);
        ps_ = nullptr;
    }

private:
    PIPESTREAM *ps_;
};

// The thread that owns the message area, like the program's main thread.
class WindowThread {
public:
    void Start()
    {
        thread_ = std::thread([this] {
            HAB hab = WinInitialize(0);
            hmq_ = WinCreateMsgQueue(hab, 0);
            hwndList_ = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", 0, 0, 0, 60, 20, NULLHANDLE,
                                        HWND_TOP, 3, nullptr, nullptr);
            ready_ = true;
            QMSG q;
            while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
                WinDispatchMsg(hab, &q);
            WinDestroyWindow(hwndList_);
            WinDestroyMsgQueue(hmq_);
            WinTerminate(hab);
        });
        while (!ready_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Stop()
    {
        WinPostQueueMsg(hmq_, WM_QUIT, MPVOID, MPVOID);
        thread_.join();
    }
    HWND list() const { return hwndList_; }

private:
    std::thread thread_;
    std::atomic<bool> ready_{false};
    HMQ hmq_ = NULLHANDLE;
    HWND hwndList_ = NULLHANDLE;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("qelm-srv");
        ASSERT_FALSE(dir_.empty());
        // Each test has its own runtime directory: set before any thread runs.
        UseTestEnvironment(dir_);
        JoinWindowSystem();
        window_.Start();

        OutputResetForTest();
        OutputWindows.hwndList = window_.list();
        OutputWindows.hwndFrame = window_.list();
        logPath_ = dir_ + "/RUN.LOG";
        SetLogFileName((dir_ + "/run.log").c_str());
        OutputSettings.logToFile = 1;

        ServerResetForTest();
        pipe_ = "\\PIPE\\QELMTEST\\LOGGER";
        sem_ = "\\SEM\\QELMTEST\\LOGGER";
    }
    void TearDown() override
    {
        if (started_) {
            ShutdownPipeServer();
            EXPECT_TRUE(ServerTestWaitEnded(15000)) << "the server threads did not end";
        }
        window_.Stop();
        CloseLogFile();
        OutputResetForTest();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    void Start(RECORDHANDLER handler = RecordHandler)
    {
        ASSERT_EQ(StartPipeServer(sem_.c_str(), pipe_.c_str(), handler), 0);
        started_ = true;
        ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::InUse, 15000)) << "the listener never waited";
    }

    Lines Items() const { return ListItems(window_.list()); }
    // Waits until the log file holds at least n lines.
    bool WaitLines(size_t n)
    {
        return WaitFor([&] {
            std::string s = ReadFile(logPath_);
            size_t lines = 0;
            for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2))
                lines++;
            return lines >= n;
        });
    }
    std::string LogBytes() const { return ReadFile(logPath_); }
    long LogLineCount() const
    {
        std::string s = LogBytes();
        long lines = 0;
        for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2))
            lines++;
        return lines;
    }
    // Until the log file holds n lines, or 10 s pass without a new one (the
    // rest is lost); the count it holds then.
    long WaitLogLinesOrStall(long n) const
    {
        long have = LogLineCount();
        auto stalled = std::chrono::steady_clock::now();
        while (have < n && std::chrono::steady_clock::now() - stalled < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            long now = LogLineCount();
            if (now != have)
                stalled = std::chrono::steady_clock::now();
            have = now;
        }
        return have;
    }

    WindowThread window_;
    std::string dir_, logPath_, pipe_, sem_;
    bool started_ = false;
};

// A record handler that keeps what it is given, for the reassembly tests.
struct Received {
    int slot;
    std::string bytes;
};
inline std::mutex receivedLock;
inline std::vector<Received> received;

inline VOID KeepingHandler(ClientSlot *slot, PBYTE record, USHORT length)
{
    std::lock_guard<std::mutex> guard(receivedLock);
    received.push_back({(int)(slot - ServerState.ConnectionTable), std::string((char *)record, length)});
    free(record);
}

inline std::vector<Received> TakeReceived()
{
    std::lock_guard<std::mutex> guard(receivedLock);
    std::vector<Received> r = received;
    received.clear();
    return r;
}

inline size_t ReceivedCount()
{
    std::lock_guard<std::mutex> guard(receivedLock);
    return received.size();
}

} // namespace qelm_test
