// Forwarding's status while its receiver is away: the status text with the
// queued and dropped counts, and one message-area line each for the outage
// and the drops, with the status line shown or not.  Nothing listens on the
// port, so every connect is refused.  And while a receiver is connected but
// does not read: the status text says it is waited for.
#include <regex>

#include <optional>

#include "output_fixture.h"
#include "record/record.h"

namespace qelm_test {
namespace {

class ForwardTest : public OutputTest {
protected:
    void SetUp() override
    {
        OutputTest::SetUp();
        stateHome_.emplace("XDG_STATE_HOME", (dir_ + "/state").c_str());
    }
    // Here rather than at the end of a test body, which a failed assertion
    // skips: the senders would outlive the list they write to.
    void TearDown() override
    {
        ForwardShutdown();
        stateHome_.reset();
        OutputTest::TearDown();
    }
    size_t LinesWith(const std::string &part)
    {
        size_t n = 0;
        for (const auto &line : Items())
            n += line.find(part) != std::string::npos;
        return n;
    }

    std::optional<ScopedEnv> stateHome_; // the spools' directory, in the test's own
};

TEST_F(ForwardTest, ReceiverAwayCountedInTheStatusAndToldOnce)
{
    CHAR buf[128], err[256];
    EXPECT_FALSE(ForwardStatusText(buf, sizeof buf)) << "nothing to say with forwarding off";

    std::string port = std::to_string(ClosedPort());
    std::string keeps = "tcp://127.0.0.1:" + port + "?memory=1M&spool=0&retry=200";
    std::string drops = "tcp://127.0.0.1:" + port + "/?memory=1k&spool=0&retry=200";
    ASSERT_TRUE(ForwardAddUrl(keeps.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(ForwardAddUrls((" " + drops + " ").c_str(), err, sizeof err)) << err;
    EXPECT_FALSE(ForwardAddUrl("tcp://127.0.0.1", err, sizeof err));
    EXPECT_STREQ(err, "cannot forward to tcp://127.0.0.1: no :PORT");
    ASSERT_TRUE(ForwardOpen(err, sizeof err)) << err;
    // The status line shows the outage too: the area still gets its line.
    OutputWindows.statusLineShown = [] { return (BOOL)TRUE; };
    ForwardStart();

    // Through the formatter, as the reader hands records on; off the screen,
    // so that the area keeps forwarding's own lines.
    auto format = [](const std::string &rec) {
        FormatNextRecordSlot(5);
        FormatRecord(HeapRecord(rec), (USHORT)rec.size());
    };
    OutputSettings.screenScroll = 0;
    const int n = 3512;
    for (int i = 0; i < n; i++)
        format(Record("user", 100, 2, "record " + std::to_string(i)));
    // Not records: dropped before any queue.
    format(std::string("no end", 6));
    format(std::string("ab\0\1", 4));
    OutputSettings.screenScroll = 1;

    // The senders append their lines themselves: wait until they have.
    ASSERT_TRUE(PumpUntil([&] {
        return LinesWith(" is down: ") == 2 && LinesWith(" messages dropped") == 1;
    })) << "lines: " << ::testing::PrintToString(Items());
    EXPECT_EQ(LinesWith("Forwarding to " + keeps + " is down: "), 1u);
    EXPECT_EQ(LinesWith("Forwarding to " + drops + ": "), 1u);

    ASSERT_TRUE(ForwardStatusText(buf, sizeof buf));
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(buf, m, std::regex("fwd: down \\d+ s, (\\d),(\\d{3}) queued, "
                                                    "(\\d),(\\d{3}) dropped")))
        << buf;
    int queued = std::stoi(m[1].str() + m[2].str());
    int dropped = std::stoi(m[3].str() + m[4].str());
    EXPECT_EQ(queued + dropped, 2 * n) << buf;
    EXPECT_GT(queued, n) << "the first URL keeps all, the second some: " << buf;

    // Nothing new: no second line for the same drops or the same outage.
    usleep(600000);
    PumpMessages();
    EXPECT_EQ(LinesWith(" is down: "), 2u);
    EXPECT_EQ(LinesWith(" messages dropped"), 1u);
    OutputWindows.statusLineShown = NULL;
}

TEST_F(ForwardTest, AReceiverThatDoesNotReadIsShownWaitedFor)
{
    sockaddr_in a;
    int listener = ListenLoopback(1, &a, 4096);
    CHAR buf[128], err[256];
    std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "?spool=0";
    ASSERT_TRUE(ForwardAddUrl(url.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(ForwardOpen(err, sizeof err)) << err;
    ForwardStart();
    int conn = accept(listener, NULL, NULL);
    OutputSettings.screenScroll = 0;
    // Far more than the socket buffers hold: the sender sticks in a send.
    std::string text(500, 'x');
    for (int i = 0; i < 4000; i++) {
        FormatNextRecordSlot(5);
        std::string rec = Record("user", 100, 2, text);
        FormatRecord(HeapRecord(rec), (USHORT)rec.size());
    }
    OutputSettings.screenScroll = 1;
    std::regex waiting("fwd: waiting \\d+ s for the receiver, [\\d,]+ queued");
    EXPECT_TRUE(WaitFor([&] { return ForwardStatusText(buf, sizeof buf) && std::regex_match(buf, waiting); }))
        << buf;
    ForwardShutdown();
    close(conn);
    close(listener);
}

// A forwarding URL that turns out, once the syslog input has its sockets,
// to lead back into one of them (a port 0 bound to its number): that
// input's records are held back from it and counted, and said once; the
// records of another input and of clients still go.
TEST_F(ForwardTest, RecordsOfAnInputAURLLeadsBackIntoAreNotSentToIt)
{
    sockaddr_in a;
    int listener = ListenLoopback(1, &a);
    int port = ntohs(a.sin_port);
    CHAR buf[128], err[256];
    std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "?spool=0";
    ASSERT_TRUE(ForwardAddUrl(url.c_str(), err, sizeof err)) << err;
    ASSERT_TRUE(ForwardNoteInput(0, "tcp://127.0.0.1:0", 0, err, sizeof err)) << "no port yet: no loop";
    EXPECT_FALSE(ForwardNoteInput(0, "tcp://127.0.0.1:0", port, err, sizeof err));
    EXPECT_NE(strstr(err, "leads back into --syslog tcp://127.0.0.1:0"), nullptr) << err;
    ASSERT_TRUE(ForwardNoteInput(1, "udp://127.0.0.1:0", port, err, sizeof err)) << "a datagram input: " << err;
    ASSERT_TRUE(ForwardOpen(err, sizeof err)) << err;
    ForwardStart();
    int conn = accept(listener, NULL, NULL);
    ASSERT_GE(conn, 0);

    auto format = [](const std::string &text, const RecordOrigin *origin) {
        std::string rec = Record("app", 12, 0, text);
        FormatNextRecordOrigin(origin);
        FormatRecord(HeapRecord(rec), (USHORT)rec.size());
    };
    RecordOrigin origin = {};
    origin.facility = 16;
    origin.severity = 3;
    origin.peer = "web1";
    origin.appName = "app";
    origin.appNameLength = 3;
    origin.parsed = TRUE;
    origin.input = 0;
    format("came in on the looped input", &origin);
    origin.input = 1;
    format("came in on the other input", &origin);
    format("a client's record", NULL);

    std::string got;
    ASSERT_TRUE(WaitFor([&] {
        char chunk[4096];
        ssize_t n = recv(conn, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            got.append(chunk, (size_t)n);
        return got.find("a client's record") != std::string::npos;
    })) << got;
    EXPECT_EQ(got.find("looped input"), std::string::npos) << got;
    EXPECT_NE(got.find("<131>1 - web1 app - - - came in on the other input"), std::string::npos) << got;
    EXPECT_TRUE(ForwardStatusText(buf, sizeof buf));
    EXPECT_STREQ(buf, "fwd: 1 not sent back to their input");
    EXPECT_TRUE(PumpUntil([&] { return LinesWith("Forwarding to " + url + ": records of the syslog input") == 1; }))
        << ::testing::PrintToString(Items());
    ForwardShutdown();
    close(conn);
    close(listener);
}

} // namespace
} // namespace qelm_test
