/*
 * The message machinery: sends within a thread and across threads, posts and
 * WM_QUIT, sends that must not hang (destroyed window, queue gone), two
 * threads sending to each other, send batches, and the message box's test
 * mode.
 */
#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/window/core_fixture.h"

namespace qelm::test {
namespace {

std::atomic<int> g_calls{0};
std::thread::id g_last_tid;
std::mutex g_tid_mu;

MRESULT EchoProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_USER) {
        ++g_calls;
        std::lock_guard<std::mutex> g(g_tid_mu);
        g_last_tid = std::this_thread::get_id();
        return MRFROMLONG(LONGFROMMP(mp1) + 1);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class QueueTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(WinRegisterClass(hab_, "Echo", EchoProc, 0, 0));
        g_calls = 0;
    }
    HWND MakeEcho() {
        return WinCreateWindow(HWND_DESKTOP, "Echo", "", 0, 0, 0, 10, 10, 0, HWND_TOP, 1, nullptr, nullptr);
    }
};

// A thread with its own queue and one window, serving until told to stop.
struct Server {
    std::thread t;
    std::atomic<HWND> hwnd{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> left{false};
    std::function<void(HAB)> before_loop;
    void Start(bool loop = true) {
        t = std::thread([this, loop] {
            HAB hab = WinInitialize(0);
            HMQ hmq = WinCreateMsgQueue(hab, 0);
            WinRegisterClass(hab, "Echo", EchoProc, 0, 0);
            hwnd = WinCreateWindow(HWND_DESKTOP, "Echo", "", 0, 0, 0, 10, 10, 0, HWND_TOP, 1, nullptr, nullptr);
            if (before_loop) before_loop(hab);
            QMSG m;
            while (loop && WinGetMsg(hab, &m, 0, 0, 0)) WinDispatchMsg(hab, &m);
            WinDestroyMsgQueue(hmq);
            left = true;
            WinTerminate(hab);
        });
        while (!hwnd) std::this_thread::yield();
    }
    void Quit() { WinPostMsg(hwnd, WM_QUIT, nullptr, nullptr); }
    ~Server() {
        if (t.joinable()) t.join();
    }
};

// Once the display thread has left the window system, the terminal is handed
// back for good: a thread that joins late (a message box's thread racing the
// shutdown) gets no anchor block and draws nothing, instead of taking the
// terminal again and leaving it in raw mode after the exit.
TEST_F(QueueTest, NoThreadJoinsAfterTheDisplayThreadLeft) {
    WinDestroyMsgQueue(hmq_);
    ASSERT_TRUE(WinTerminate(hab_));
    hmq_ = 0;
    hab_ = 0;
    HAB late = 1;
    USHORT box = 0;
    std::thread t([&] {
        late = WinInitialize(0);
        box = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "late", "LOG FILE ERROR", 0, MB_CANCEL);
        if (late) WinTerminate(late);
    });
    t.join();
    EXPECT_EQ(late, 0u) << "a late thread took the terminal again";
    EXPECT_EQ(box, MBID_ERROR);
    EXPECT_EQ(WinInitialize(0), 0u) << "nor does the display thread itself";
}

TEST_F(QueueTest, SendWithinThreadCallsTheProcedureDirectly) {
    HWND h = MakeEcho();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(LONGFROMMR(WinSendMsg(h, WM_USER, MPFROMLONG(41), nullptr)), 42u);
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(WinDestroyWindow(h));
    EXPECT_EQ(WinSendMsg(h, WM_USER, MPFROMLONG(1), nullptr), nullptr);
    EXPECT_EQ(g_calls, 1);
}

TEST_F(QueueTest, PostsArriveInOrderAndQuitEndsTheLoop) {
    HWND h = MakeEcho();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(WinPostMsg(h, WM_USER + 1, MPFROMLONG(i), nullptr));
    ASSERT_TRUE(WinPostMsg(h, WM_QUIT, nullptr, nullptr));
    QMSG m;
    std::vector<ULONG> got;
    while (WinGetMsg(hab_, &m, 0, 0, 0)) got.push_back(LONGFROMMP(m.mp1));
    EXPECT_EQ(m.msg, WM_QUIT);
    EXPECT_EQ(got, (std::vector<ULONG>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(WinPostMsg(0x7777777, WM_USER, nullptr, nullptr));
}

TEST_F(QueueTest, CrossThreadSendRunsOnTheOwningThreadInsideWinGetMsg) {
    Server s;
    s.Start();
    std::thread::id server_tid = s.t.get_id();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(LONGFROMMR(WinSendMsg(s.hwnd, WM_USER, MPFROMLONG(i), nullptr)), (ULONG)i + 1);
    {
        std::lock_guard<std::mutex> g(g_tid_mu);
        EXPECT_EQ(g_last_tid, server_tid);
    }
    s.Quit();
}

TEST_F(QueueTest, SendToAThreadThatLeftOrAWindowThatWentReturnsZero) {
    Server s;
    s.Start(/*loop=*/false); // makes its window, then destroys its queue at once
    s.t.join();
    EXPECT_TRUE(s.left);
    EXPECT_EQ(WinSendMsg(s.hwnd, WM_USER, MPFROMLONG(1), nullptr), nullptr);
    EXPECT_FALSE(WinIsWindow(hab_, s.hwnd)); // its windows went with its queue
}

TEST_F(QueueTest, DestroyingTheQueueAnswersSendersThatAlreadyWait) {
    // The server stops serving (no WinGetMsg) while senders wait, then leaves.
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    Server s;
    s.before_loop = [&](HAB) {
        while (!release) std::this_thread::yield();
    };
    s.Start(/*loop=*/false);
    std::vector<std::thread> senders;
    std::atomic<int> zero{0};
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&] {
            HAB hab = WinInitialize(0);
            ++waiting;
            if (WinSendMsg(s.hwnd, WM_USER, MPFROMLONG(5), nullptr) == nullptr) ++zero;
            WinTerminate(hab);
        });
    while (waiting < 4) std::this_thread::yield();
    release = true;
    for (auto& t : senders) t.join();
    EXPECT_EQ(zero + g_calls, 4); // each got an answer: served or refused
}

// Two threads that send to each other while handling a send do not deadlock.
MRESULT PingProc(HWND hwnd, USHORT msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_USER + 2) {
        ULONG n = LONGFROMMP(mp1);
        if (n == 0) return MRFROMLONG(100);
        HWND other = HWNDFROMMP(mp2);
        return MRFROMLONG(LONGFROMMR(WinSendMsg(other, WM_USER + 2, MPFROMLONG(n - 1), MPFROMHWND(hwnd))) + 1);
    }
    return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST_F(QueueTest, MutualSendsDoNotDeadlock) {
    ASSERT_TRUE(WinRegisterClass(hab_, "Ping", PingProc, 0, 0));
    HWND mine = WinCreateWindow(HWND_DESKTOP, "Ping", "", 0, 0, 0, 1, 1, 0, HWND_TOP, 1, nullptr, nullptr);
    std::atomic<HWND> theirs{0};
    std::atomic<ULONG> result{0};
    std::thread t([&] {
        HAB hab = WinInitialize(0);
        HMQ hmq = WinCreateMsgQueue(hab, 0);
        theirs = WinCreateWindow(HWND_DESKTOP, "Ping", "", 0, 0, 0, 1, 1, 0, HWND_TOP, 1, nullptr, nullptr);
        // This thread starts the ping-pong: it sends to the test thread,
        // which sends back while this thread waits, and so on.
        result = LONGFROMMR(WinSendMsg(mine, WM_USER + 2, MPFROMLONG(10), MPFROMHWND(theirs.load())));
        WinDestroyMsgQueue(hmq);
        WinTerminate(hab);
    });
    EXPECT_TRUE(PumpUntil([&] { return result != 0; }));
    t.join();
    EXPECT_EQ(result, 110u);
}

TEST_F(QueueTest, MessageBoxTestModeLogsOneLineAndReturnsAtOnce) {
    std::string log = dir_ + "/boxes.log";
    setenv("QELM_MSGBOX_LOG", log.c_str(), 1);
    setenv("QELM_MSGBOX_AUTO", "1", 1);
    EXPECT_EQ(WinMessageBox(HWND_DESKTOP, 77, "Error 3 opening X.\nTry", "LOG FILE ERROR", 0, MB_CANCEL | MB_ICONHAND),
              MBID_OK);
    std::thread([] { WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "from a thread", "T", 1, MB_OK | MB_MOVEABLE); }).join();
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "77|LOG FILE ERROR|Error 3 opening X.\\nTry|0x0046\n"
                        "1|T|from a thread|0x4000\n");
}

} // namespace
} // namespace qelm::test
