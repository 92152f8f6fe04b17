/*
 * The client's pipe streams against a real instance: what a write puts on
 * the wire (one message, line feeds as CR LF outside the identity bytes),
 * the count it reports, opening when there is no logger, and writing to a
 * logger that went away.
 */
#include <csignal>
#include <vector>

#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

constexpr const char* kPipe = "\\PIPE\\QELM\\TEST\\STREAM";

class StreamTest : public RuntimeDirTest {
protected:
    // A stream taken by an instance in non-blocking message mode.
    void Open() {
        ASSERT_EQ(DosMakeNmPipe(kPipe, &hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0),
                  NO_ERROR);
        std::thread t([&] { EXPECT_EQ(DosConnectNmPipe(hp), NO_ERROR); });
        ps = StreamOpen(kPipe, "w");
        t.join();
        ASSERT_NE(ps, nullptr);
        DosSetNmPHandState(hp, NP_NOWAIT | NP_READMODE_MESSAGE);
    }
    void TearDown() override {
        if (ps) StreamClose(ps);
        if (hp) DosClose(hp);
        RuntimeDirTest::TearDown();
    }
    std::string Next() {
        std::vector<char> b(70000);
        USHORT got = 0;
        EXPECT_EQ(DosRead(hp, b.data(), 65535, &got), NO_ERROR);
        return std::string(b.data(), got);
    }
    HPIPE hp = 0;
    PIPESTREAM* ps = nullptr;
};

TEST_F(StreamTest, WriteIsOneMessageInTextModeAndCountsTheCallersBytes) {
    Open();
    int h = StreamHandle(ps);
    EXPECT_GT(h, 0);
    using namespace std::string_literals;
    struct Case {
        std::string in, wire;
    } cases[] = {
        {"plain", "plain"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"already\r\n", "already\r\r\n"},           // a CR is added before every LF
        {"\n\n", "\r\n\r\n"},
        {"\xe9\x0d\xff", "\xe9\x0d\xff"},            // other bytes pass unchanged
        // A record: name NUL, pid 0x000A, tid 0x0A0A, text with a line feed.
        // The four identity bytes go exactly as they are.
        {"ab\0\x0a\0\x0a\x0ahi\n\0"s, "ab\0\x0a\0\x0a\x0ahi\r\n\0"s},
        {"u\n\0\x0a\x0a\x0a\x0a\n\0"s, "u\r\n\0\x0a\x0a\x0a\x0a\r\n\0"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamWrite(h, c.in.data(), static_cast<unsigned>(c.in.size())), static_cast<int>(c.in.size()));
        EXPECT_EQ(Next(), c.wire);
    }
    // The longest that fits the wire after translation, and one that does not.
    std::string big(65535, 'z');
    EXPECT_EQ(StreamWrite(h, big.data(), 65535), 65535);
    EXPECT_EQ(Next(), big);
    big[0] = '\n';
    EXPECT_EQ(StreamWrite(h, big.data(), 65535), -1);
    EXPECT_EQ(StreamWrite(9999, "x", 1), -1) << "not a stream";
}

TEST_F(StreamTest, OpenWithoutALoggerOrWithABadModeGivesNoStream) {
    EXPECT_EQ(StreamOpen(kPipe, "w"), nullptr);
    EXPECT_EQ(StreamOpen("\\PIPE\\", "w"), nullptr);
    EXPECT_EQ(StreamOpen("\\FILE\\X", "w"), nullptr);
    Open();
    EXPECT_EQ(StreamOpen(kPipe, "r"), nullptr);
}

TEST_F(StreamTest, WriteToALoggerThatWentAwayFailsWithoutASignal) {
    Open();
    int h = StreamHandle(ps);
    DosClose(hp);
    hp = 0;
    // The default action of SIGPIPE would end this test program.
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int rc = StreamWrite(h, "x\n", 2);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(rc, -1);
}

} // namespace
