/*
 * What the output tests share: a private runtime directory and temporary
 * directory per test, message boxes logged to a file and answered at once,
 * the real list control as the message area, and readers for the list's
 * items, the log file's bytes and the boxes shown.
 */
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "output/output.h"
#include "output/testing.h"
#include "platform/doscalls.h"
#include "platform/winsys.h"
#include "tests/common/fixture_util.h"

namespace qelm_test {

inline std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
    return s;
}

struct BoxShown {
    std::string owner, caption, text, style;
};

// Boxes logged as "owner|caption|text|style", one a line.
inline std::vector<BoxShown> BoxesShown(const std::string &logPath)
{
    std::vector<BoxShown> boxes;
    std::istringstream in(ReadFile(logPath));
    std::string line;
    while (std::getline(in, line)) {
        BoxShown b;
        size_t p1 = line.find('|');
        size_t p2 = line.find('|', p1 + 1);
        size_t p3 = line.rfind('|');
        if (p1 == std::string::npos || p2 == std::string::npos || p3 <= p2)
            continue;
        b.owner = line.substr(0, p1);
        b.caption = line.substr(p1 + 1, p2 - p1 - 1);
        b.text = line.substr(p2 + 1, p3 - p2 - 1);
        b.style = line.substr(p3 + 1);
        boxes.push_back(b);
    }
    return boxes;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("qelm-out");
        boxLog_ = UseTestEnvironment(dir_);
        JoinWindowSystem();
        hwndList_ = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", 0, 0, 0, 60, 20, NULLHANDLE, HWND_TOP,
                                    3, nullptr, nullptr);
        ASSERT_NE(hwndList_, NULLHANDLE);
        hwndFrame_ = WinCreateWindow(HWND_DESKTOP, WC_STATIC, "frame", 0, 0, 0, 10, 2, NULLHANDLE,
                                     HWND_TOP, 4, nullptr, nullptr);
        ASSERT_NE(hwndFrame_, NULLHANDLE);
        OutputResetForTest();
        OutputWindows.hwndList = hwndList_;
        OutputWindows.hwndFrame = hwndFrame_;
        logPath_ = dir_ + "/RUN.LOG";
        SetLogFileName((dir_ + "/run.log").c_str());
    }
    void TearDown() override
    {
        OutputResetForTest();
        WinDestroyWindow(hwndList_);
        WinDestroyWindow(hwndFrame_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    std::vector<std::string> Items() { return ListItems(hwndList_); }
    std::vector<BoxShown> Boxes() { return BoxesShown(boxLog_); }
    // What the file holds once the writes flushed so far are done.
    std::string LogBytes()
    {
        EXPECT_TRUE(OutputTestWaitWrites(10000)) << "a log file write never ended";
        return ReadFile(logPath_);
    }

    std::string dir_, boxLog_, logPath_;
    HWND hwndList_ = NULLHANDLE;
    HWND hwndFrame_ = NULLHANDLE;
};

} // namespace qelm_test
