/*
 * Small pieces that the output, server and application test fixtures share:
 * a per-test environment (private runtime directory, headless terminal,
 * message boxes answered at once and logged), the test thread joined to the
 * window system and its messages pumped, the list control's items read
 * back, and records built as a client sends them and as the reader hands
 * them on.  sys_util.h has the pieces below the window system.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/os2types.h"
#include "platform/winsys.h"
#include "tests/common/sys_util.h"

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

// Dispatches what is queued for the calling thread now.
inline void PumpMessages()
{
    QMSG q;
    while (WinPeekMsg(NULLHANDLE, &q, NULLHANDLE, 0, 0, PM_REMOVE))
        WinDispatchMsg(NULLHANDLE, &q);
}

// Dispatches the calling thread's messages until pred holds, or FALSE after
// ms milliseconds: for what needs this thread's queue (sends to its windows)
// to come about.
template <class Pred>
bool PumpUntil(Pred pred, int ms = 10000)
{
    return WaitFor([&] {
        if (pred())
            return true;
        PumpMessages();
        return false;
    }, ms);
}

// The items of a list window, oldest first.
inline std::vector<std::string> ListItems(HWND hwndList)
{
    std::vector<std::string> items;
    LONG count = SLONGFROMMR(WinSendMsg(hwndList, LM_QUERYITEMCOUNT, MPVOID, MPVOID));
    for (LONG i = 0; i < count; i++) {
        char buf[4096];
        buf[0] = '\0';
        WinSendMsg(hwndList, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof buf), MPFROMP(buf));
        items.emplace_back(buf);
    }
    return items;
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

// A record's bytes in a heap block of their own, as the reader hands a
// record to the formatter, which frees it.
inline PBYTE HeapRecord(const void *bytes, size_t length)
{
    PBYTE p = (PBYTE)malloc(length ? length : 1);
    memcpy(p, bytes, length);
    return p;
}
inline PBYTE HeapRecord(const std::string &bytes) { return HeapRecord(bytes.data(), bytes.size()); }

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
