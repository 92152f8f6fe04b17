// A headless window system for the control tests: the calling thread joins
// it, and helpers make a control at a cell position, pump messages, paint
// and read the screen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/controls/controls.h"
#include "platform/window/paint.h"
#include "platform/window/testing.h"
#include "platform/winsys.h"
#include "tests/common/sys_util.h"

namespace qelm::ctltest {

// One per test process (ProcessTempDir): a run makes thousands of tests.
inline void PrivateRuntimeDir()
{
    const std::string &dir = qelm_test::ProcessTempDir();
    setenv("QELM_RUNTIME_DIR", dir.empty() ? "/tmp" : dir.c_str(), 1);
    setenv("QELM_HEADLESS", "1", 1);
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PrivateRuntimeDir();
        hab = WinInitialize(0);
        ASSERT_NE(hab, 0u);
        hmq = WinCreateMsgQueue(hab, 0);
        ASSERT_NE(hmq, 0u);
    }
    void TearDown() override
    {
        for (HWND h : made)
            WinDestroyWindow(h);
        Pump();
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    }

    // A window whose top-left cell is (col, row) on the screen, cols x rows cells.
    HWND Make(PCSZ cls, PCSZ text, ULONG style, int col, int row, int cols, int rows, USHORT id = 1,
              HWND owner = NULLHANDLE, PVOID ctl = nullptr)
    {
        LONG cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
        SHORT y = static_cast<SHORT>(cy - (row + rows) * 16);
        HWND h = WinCreateWindow(HWND_DESKTOP, cls, text, style | WS_VISIBLE, static_cast<SHORT>(col * 8), y,
                                 static_cast<SHORT>(cols * 8), static_cast<SHORT>(rows * 16), owner, HWND_TOP, id,
                                 ctl, nullptr);
        if (h)
            made.push_back(h);
        return h;
    }

    // Dispatches what is queued now.
    void Pump()
    {
        QMSG q;
        while (WinPeekMsg(hab, &q, NULLHANDLE, 0, 0, PM_REMOVE))
            WinDispatchMsg(hab, &q);
    }

    std::string Row(int row)
    {
        Pump();
        win::testing::RunPendingPaint();
        return win::testing::ScreenRow(row);
    }

    // The cells [col, col + n) of a screen row, as UTF-8.
    std::string Cells(int row, int col, int n)
    {
        std::string r = Row(row), out;
        int c = 0;
        for (size_t i = 0; i < r.size();) {
            size_t len = 1;
            unsigned char b = static_cast<unsigned char>(r[i]);
            if (b >= 0xF0) len = 4;
            else if (b >= 0xE0) len = 3;
            else if (b >= 0xC0) len = 2;
            if (c >= col && c < col + n)
                out.append(r, i, len);
            i += len;
            ++c;
        }
        return out;
    }

    HAB hab = 0;
    HMQ hmq = 0;
    std::vector<HWND> made;
};

// A list box's item count and top index.
inline LONG Count(HWND h) { return SLONGFROMMR(WinSendMsg(h, LM_QUERYITEMCOUNT, nullptr, nullptr)); }
inline LONG Top(HWND h) { return SLONGFROMMR(WinSendMsg(h, LM_QUERYTOPINDEX, nullptr, nullptr)); }

// The message area's append as three sends: insert, top index to the new
// index - 1, then delete the oldest while cap <= the count.  Returns the
// new item's index.
inline LONG AppendLine(HWND h, PCSZ line, LONG cap = 300)
{
    LONG index = SLONGFROMMR(WinSendMsg(h, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(line)));
    WinSendMsg(h, LM_SETTOPINDEX, MPFROMSLONG(index - 1), MPFROMSHORT(1));
    for (LONG left = index; cap <= left;)
        left = SLONGFROMMR(WinSendMsg(h, LM_DELETEITEM, MPFROMSHORT(0), nullptr));
    return index;
}

// WM_CHAR as the input routing sends it.
inline MPARAM CharMp1(USHORT fs) { return MPFROMLONG(static_cast<ULONG>(fs) | (1UL << 16)); }
inline void SendVk(HWND h, USHORT vk, USHORT extra = 0)
{
    WinSendMsg(h, WM_CHAR, CharMp1(KC_VIRTUALKEY | extra), MPFROM2SHORT(0, vk));
}
inline void SendChar(HWND h, char c, USHORT extra = 0)
{
    WinSendMsg(h, WM_CHAR, CharMp1(KC_CHAR | extra), MPFROM2SHORT(static_cast<unsigned char>(c), 0));
}
inline void SendText(HWND h, const char* s)
{
    for (; *s; ++s)
        SendChar(h, *s);
}

} // namespace qelm::ctltest
