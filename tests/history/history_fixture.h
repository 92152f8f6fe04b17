/*
 * What the history's tests share: the logger program started on a private
 * runtime and state directory, a program run with its output taken, and a
 * record sent with the sender fields of our choosing.
 */
#pragma once

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "client/client.h"
#include "tests/common/sys_util.h"

namespace qelm_history_test {

// The logger program, headless, its state under base/state (the runtime
// directory is the caller's QELM_RUNTIME_DIR).
inline pid_t StartLogger(const std::string& base, const char* historySize = "64M") {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("QELM_HEADLESS", "1", 1);
        setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execl(QELM_BINARY, "qelm", "--history", historySize, (char*)nullptr);
        _exit(127);
    }
    return pid;
}

// Ends the logger as a user does (SIGTERM) and waits for it.
inline void StopLogger(pid_t pid) {
    int status;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
}

struct Ran {
    int status = -1;  // the exit code, or -1 when it did not exit
    std::string out, err;
};

// Runs argv[0] with argv and extra environment entries ("NAME=value"),
// standard input /dev/null, and takes what it writes.
inline Ran Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2], err[2];
    Ran r;
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Both pipes at once, so that neither fills while the other is read.
    fd_set fds;
    bool outOpen = true, errOpen = true;
    char buf[65536];
    while (outOpen || errOpen) {
        FD_ZERO(&fds);
        if (outOpen) FD_SET(out[0], &fds);
        if (errOpen) FD_SET(err[0], &fds);
        if (select(std::max(out[0], err[0]) + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
        for (auto [fd, isOpen, text] : {std::tuple{out[0], &outOpen, &r.out}, std::tuple{err[0], &errOpen, &r.err}}) {
            if (!*isOpen || !FD_ISSET(fd, &fds)) continue;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) *isOpen = false;
            else text->append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs argv[0] as Run does, but with a terminal (a pseudo-terminal in raw
// mode, so its bytes come back unchanged) as its standard output; its
// standard error goes to the same terminal.
inline Ran RunOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    Ran r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    std::string name = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int tty = open(name.c_str(), O_RDWR);
        struct termios t;
        tcgetattr(tty, &t);
        cfmakeraw(&t);
        tcsetattr(tty, TCSANOW, &t);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    char buf[65536];
    for (;;) {  // until the last holder of the terminal closes it (EIO)
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Opens the client on this machine's logger, once the logger has its pipe
// (it may still be starting); false after ms.
inline bool OpenClient(int ms = 60000) {
    return qelm_test::WaitFor([] {
        ClientClose();
        ClientOpenQuiet(NULL);
        return ClientStreams() != 0;
    }, ms);
}

// Sends one record with these sender fields through the client (opened).
inline void SendAs(const std::string& user, unsigned pid, unsigned tid, const std::string& text) {
    std::string rec = user;
    rec += '\0';
    rec += static_cast<char>(pid & 0xFF);
    rec += static_cast<char>(pid >> 8);
    rec += static_cast<char>(tid & 0xFF);
    rec += static_cast<char>(tid >> 8);
    rec += text;
    rec += '\0';
    ClientSend(rec.data(), static_cast<USHORT>(rec.size()));
}

} // namespace qelm_history_test
