// What the tests of gathered log lines share: a thread that gathers its
// lines as the reader does, a step that may block, and the fixture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "output_fixture.h"

namespace qelm_test {

// A thread that gathers its log lines, running the test's steps one at a
// time, each to its end before Run returns.
class GatherThread {
public:
    GatherThread()
        : thread_([this] {
              GatherLogLines();
              std::unique_lock<std::mutex> lock(mu_);
              for (;;) {
                  cv_.wait(lock, [this] { return step_ || quit_; });
                  if (!step_)
                      return;
                  std::function<void()> step = std::move(step_);
                  lock.unlock();
                  step();
                  lock.lock();
                  step_ = nullptr;
                  done_ = true;
                  cv_.notify_all();
              }
          })
    {
    }
    ~GatherThread()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Run(std::function<void()> step)
    {
        std::unique_lock<std::mutex> lock(mu_);
        step_ = std::move(step);
        done_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return done_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::function<void()> step_;
    bool done_ = false, quit_ = false;
    std::thread thread_;  // last: starts once the rest is set up
};

// A step that may block, run on a thread of its own (a gathering one, as
// the reader, when gathers is true); the destructor waits for it to end.
class BlockingStep {
public:
    BlockingStep(bool gathers, std::function<void()> step)
        : step_(std::move(step)), gathers_(gathers), thread_([this] {
              if (gathers_)
                  GatherLogLines();
              step_();
              std::lock_guard<std::mutex> lock(mu_);
              done_ = true;
              cv_.notify_all();
          })
    {
    }
    ~BlockingStep() { thread_.join(); }
    // Whether the step has returned, waiting at most ms milliseconds for it.
    bool DoneWithin(int ms)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::function<void()> step_;
    bool gathers_;
    std::thread thread_;  // last: starts once the rest is set up
};

// The reader's lines gathered, the screen left out: only the file counts.
class GatherTest : public OutputTest {
protected:
    void SetUp() override
    {
        OutputTest::SetUp();
        OutputSettings.screenScroll = 0;
        OutputSettings.logToFile = 1;
    }
    // A case of a table starts afresh: settings as in SetUp, no run.log.
    void Afresh()
    {
        OutputResetForTest();
        OutputSettings.screenScroll = 0;
        OutputSettings.logToFile = 1;
        unlink(logPath_.c_str());
        SetLogFileName(logPath_.c_str());
    }
    GatherThread reader_;
};

} // namespace qelm_test
