/*
 * The logger of another machine, for the client's tests: remote_logger_helper
 * in a process of its own, with its own runtime directory, reached over TCP
 * on loopback.  Its environment may add a listener's settings (TLS files,
 * an allow-list); the port is the system's choice unless one is asked for,
 * so that a logger can come back where it was.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qelm::test {

class RemoteLogger {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    ~RemoteLogger() { Stop(); }

    // Starts the helper with runtimeDir as its runtime directory (made when
    // it is not there); the server name that reaches it ("127.0.0.1:PORT"),
    // or "" on failure.
    std::string Start(const std::string& runtimeDir, const Env& env = {}, int port = 0) {
        mkdir(runtimeDir.c_str(), 0700);
        // Close-on-exec: a program the test starts later must not hold the
        // helper's input open, or the helper would never see its end.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "";
        lines_.clear();
        partial_.clear();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("QELM_RUNTIME_DIR", runtimeDir.c_str(), 1);
            setenv("QELM_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::string helper = std::string(QELM_HELPER_DIR) + "/remote_logger_helper";
            execl(helper.c_str(), helper.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toHelper_ = in[1];
        fromHelper_ = out[0];
        std::vector<std::string> first = WaitFor(1);
        if (first.empty() || first[0] == "0") return "";
        port_ = first[0];
        lines_.clear();
        return "127.0.0.1:" + port_;
    }

    // The lines of record texts so far, once there are n or after a bound
    // that only a fault reaches.
    std::vector<std::string> WaitFor(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines_.size() < n && fromHelper_ >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fromHelper_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0) continue;
            char buf[4096];
            ssize_t got = read(fromHelper_, buf, sizeof buf);
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; i++) {
                if (buf[i] == '\n') {
                    lines_.push_back(partial_);
                    partial_.clear();
                } else {
                    partial_ += buf[i];
                }
            }
        }
        return lines_;
    }

    const std::string& Port() const { return port_; }

    // The remote logger goes away.
    void Stop() {
        if (pid_ <= 0) return;
        close(toHelper_);
        waitpid(pid_, nullptr, 0);
        close(fromHelper_);
        pid_ = -1;
        fromHelper_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toHelper_ = -1;
    int fromHelper_ = -1;
    std::string port_;
    std::string partial_;
    std::vector<std::string> lines_;
};

} // namespace qelm::test
