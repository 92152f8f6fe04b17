/*
 * A small logger for the client's tests, made of the platform's own server
 * side of the pipes: message-mode instances (one unless asked for more) that
 * each take one client after another and keep every message they read (or,
 * hanging up, drop each client at once).  Stop() closes the instances, so
 * the client sees its logger go away.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/doscalls.h"

namespace qelm::test {

// A record as it arrived, taken apart by the zero bytes and the four id bytes.
struct WireRecord {
    std::string user;
    uint16_t processId = 0;
    uint16_t threadId = 0;
    std::string text;
    bool wellFormed = false;
};

inline WireRecord DecodeRecord(const std::string& wire) {
    WireRecord r;
    size_t nameEnd = wire.find('\0');
    if (nameEnd == std::string::npos || nameEnd + 5 > wire.size()) return r;
    r.user = wire.substr(0, nameEnd);
    auto byte = [&](size_t i) { return static_cast<uint16_t>(static_cast<unsigned char>(wire[i])); };
    r.processId = byte(nameEnd + 1) | byte(nameEnd + 2) << 8;
    r.threadId = byte(nameEnd + 3) | byte(nameEnd + 4) << 8;
    size_t textEnd = wire.find('\0', nameEnd + 5);
    if (textEnd == std::string::npos) return r;
    r.text = wire.substr(nameEnd + 5, textEnd - nameEnd - 5);
    r.wellFormed = textEnd + 1 == wire.size();
    return r;
}

class TestLogger {
public:
    // A logger that hangs up takes each client and drops it at once, unread.
    explicit TestLogger(bool hangUp = false, int instances = 1)
        : hangUp_(hangUp), instances_(instances) {}
    ~TestLogger() { Stop(); }
    TestLogger(const TestLogger&) = delete;
    TestLogger& operator=(const TestLogger&) = delete;

    // Creates the instances and starts taking clients; false if a pipe
    // could not be made.
    bool Start() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = false;
        }
        for (int i = 0; i < instances_; i++) {
            HPIPE pipe = 0;
            USHORT rc = DosMakeNmPipe(name_.c_str(), &pipe, NP_ACCESS_DUPLEX | NP_NOINHERIT,
                                      NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | instances_,
                                      512, 512, 1000);
            if (rc != NO_ERROR) return false;
            pipes_.push_back(pipe);
            readers_.emplace_back([this, pipe] { Run(pipe); });
        }
        return true;
    }

    // The logger goes away: the instances are closed under their clients.
    void Stop() {
        if (readers_.empty()) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        for (HPIPE pipe : pipes_) {
            DosDisConnectNmPipe(pipe);
            DosClose(pipe);
        }
        for (std::thread& reader : readers_) reader.join();
        pipes_.clear();
        readers_.clear();
    }

    // The messages read so far, once there are at least n of them or after
    // the limit, whichever comes first.  The limit only ends a test whose
    // messages never come: a busy machine must not reach it.
    std::vector<std::string> WaitFor(size_t n, std::chrono::seconds limit = kLimit) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, limit, [&] { return messages_.size() >= n; });
        return messages_;
    }

    // The number of clients that have connected so far, once there are at
    // least n or after the deadline.
    int Connections(int n = 0, std::chrono::seconds limit = kLimit) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, limit, [&] { return connections_ >= n; });
        return connections_;
    }

    // Hands each message, oldest first and each once, to take until take
    // returns true; false when the limit passes first.  Nothing is copied,
    // so a test may wait in a flood of messages for the few it needs.
    template <class Take>
    bool Each(Take take, std::chrono::seconds limit = kLimit) {
        std::unique_lock<std::mutex> hold(lock_);
        size_t next = 0;
        return changed_.wait_for(hold, limit, [&] {
            while (next < messages_.size())
                if (take(messages_[next++])) return true;
            return false;
        });
    }

    static constexpr std::chrono::seconds kLimit{60};

private:
    bool Stopping() {
        std::lock_guard<std::mutex> hold(lock_);
        return stopping_;
    }

    void Run(HPIPE pipe) {
        while (!Stopping()) {
            if (DosConnectNmPipe(pipe) != NO_ERROR) return;
            {
                std::lock_guard<std::mutex> hold(lock_);
                connections_++;
                changed_.notify_all();
            }
            if (!hangUp_) ReadClient(pipe);
            if (Stopping()) return;
            DosDisConnectNmPipe(pipe);
        }
    }

    // Reads messages until the client closes; a message longer than one
    // read comes in pieces, gathered here.
    void ReadClient(HPIPE pipe) {
        std::string message;
        char buf[256];
        for (;;) {
            USHORT got = 0;
            USHORT rc = DosRead(pipe, buf, sizeof buf, &got);
            if (rc != NO_ERROR && rc != ERROR_MORE_DATA) return;
            if (rc == NO_ERROR && got == 0 && message.empty()) return;
            message.append(buf, got);
            if (rc == ERROR_MORE_DATA) continue;
            std::lock_guard<std::mutex> hold(lock_);
            messages_.push_back(message);
            message.clear();
            changed_.notify_all();
        }
    }

    const std::string name_ = "\\PIPE\\QELM\\SERVER\\LOGGER";
    const bool hangUp_;
    const int instances_;
    std::vector<HPIPE> pipes_;          // touched by Start and Stop only
    std::vector<std::thread> readers_;  // one per instance
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;  // guarded by lock_
    bool stopping_ = false;              // guarded by lock_
    int connections_ = 0;                // guarded by lock_
};

} // namespace qelm::test
