/*
 * Frames across terminal resizes: after every resize each frame's title row
 * is on the screen, a frame that fits the screen lies wholly on it, and a
 * frame that fitted before the terminal shrank comes back to its own place
 * when it grows again.  The sizes reach the windows as a terminal's would:
 * through the (headless) display and the display thread's message wait.
 */
#include <string>
#include <vector>

#include "platform/window/builtin.h"
#include "platform/window/testing.h"
#include "tests/window/core_fixture.h"

namespace qelm::test {
namespace {

namespace wt = qelm::win::testing;
using qelm::win::QueryWindowCells;
using qelm::win::WindowCellRect;

struct Size {
    int cols, rows;
};

class ResizeTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(WinRegisterClass(hab_, "RClass", WinDefWindowProc, 0, 0));
    }
    HWND MakeFrame(SHORT x, SHORT y, SHORT cx, SHORT cy) {
        ULONG fcf = FCF_TITLEBAR | FCF_SYSMENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_MAXBUTTON;
        HWND client = 0;
        HWND f = WinCreateStdWindow(HWND_DESKTOP, 0, &fcf, "RClass", "Resized", 0, 0, 0, &client);
        WinSetWindowPos(f, HWND_TOP, x, y, cx, cy, SWP_SIZE | SWP_MOVE | SWP_SHOW);
        return f;
    }
    void Resize(Size s) {
        term::InputEvent ev;
        ev.kind = term::InputEvent::Kind::Resize;
        ev.col = s.cols;
        ev.row = s.rows;
        wt::InjectDisplayEvent(ev);
        ASSERT_TRUE(PumpUntil([&] {
            return WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN) == s.cols * 8 &&
                   WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN) == s.rows * 16;
        }));
        QMSG m; // the relayouts the resize posted
        for (int i = 0; i < 1000 && WinPeekMsg(hab_, &m, 0, 0, 0, PM_REMOVE); ++i) WinDispatchMsg(hab_, &m);
    }
    static WindowCellRect Cells(HWND f) {
        WindowCellRect r;
        EXPECT_TRUE(QueryWindowCells(f, &r));
        return r;
    }
    // What must hold after any resize.
    static void ExpectReachable(HWND f, Size s, const std::string& what) {
        WindowCellRect r = Cells(f);
        SCOPED_TRACE(what + ": frame at col " + std::to_string(r.col) + " row " + std::to_string(r.row) + ", " +
                     std::to_string(r.cols) + " x " + std::to_string(r.rows));
        EXPECT_GE(r.row, 0) << "title row above the screen";
        EXPECT_LT(r.row, s.rows) << "title row below the screen";
        EXPECT_GE(r.col, 0) << "left edge off the screen";
        EXPECT_LT(r.col, s.cols);
        if (r.cols <= s.cols) {
            EXPECT_LE(r.col + r.cols, s.cols) << "fits across but is cut";
        }
        if (r.rows <= s.rows) {
            EXPECT_LE(r.row + r.rows, s.rows) << "fits down but is cut";
        }
    }
};

std::string Name(Size s) { return std::to_string(s.cols) + "x" + std::to_string(s.rows); }

// The logger's frame (500 x 125 pixels at 20, 10) through sequences of
// sizes; each ends where it began, so the frame must be back at its place.
TEST_F(ResizeTest, FrameStaysReachableAndComesBackWhole) {
    const std::vector<std::vector<Size>> kSequences = {
        {{80, 24}, {40, 5}, {80, 24}},
        {{80, 24}, {40, 5}, {30, 3}, {100, 40}, {20, 10}, {62, 8}, {200, 60}, {80, 24}},
        {{80, 24}, {64, 9}, {63, 8}, {10, 2}, {63, 9}, {80, 24}},
    };
    for (const auto& seq : kSequences) {
        HWND f = MakeFrame(20, 10, 500, 125);
        Resize(seq.front());
        WindowCellRect home = Cells(f);
        std::string path = Name(seq.front());
        for (size_t i = 1; i < seq.size(); ++i) {
            path += " -> " + Name(seq[i]);
            Resize(seq[i]);
            ExpectReachable(f, seq[i], path);
        }
        WindowCellRect end = Cells(f);
        EXPECT_EQ(end.col, home.col) << path;
        EXPECT_EQ(end.row, home.row) << path;
        SWP swp;
        WinQueryWindowPos(f, &swp);
        EXPECT_EQ(swp.x, 20) << path;
        EXPECT_EQ(swp.y, 10) << path;
        EXPECT_EQ(swp.cx, 500) << path;
        EXPECT_EQ(swp.cy, 125) << path;
        WinDestroyWindow(f);
    }
}

// A frame moved while the terminal is small keeps its new place: the move,
// not the resize before it, says where it belongs.
TEST_F(ResizeTest, AMoveAfterAResizeIsTheNewPlace) {
    Resize({80, 24});
    HWND f = MakeFrame(20, 10, 500, 125);
    Resize({40, 5});
    WinSetWindowPos(f, 0, 16, 0, 0, 0, SWP_MOVE);
    Resize({80, 24});
    SWP swp;
    WinQueryWindowPos(f, &swp);
    EXPECT_EQ(swp.x, 16);
    EXPECT_EQ(swp.y, 0);
    ExpectReachable(f, {80, 24}, "moved at 40x5, grown to 80x24");
}

// The restore words name the place a frame goes back to, which is where it
// was put, not where a resize has pushed it (what the logger saves at exit).
TEST_F(ResizeTest, RestoreWordsNameTheFramesOwnPlace) {
    Resize({80, 24});
    HWND f = MakeFrame(20, 10, 500, 125);
    Resize({40, 5});
    SWP swp;
    WinQueryWindowPos(f, &swp);
    ASSERT_NE(swp.y, 10) << "the resize did not push the frame";
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_XRESTORE), 20);
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_YRESTORE), 10);
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_CXRESTORE), 500);
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_CYRESTORE), 125);
    WinSetWindowPos(f, 0, 8, -16, 0, 0, SWP_MOVE);
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_XRESTORE), 8);
    EXPECT_EQ((SHORT)WinQueryWindowUShort(f, QWS_YRESTORE), -16);
}

// Maximized or minimized while the terminal changes, a frame restores onto
// the screen as it is then, and back to its place when the terminal is
// back to the size it had.
TEST_F(ResizeTest, RestoreAfterResizeLandsOnTheScreen) {
    for (USHORT how : {(USHORT)SWP_MAXIMIZE, (USHORT)SWP_MINIMIZE}) {
        SCOPED_TRACE(how == SWP_MAXIMIZE ? "maximized" : "minimized");
        Resize({80, 24});
        HWND f = MakeFrame(20, 10, 500, 125);
        WinSetWindowPos(f, 0, 0, 0, 0, 0, how);
        Resize({40, 5});
        WinSetWindowPos(f, 0, 0, 0, 0, 0, SWP_RESTORE);
        ExpectReachable(f, {40, 5}, "restored at 40x5");
        Resize({80, 24});
        SWP swp;
        WinQueryWindowPos(f, &swp);
        EXPECT_EQ(swp.x, 20);
        EXPECT_EQ(swp.y, 10);
        WinDestroyWindow(f);
    }
}

} // namespace
} // namespace qelm::test
