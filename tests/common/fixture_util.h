/*
 * Small pieces that the output, server and application test fixtures share:
 * a per-test environment (private runtime directory, headless terminal,
 * message boxes answered at once and logged), the test thread joined to the
 * window system, whole files read and written, and records built as a
 * client sends them.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include "platform/os2types.h"
#include "platform/winsys.h"

namespace qelm_test {

// Makes dir/rt the runtime directory and logs message boxes to
// dir/boxes.log, answered at once; returns the box log's path.  Call before
// any thread of the test runs.
inline std::string UseTestEnvironment(const std::string &dir)
{
    std::string rt = dir + "/rt";
    mkdir(rt.c_str(), 0700);
    setenv("QELM_RUNTIME_DIR", rt.c_str(), 1);
    setenv("QELM_HEADLESS", "1", 1);
    setenv("QELM_MSGBOX_AUTO", "1", 1);
    std::string boxLog = dir + "/boxes.log";
    setenv("QELM_MSGBOX_LOG", boxLog.c_str(), 1);
    return boxLog;
}

// One anchor block and queue for the test thread, made once per process.
inline void JoinWindowSystem()
{
    static bool joined = false;
    if (joined)
        return;
    HAB hab = WinInitialize(0);
    ASSERT_NE(hab, NULLHANDLE);
    ASSERT_NE(WinCreateMsgQueue(hab, 0), NULLHANDLE);
    joined = true;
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

// The lines joined as the log file holds them.
inline std::string AsFile(const std::vector<std::string> &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += l + "\r\n";
    return s;
}

// A record as a client writes it: name, NUL, process and thread id (low
// byte first), text, NUL.
inline std::string Record(const std::string &name, USHORT pid, USHORT tid, const std::string &text)
{
    std::string r = name;
    r.push_back('\0');
    r.push_back((char)(pid & 0xFF));
    r.push_back((char)(pid >> 8));
    r.push_back((char)(tid & 0xFF));
    r.push_back((char)(tid >> 8));
    r += text;
    r.push_back('\0');
    return r;
}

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

// A full log file, as on a full disk: path holds 4096 bytes of whole lines
// and no file may grow beyond that while the object lives.  Open the file
// with truncateLog off, so that nothing cuts it back: every write then fails
// with 112.  The box log stays below the limit.
class FullLogFile {
public:
    explicit FullLogFile(const std::string &path) : limit_((WriteFile(path, AsFile(Lines())), kSize)) {}
    static constexpr rlim_t kSize = 4096;

private:
    static std::vector<std::string> Lines() { return std::vector<std::string>(kSize / 32, std::string(30, 'o')); }
    FileSizeLimit limit_;
};

} // namespace qelm_test
