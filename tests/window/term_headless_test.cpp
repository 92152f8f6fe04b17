// The headless display and the choice of back end: injected input, size,
// signals through input_fd, and MakeDisplay's reasons for giving none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/term/display.h"
#include "platform/term/headless_display.h"
#include "platform/winsys.h"
#include "tests/common/sys_util.h"

using namespace qelm::term;

namespace {

using qelm_test::ScopedEnv;

// Puts fd in place of target for one scope.
class ScopedRedirect {
public:
    // The copy must be taken before dup2, which closes whatever target referred to. The caller
    // keeps ownership of fd and closes it itself.
    ScopedRedirect(int target, int fd) : target_(target), saved_(dup(target)) { dup2(fd, target); }
    // Redirects of one target may be stacked: scopes end in reverse order, so each puts back what
    // it found.
    ~ScopedRedirect()
    {
        dup2(saved_, target_);
        close(saved_);
    }

private:
    int target_, saved_;
};

// Reads events until n have come, or until a bound that only a fault
// reaches (a busy machine does not).
std::vector<InputEvent> ReadEvents(Display& d, size_t n)
{
    std::vector<InputEvent> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms limit lets the loop look at the deadline again when no input comes. One read
        // may bring several events, so the result can hold more than n, and callers compare the
        // exact size.
        struct pollfd p = {d.input_fd(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
            d.read_input(out);
    }
    return out;
}

InputEvent KeyEvent(uint16_t ch)
{
    InputEvent e;
    e.fs = KC_CHAR;
    e.ch = ch;
    return e;
}

class Headless : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a display that is not open.
    void SetUp() override { ASSERT_TRUE(d.open()); }
    HeadlessDisplay d;
};

} // namespace

TEST_F(Headless, InjectedEventsWakeInputFdInOrder)
{
    // Filled once and polled again at the end, so input_fd must stay the same descriptor in
    // between. A timeout of 0 asks without waiting.
    struct pollfd p = {d.input_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing injected yet";
    d.inject(KeyEvent('a'));
    d.inject(KeyEvent('b'));
    auto evs = ReadEvents(d, 2);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].ch, 'a');
    EXPECT_EQ(evs[1].ch, 'b');
    std::vector<InputEvent> more;
    d.read_input(more);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(poll(&p, 1, 0), 0) << "input_fd stays readable after the queue is drained";
}

// Another thread injects while this one polls and reads: nothing may be lost
// to a wake-up that was consumed before its event was queued.
TEST_F(Headless, InjectFromAnotherThreadLosesNothing)
{
    // 5000 fits in the 16 bits of ch, so each event carries its own index and the loop at the end
    // can check order as well as number.
    constexpr int kCount = 5000;
    std::thread producer([&] {
        for (int i = 0; i < kCount; ++i)
            d.inject(KeyEvent(static_cast<uint16_t>(i)));
    });
    auto evs = ReadEvents(d, kCount);
    // Joined before the first ASSERT: a fatal failure returns at once, and destroying a thread
    // that is still joinable ends the process.
    producer.join();
    ASSERT_EQ(evs.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ(evs[i].ch, i);
}

TEST_F(Headless, InjectedResizeChangesSize)
{
    InputEvent r;
    r.kind = InputEvent::Kind::Resize;
    r.col = 132;
    r.row = 43;
    d.inject(r);
    auto evs = ReadEvents(d, 1);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].kind, InputEvent::Kind::Resize);
    EXPECT_EQ(d.size().cols, 132);
    EXPECT_EQ(d.size().rows, 43);
}

TEST_F(Headless, PresentClearsDamageAndCountsFrames)
{
    CellBuffer cells(10, 3);
    d.present(cells, 1, 1, true);
    d.present(cells, 0, 0, false);
    EXPECT_FALSE(cells.row_damaged(0));
    EXPECT_EQ(d.frames(), 2u);
    EXPECT_FALSE(d.cursor_visible());
    d.set_title("Qelm \x1b]2;x\x07");
    auto t = d.title();
    EXPECT_EQ(std::string(t.begin(), t.end()), "Qelm \x1b]2;x\x07");
}

TEST(HeadlessSize, FromEnvironment)
{
    // A null string leaves the variable unset. Width and height fall back separately:
    // "99999999999" with "7" gives 80 by 7, while zero, negative, empty or partly numeric text
    // gives the default for that side.
    struct Case {
        const char *cols, *rows;
        int want_cols, want_rows;
    } cases[] = {
        {nullptr, nullptr, 80, 25},
        {"120", "40", 120, 40},
        {"0", "-3", 80, 25},
        {"12x", "", 80, 25},
        {"99999999999", "7", 80, 7},
    };
    for (const Case& c : cases) {
        // Both variables have to be set before the display is constructed; its size is checked
        // without a call to open().
        ScopedEnv a("QELM_COLS", c.cols), b("QELM_ROWS", c.rows);
        HeadlessDisplay d;
        EXPECT_EQ(d.size().cols, c.want_cols) << (c.cols ? c.cols : "unset");
        EXPECT_EQ(d.size().rows, c.want_rows) << (c.rows ? c.rows : "unset");
    }
}

TEST_F(Headless, SignalsArriveThroughInputFd)
{
    // The signals go to the test process itself, whose default action for each is to die, so the
    // display opened in SetUp must be handling them already.
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(kill(getpid(), sig), 0);
        auto evs = ReadEvents(d, 1);
        ASSERT_EQ(evs.size(), 1u) << sig;
        EXPECT_EQ(evs[0].kind, InputEvent::Kind::Signal);
        EXPECT_EQ(evs[0].signo, sig);
    }
    // Several SIGWINCH before a read are one resize.
    kill(getpid(), SIGWINCH);
    kill(getpid(), SIGWINCH);
    // The first call waits for one event and the second picks up a possible extra one, so two
    // separate resizes would make the sum 2.
    auto evs = ReadEvents(d, 1);
    std::vector<InputEvent> rest;
    d.read_input(rest);
    ASSERT_EQ(evs.size() + rest.size(), 1u);
    EXPECT_EQ(evs[0].kind, InputEvent::Kind::Resize);
    EXPECT_EQ(evs[0].col, d.size().cols);
}

TEST(HeadlessSignals, CloseGivesTheSignalsBack)
{
    struct sigaction before;
    sigaction(SIGTERM, nullptr, &before);
    {
        // Both displays share one handler for the process: it must outlast the first close and go
        // only with b, which is closed by its destructor at the end of the block.
        HeadlessDisplay a, b;
        ASSERT_TRUE(a.open());
        ASSERT_TRUE(b.open());
        a.close();
        struct sigaction now;
        sigaction(SIGTERM, nullptr, &now);
        EXPECT_NE(now.sa_handler, before.sa_handler) << "b still holds the signal pipe";
        a.close(); // twice is harmless
    }
    struct sigaction after;
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(MakeDisplay, PicksTheBackEnd)
{
    char why[128] = "";
    {
        ScopedEnv h("QELM_HEADLESS", "1");
        auto d = MakeDisplay(why, sizeof why);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(dynamic_cast<HeadlessDisplay*>(d.get()), nullptr);
    }
    // Set after the inner scope has ended, so that restoring the earlier value cannot undo this
    // one.
    ScopedEnv h("QELM_HEADLESS", "0");
    int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    {
        ScopedRedirect in(STDIN_FILENO, null_fd);
        EXPECT_EQ(MakeDisplay(why, sizeof why), nullptr);
        EXPECT_STREQ(why, "qelm: no terminal: stdin is not a terminal");
        // Five bytes hold the four letters of "qelm" and the terminator.
        char tiny[5];
        EXPECT_EQ(MakeDisplay(tiny, sizeof tiny), nullptr);
        EXPECT_STREQ(tiny, "qelm"); // cut to the buffer, still terminated
    }
    // A terminal on stdin but not on stdout: a pseudo-terminal stands in.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The slave side can be opened only after grantpt and unlockpt. O_NOCTTY keeps it from
    // becoming the controlling terminal of the test process.
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    {
        ScopedRedirect in(STDIN_FILENO, slave);
        ScopedRedirect out(STDOUT_FILENO, null_fd);
        EXPECT_EQ(MakeDisplay(why, sizeof why), nullptr);
        // Stacked on the redirect above: it ends first and puts /dev/null back, then the outer one
        // restores the real stdout.
        ScopedRedirect out2(STDOUT_FILENO, slave);
        EXPECT_NE(MakeDisplay(why, sizeof why), nullptr); // made, not opened
    }
    // Still the text of the failed call, so the successful call after it must leave why alone. By
    // now stdout is the real one again, and a failure printed here can be seen.
    EXPECT_STREQ(why, "qelm: no terminal: stdout is not a terminal");
    close(slave);
    close(master);
    close(null_fd);
}
