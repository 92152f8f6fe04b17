/*
 * The TCP wire, through the real listener on loopback: a remote stream end
 * to end, frames split anywhere, empty frames, the name frame (known, unknown, malformed,
 * never sent), an oversized frame, and no listener unless asked for.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "platform/kernel/tcp_listener.h"
#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

constexpr const char* kPipe = "\\PIPE\\QELM\\TEST\\TCP";

std::string Frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
    return f + body;
}

class TcpWire : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        setenv("QELM_LISTEN", "127.0.0.1:0", 1);
        ASSERT_EQ(DosMakeNmPipe(kPipe, &hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 4, 512, 512, 0),
                  NO_ERROR);
        port = qelm::kernel::TcpListenerPort();
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        DosClose(hp);
        EXPECT_EQ(qelm::kernel::TcpListenerPort(), 0) << "the listener outlived the last pipe";
        unsetenv("QELM_LISTEN");
        RuntimeDirTest::TearDown();
    }
    int Dial() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return fd;
    }
    // What the peer receives: the 0x01 byte, or "" when closed without it.
    static std::string Answer(int fd, int ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "(silence)";
        char b;
        return recv(fd, &b, 1, 0) == 1 ? std::string(1, b) : "";
    }
    // Connects the instance to the next peer, in the background.
    void Accept() {
        connector = std::thread([&] { EXPECT_EQ(DosConnectNmPipe(hp), NO_ERROR); });
    }
    void Taken() {
        connector.join();
        DosSetNmPHandState(hp, NP_WAIT | NP_READMODE_MESSAGE);
    }
    std::string Next() {
        std::vector<char> b(70000);
        USHORT got = 0;
        USHORT rc = DosRead(hp, b.data(), 65535, &got);
        EXPECT_EQ(rc, NO_ERROR);
        return std::string(b.data(), got);
    }
    HPIPE hp = 0;
    int port = 0;
    std::thread connector;
};

TEST_F(TcpWire, RemoteStreamDeliversFramedMessages) {
    Accept();
    std::string name = "\\\\127.0.0.1:" + std::to_string(port) + "\\pipe\\qelm\\test\\tcp";
    PIPESTREAM* ps = StreamOpen(name.c_str(), "w");
    Taken();
    ASSERT_NE(ps, nullptr);
    int h = StreamHandle(ps);
    EXPECT_EQ(StreamWrite(h, "one\n", 4), 4);
    EXPECT_EQ(StreamWrite(h, "two", 3), 3);
    EXPECT_EQ(Next(), "one\r\n");
    EXPECT_EQ(Next(), "two");
    StreamClose(ps);
    EXPECT_EQ(Next(), "");  // the end of the connection
}

TEST_F(TcpWire, PortComesFromTheEnvironmentWhenTheNameHasNone) {
    Accept();
    setenv("QELM_PORT", std::to_string(port).c_str(), 1);
    PIPESTREAM* ps = StreamOpen("\\\\127.0.0.1\\PIPE\\QELM\\TEST\\TCP", "w");
    unsetenv("QELM_PORT");
    Taken();
    ASSERT_NE(ps, nullptr);
    StreamClose(ps);
}

TEST_F(TcpWire, FramesSplitAnywhereAndBytesBehindTheNameArrive) {
    Accept();
    int fd = Dial();
    // The name frame and two messages in one go, then a message byte by byte.
    std::string all = Frame(kPipe) + Frame("early") + Frame("");
    ASSERT_EQ(send(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(Answer(fd), "\x01");
    Taken();
    EXPECT_EQ(Next(), "early");  // the empty frame behind it carries nothing
    std::string slow = Frame("drip");
    for (char c : slow) send(fd, &c, 1, 0);
    EXPECT_EQ(Next(), "drip");
    close(fd);
}

TEST_F(TcpWire, EmptyFramesAreDroppedAndCannotPileUp) {
    Accept();
    int fd = Dial();
    std::string name = Frame(kPipe);
    ASSERT_EQ(send(fd, name.data(), name.size(), 0), static_cast<ssize_t>(name.size()));
    EXPECT_EQ(Answer(fd), "\x01");
    Taken();
    // A million empty frames (4 MB), then a record: the record is the first
    // message there is, and the instance never held the empty ones.
    std::thread sender([&] {
        std::string zeros(1 << 16, '\0');
        for (size_t sent = 0; sent < 4000000; sent += zeros.size())
            if (send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL) < 0) return;
        std::string last = Frame("after");
        send(fd, last.data(), last.size(), MSG_NOSIGNAL);
    });
    std::string first = Next();
    if (first != "after") shutdown(fd, SHUT_RDWR);  // the sender would wait for ever
    sender.join();
    EXPECT_EQ(first, "after");
    {
        auto inst = qelm::kernel::HandleGetAs<qelm::kernel::PipeInstance>(hp);
        std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
        EXPECT_EQ(inst->buf.count(), 0u) << "empty frames were kept";
    }
    close(fd);
}

TEST_F(TcpWire, RecordsBehindTheNameFrameWakeTheWaitingReader) {
    HSYSSEM sem = nullptr;
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &sem, "\\SEM\\QELM\\TEST\\TCP"), NO_ERROR);
    ASSERT_EQ(DosSetNmPipeSem(hp, sem, 9), NO_ERROR);
    ASSERT_EQ(DosSemRequest(sem, 0), NO_ERROR);
    Accept();
    std::thread waiter([&] { EXPECT_EQ(DosSemRequest(sem, 10000), NO_ERROR); });
    int fd = Dial();
    // Name and record together: the record may reach the instance through
    // the listener's hands rather than through the socket.
    std::string all = Frame(kPipe) + Frame("rec");
    ASSERT_EQ(send(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    waiter.join();
    Taken();
    PIPESEMSTATE st[4];
    ASSERT_EQ(DosQNmPipeSemState(sem, st, sizeof st), NO_ERROR);
    EXPECT_EQ(st[0].fStatus, NPSS_RDATA);
    EXPECT_EQ(st[0].usKey, 9);
    EXPECT_EQ(st[0].usAvail, 5);
    EXPECT_EQ(st[1].fStatus, NPSS_EOI);
    close(fd);
    DosCloseSem(sem);
}

TEST_F(TcpWire, OversizedFrameEndsThatConnectionAfterItsData) {
    Accept();
    int fd = Dial();
    std::string all = Frame(kPipe) + Frame("fine") + std::string("\x00\x00\x01\x00", 4);  // 65536
    ASSERT_EQ(send(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(Answer(fd), "\x01");
    Taken();
    EXPECT_EQ(Next(), "fine");
    EXPECT_EQ(Next(), "");  // seen as the client closing
    EXPECT_EQ(Answer(fd), "");
    close(fd);
}

TEST_F(TcpWire, BadOrMissingNameFrameIsClosedWithoutTheByte) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"unknown pipe", Frame("\\PIPE\\NOBODY\\HERE")},
        {"not a pipe name", Frame("\\SEM\\QELM\\TEST")},
        {"length beyond any name", std::string("\xff\xff\xff\x7f", 4) + "junk"},
        {"empty name", Frame("")},
    };
    for (const Case& c : cases) {
        int fd = Dial();
        send(fd, c.bytes.data(), c.bytes.size(), 0);
        EXPECT_EQ(Answer(fd), "") << c.what;
        close(fd);
    }
    // Silence: closed after the name deadline, while others are served.
    int quiet = Dial();
    Accept();
    std::string name = "\\\\127.0.0.1:" + std::to_string(port) + "\\PIPE\\QELM\\TEST\\TCP";
    PIPESTREAM* ps = StreamOpen(name.c_str(), "w");
    Taken();
    EXPECT_NE(ps, nullptr) << "a silent peer held up another";
    if (ps) StreamClose(ps);
    EXPECT_EQ(Answer(quiet, 10000), "");
    close(quiet);
}

TEST(TcpListen, NothingListensUnlessAsked) {
    char tmpl[] = "/tmp/qelm-tcp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("QELM_RUNTIME_DIR", tmpl, 1);
    unsetenv("QELM_LISTEN");
    HPIPE hp = 0;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0), NO_ERROR);
    EXPECT_EQ(qelm::kernel::TcpListenerPort(), 0);
    DosClose(hp);
    std::string rm = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
