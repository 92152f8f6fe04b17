// The syslog input's sockets with real peers on loopback: datagrams, streams
// in both framings, a local datagram socket, TLS with openssl's own client,
// the bounds and who may send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "../common/sys_util.h"
#include "platform/net/syslog_input.h"
#include "platform/net/syslog_parse.h"

using namespace qelm::net;
using namespace qelm_test;

namespace {

// One message as the input's callback reported it. The text and address arrive as views, so they
// are copied into strings here and a test can read them long after the callback has returned.
struct Got {
    std::string msg;
    SyslogTransport transport;
    size_t listener;
    std::string address;
    bool cut;
};

// Runs one input and collects what it delivers. Tests listen on port 0, so the kernel picks a free
// port, and then ask input_.Port(i), where i is the place of the url in the list given to Start
// and not a port number. got_ keeps growing through a test, even over a stop and a new start,
// unless the test clears it.
class SyslogInputTest : public ::testing::Test {
protected:
    // Starts the input on urls; false (with err) when it refuses.
    bool Start(const std::vector<std::string>& urls, const char* allow = nullptr,
               const SyslogInputLimits& limits = {})
    {
        // Every url is parsed before the input is touched, so a bad one leaves input_ as it was
        // and err_ holds the parser's refusal.
        std::vector<SyslogListenUrl> parsed;
        for (const std::string& u : urls) {
            SyslogListenUrl p;
            if (!ParseSyslogUrl(u, p, err_))
                return false;
            parsed.push_back(p);
        }
        std::vector<qelm::kernel::AllowRange> ranges;
        // Without a list the ranges stay empty, which is the case of no allow-list. A list that
        // does not parse fails the test itself and is not reported as a refusal by the input.
        if (allow) {
            EXPECT_TRUE(qelm::kernel::AllowParse(allow, &ranges, &err_)) << err_;
        }
        return input_.Start(parsed, ranges,
                            [this](std::string_view m, const SyslogOrigin& o) {
                                // The test body polls got_ while messages are still coming in, so
                                // each append happens under the lock that WaitMessages takes too.
                                std::lock_guard<std::mutex> g(lock_);
                                got_.push_back({std::string(m), o.transport, o.listener,
                                                std::string(o.address), o.cut});
                            },
                            err_, {}, limits);
    }
    std::vector<Got> WaitMessages(size_t n)
    {
        // The result of the wait is dropped, so after a timeout this returns fewer than n
        // messages, and it may also return more. Check the size before indexing. n counts
        // everything gathered so far, not what is new since the last call.
        WaitFor([&] {
            std::lock_guard<std::mutex> g(lock_);
            return got_.size() >= n;
        });
        // The guard inside the condition ends with each poll, so the lock is taken again for the
        // copy. The caller then reads its own vector without any lock.
        std::lock_guard<std::mutex> g(lock_);
        return got_;
    }
    std::vector<std::string> Texts(size_t n)
    {
        std::vector<std::string> t;
        for (const Got& g : WaitMessages(n))
            t.push_back(g.msg);
        return t;
    }
    static sockaddr_in Loopback(int port)
    {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    static void SendUdp(int port, const std::string& bytes)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loopback(port);
        // A datagram goes out whole or not at all, so any other count is a failure. ASSERT works
        // here because the function returns void, and it leaves only this helper, not the test
        // that called it.
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&a, sizeof a),
                  (ssize_t)bytes.size());
        close(fd);
    }
    // A stream from 127.0.0.1, or from another loopback address (from).
    static int ConnectTcp(int port, const char* from = nullptr)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in b = {};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, from, &b.sin_addr);
            EXPECT_EQ(bind(fd, (sockaddr*)&b, sizeof b), 0);
        }
        sockaddr_in a = Loopback(port);
        // ASSERT cannot be used in a function that returns a value, so a failed connect is
        // recorded and the descriptor is returned all the same.
        EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
        return fd;
    }
    // Whether the input closed the stream (its end has been read).
    static bool ClosedByInput(int fd)
    {
        // Bytes still unread come before the end of the stream, so they are drained first.
        // MSG_DONTWAIT makes an open but silent stream give EAGAIN, which counts as not closed. A
        // reset counts as closed, since the kernel sends one when a socket is closed with data
        // left unread.
        char b[256];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    static void WriteAll(int fd, const std::string& bytes)
    {
        // A stream write may take only part of the buffer, which matters for messages above
        // kMaxMessage, so the loop goes on from the first byte not yet taken.
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += (size_t)n;
        }
    }
    // The input has to stop before the members go. They are destroyed in reverse order, got_ and
    // lock_ before input_, and a callback still running then would use a destroyed mutex and
    // vector.
    void TearDown() override { input_.Stop(); }

    SyslogInput input_;
    std::string err_;
    std::mutex lock_;
    std::vector<Got> got_;
};

TEST(SyslogUrl, FormsAndRefusals)
{
    // The tls rows need files that exist, because the parser refuses a missing path or a
    // directory. Their content is just "x", so the accepted row also shows that parsing a url does
    // not read them as certificates.
    const std::string dir = MakeTempDir("qelm-syslog-url");
    WriteFile(dir + "/c.pem", "x");
    WriteFile(dir + "/k.pem", "x");
    // For a refused url only the error piece is compared; the transport, the empty strings and the
    // mode 0 in those rows are fillers. Accepted rows expect mode 0600 wherever the url names
    // none, also for transports that have no file.
    const struct {
        std::string url;
        bool ok;
        SyslogTransport transport;
        const char *host, *port, *path;
        unsigned mode;
        const char* error; // a piece of the refusal
    } cases[] = {
        {"udp://127.0.0.1:5514", true, SyslogTransport::Udp, "127.0.0.1", "5514", "", 0600, ""},
        {"udp://5514", true, SyslogTransport::Udp, "", "5514", "", 0600, ""},
        {"tcp://:6514", true, SyslogTransport::Tcp, "", "6514", "", 0600, ""},
        {"tcp://[::1]:6514", true, SyslogTransport::Tcp, "::1", "6514", "", 0600, ""},
        {"tls://*:6514?cert=" + dir + "/c.pem&key=" + dir + "/k.pem", true, SyslogTransport::Tls,
         "*", "6514", "", 0600, ""},
        {"unix:/run/x/log", true, SyslogTransport::Unix, "", "", "/run/x/log", 0600, ""},
        {"unix:/run/x/log?mode=0666", true, SyslogTransport::Unix, "", "", "/run/x/log", 0666, ""},
        {"udp://127.0.0.1\nEVIL:5514", false, SyslogTransport::Udp, "", "", "", 0, "control"},
        {"ftp://h:1", false, SyslogTransport::Udp, "", "", "", 0, "not udp://"},
        {"tcp://user:pw@h:1", false, SyslogTransport::Udp, "", "", "", 0, "without a user"},
        {"tcp://h", false, SyslogTransport::Udp, "", "", "", 0, "ADDR:PORT"},
        {"tcp://h:70000", false, SyslogTransport::Udp, "", "", "", 0, "0 to 65535"},
        {"tls://:1?cert=" + dir + "/c.pem", false, SyslogTransport::Udp, "", "", "", 0, "key=FILE"},
        {"tls://:1?cert=" + dir + "&key=" + dir + "/k.pem", false, SyslogTransport::Udp, "", "", "",
         0, "not a regular file"},
        {"tls://:1?cert=/nonexistent&key=" + dir + "/k.pem", false, SyslogTransport::Udp, "", "",
         "", 0, "No such file"},
        {"unix:/a?mode=0666&mode=0600", false, SyslogTransport::Udp, "", "", "", 0, "twice"},
        {"unix:/a?mode=999", false, SyslogTransport::Udp, "", "", "", 0, "octal"},
        {"udp://:1?mode=0600", false, SyslogTransport::Udp, "", "", "", 0, "no option mode"},
        {"unix:", false, SyslogTransport::Udp, "", "", "", 0, "needs a path"},
    };
    for (const auto& c : cases) {
        // A fresh result for each row, so a host, path or mode left over from the row before
        // cannot make a comparison pass.
        SyslogListenUrl u;
        std::string err;
        ASSERT_EQ(ParseSyslogUrl(c.url, u, err), c.ok) << c.url << ": " << err;
        if (!c.ok) {
            EXPECT_NE(err.find(c.error), std::string::npos) << c.url << ": " << err;
            // A refusal must stay on one line even when the url holds a newline, as the EVIL row
            // does; repeating the url raw would break the message in two.
            EXPECT_EQ(err.find('\n'), std::string::npos) << c.url;
            continue;
        }
        EXPECT_EQ(u.transport, c.transport) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.mode, c.mode) << c.url;
    }
}

TEST_F(SyslogInputTest, DatagramsOneMessageEachWithTheirPeer)
{
    ASSERT_TRUE(Start({"udp://:0"})) << err_;
    int port = input_.Port(0);
    ASSERT_GT(port, 0);
    SendUdp(port, "<13>one");
    SendUdp(port, "<13>two\n");
    // The largest datagram IPv4 carries is below the bound: whole.
    SendUdp(port, std::string(65000, 'x'));
    auto got = WaitMessages(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].msg, "<13>one");
    // The line feed that ended the second datagram is not part of its message.
    EXPECT_EQ(got[1].msg, "<13>two");
    EXPECT_EQ(got[2].msg, std::string(65000, 'x'));
    EXPECT_EQ(got[0].transport, SyslogTransport::Udp);
    EXPECT_EQ(got[0].address, "127.0.0.1");
    EXPECT_EQ(input_.Counts().cut, 0u);
}

// A caller that does not keep up: datagrams queue up to the bound, then the
// kernel drops them, and counts them once the receiving thread reads on; the
// stop ends that thread, though it may be waiting for room again.
TEST_F(SyslogInputTest, SlowCallerMakesDatagramsDropCountedAndStopStillEnds)
{
    // The callback holds references to these two locals, while input_ belongs to the fixture and
    // outlives them. That is why the test calls Stop itself before it returns and does not leave
    // it to TearDown.
    std::atomic<bool> release{false};
    std::atomic<uint64_t> delivered{0};
    SyslogListenUrl u;
    ASSERT_TRUE(ParseSyslogUrl("udp://:0", u, err_));
    ASSERT_TRUE(input_.Start({u}, {},
                             [&](std::string_view, const SyslogOrigin&) {
                                 // The first delivery blocks here until release is set, so nothing
                                 // more is taken from the queue while the flood is sent. After
                                 // that each call passes at once.
                                 WaitFor([&] { return release.load(); });
                                 delivered++;
                             },
                             err_))
        << err_;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(input_.Port(0));
    // 30000 datagrams of 2000 bytes make 60 million bytes. The results of the sends are ignored,
    // because losing datagrams is the point.
    const std::string d(2000, 'd');
    // Far more than the queue and the kernel's buffer hold together.
    for (int i = 0; i < 30000; i++)
        sendto(fd, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a);
    release = true;
    // The kernel says its count on the next datagram it queues.
    EXPECT_TRUE(WaitFor([&] {
        sendto(fd, "<13>late", 8, 0, (sockaddr*)&a, sizeof a);
        return input_.Counts().kernelDropped > 0;
    }));
    close(fd);
    // Stop comes before the last check, so delivered no longer changes when it is read.
    input_.Stop();
    EXPECT_GT(delivered.load(), 0u);
}

TEST_F(SyslogInputTest, StreamsInBothFramingsCutAndEnded)
{
    ASSERT_TRUE(Start({"tcp://127.0.0.1:0"})) << err_;
    int fd = ConnectTcp(input_.Port(0));
    // 100 bytes above the bound. The input has to consume these as well, or they would be taken
    // for the start of the next message.
    std::string big(SyslogInput::kMaxMessage + 100, 'y');
    // The framing is chosen anew for each message. "5 hello" starts with a digit, so it is a
    // length, a space and 5 bytes; "<13>line" starts with '<' and runs to its line feed; then
    // comes a counted message again, and a last line with no end.
    WriteAll(fd, "5 hello<13>line\n" + std::to_string(big.size()) + " " + big + "<13>last");
    // The last line has no LF: it comes when the peer closes.
    shutdown(fd, SHUT_WR);
    auto got = WaitMessages(4);
    auto t = Texts(4);
    close(fd);
    ASSERT_EQ(t.size(), 4u);
    // Each message says whether it was the one cut.
    EXPECT_EQ((std::vector<bool>{got[0].cut, got[1].cut, got[2].cut, got[3].cut}),
              (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(t[0], "hello");
    EXPECT_EQ(t[1], "<13>line");
    EXPECT_EQ(t[2], big.substr(0, SyslogInput::kMaxMessage));
    EXPECT_EQ(t[3], "<13>last");
    // The count goes up by one for each message cut, not by the 100 bytes lost.
    EXPECT_EQ(input_.Counts().cut, 1u);
}

TEST_F(SyslogInputTest, ManyStreamsAtOnceEachInItsOwnOrder)
{
    ASSERT_TRUE(Start({"tcp://:0"})) << err_;
    const int kPeers = 50, kEach = 40;
    std::vector<int> fds;
    for (int p = 0; p < kPeers; p++)
        fds.push_back(ConnectTcp(input_.Port(0)));
    // One message per peer in turn, so all 50 streams are in progress at once and the input has to
    // keep 50 partial states apart. 50 peers with 40 messages each make the 2000 awaited below.
    for (int i = 0; i < kEach; i++)
        for (int p = 0; p < kPeers; p++)
            WriteAll(fds[p], "<13>p" + std::to_string(p) + " " + std::to_string(i) + "\n");
    auto got = WaitMessages(kPeers * kEach);
    for (int fd : fds)
        close(fd);
    ASSERT_EQ(got.size(), (size_t)(kPeers * kEach));
    // next[p] is the number expected from peer p. "<13>p7 12" is right only if 12 messages of peer
    // 7, numbers 0 to 11, came before it. The order between different peers is left open.
    std::vector<int> next(kPeers, 0);
    for (const Got& g : got) {
        int p = 0, i = 0;
        ASSERT_EQ(sscanf(g.msg.c_str(), "<13>p%d %d", &p, &i), 2) << g.msg;
        EXPECT_EQ(i, next[p]++) << "peer " << p;
    }
}

TEST_F(SyslogInputTest, LocalSocketMadePrivateAndStaleOneReplaced)
{
    const std::string dir = MakeTempDir("qelm-syslog-unix");
    const std::string path = dir + "/log";
    // A socket nobody answers on, as a program that ended leaves it.
    {
        // bind creates the socket file and close does not remove it, so the name stays behind with
        // nobody reading. Start has to replace it, since binding to an existing name fails.
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(s, (sockaddr*)&a, sizeof a), 0);
        close(s);
    }
    ASSERT_TRUE(Start({"unix:" + path})) << err_;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The url gives no mode, so the default 0600 applies: only the owner may send.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int c = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    const char msg[] = "<13>Jan  3 19:02:11 prog[7]: local";
    // One byte less than the array, so the terminating zero is not sent as part of the message.
    ASSERT_EQ(sendto(c, msg, sizeof msg - 1, 0, (sockaddr*)&a, sizeof a), (ssize_t)sizeof msg - 1);
    // A local datagram may be longer than the bound: cut there, counted.
    const std::string big(SyslogInput::kMaxMessage + 5000, 'z');
    ASSERT_EQ(sendto(c, big.data(), big.size(), 0, (sockaddr*)&a, sizeof a), (ssize_t)big.size());
    close(c);
    auto got = WaitMessages(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msg, msg);
    EXPECT_EQ(got[0].transport, SyslogTransport::Unix);
    EXPECT_EQ(got[0].address, "");
    EXPECT_EQ(got[1].msg, big.substr(0, SyslogInput::kMaxMessage));
    EXPECT_FALSE(got[0].cut);
    EXPECT_TRUE(got[1].cut);
    EXPECT_EQ(input_.Counts().cut, 1u);
    // A second input may not take a socket that is in use, nor a file.
    SyslogInput other;
    SyslogListenUrl u;
    ASSERT_TRUE(ParseSyslogUrl("unix:" + path, u, err_));
    std::string err;
    // input_ is still listening on this path, so the refusal must come from finding a live reader,
    // unlike the stale file at the start of the test.
    EXPECT_FALSE(other.Start({u}, {}, [](std::string_view, const SyslogOrigin&) {}, err));
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    input_.Stop();
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file is removed at stop";
    WriteFile(path, "a file of someone's");
    ASSERT_TRUE(ParseSyslogUrl("unix:" + path, u, err_));
    EXPECT_FALSE(other.Start({u}, {}, [](std::string_view, const SyslogOrigin&) {}, err));
    EXPECT_NE(err.find("not a socket"), std::string::npos) << err;
    // A refused start must leave the file as it was, with its content unchanged.
    EXPECT_EQ(ReadFile(path), "a file of someone's");
    // Nor a stream socket a program listens on: a datagram probe is refused
    // by its type there, which is not a socket nobody answers on.
    unlink(path.c_str());
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(live, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(live, 4), 0);
    EXPECT_FALSE(other.Start({u}, {}, [](std::string_view, const SyslogOrigin&) {}, err));
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    int peer = socket(AF_UNIX, SOCK_STREAM, 0);
    // The connect goes by the name in the file system, so it succeeds only if the refused start
    // neither removed nor replaced the file. The backlog lets it complete without an accept.
    EXPECT_EQ(connect(peer, (sockaddr*)&a, sizeof a), 0) << "the listening socket's name was taken away";
    close(peer);
    close(live);
}

TEST_F(SyslogInputTest, BeyondLoopbackNeedsAnAllowListThatThenDecides)
{
    EXPECT_FALSE(Start({"udp://0.0.0.0:0"}));
    EXPECT_NE(err_.find("QELM_ALLOW"), std::string::npos) << err_;
    EXPECT_FALSE(Start({"tcp://*:0"}));

    // Allowed: only 192.0.2.0/24, so this machine's own loopback peers are
    // outside it: the stream is closed at accept, the datagram dropped.
    ASSERT_TRUE(Start({"tcp://0.0.0.0:0", "udp://0.0.0.0:0"}, "192.0.2.0/24")) << err_;
    // The kernel completes the connection before the input sees it, so connect succeeds even for a
    // refused peer. The refusal shows only in the read, which returns 0 for the end of the stream.
    int fd = ConnectTcp(input_.Port(0));
    char b;
    EXPECT_EQ(read(fd, &b, 1), 0) << "closed at accept";
    close(fd);
    SendUdp(input_.Port(1), "<13>dropped");
    // Two refusals in one counter: the stream closed at accept and the datagram dropped.
    EXPECT_TRUE(WaitFor([&] { return input_.Counts().notAllowed == 2; }));
    input_.Stop();

    ASSERT_TRUE(Start({"udp://0.0.0.0:0"}, "127.0.0.0/8")) << err_;
    SendUdp(input_.Port(0), "<13>let in");
    // got_ was not cleared since the first start, so comparing with exactly one text also shows
    // that "<13>dropped" never reached the callback.
    EXPECT_EQ(Texts(1), std::vector<std::string>{"<13>let in"});
}

// A thousand silent streams from one allowed address, as many as the input
// holds: senders from another address and from that one still get in.
TEST_F(SyslogInputTest, IdleStreamsFromOneAddressCannotShutSendersOut)
{
    ASSERT_TRUE(Start({"tcp://127.0.0.1:0"})) << err_;
    const int port = input_.Port(0);
    std::vector<int> silent;
    for (size_t i = 0; i < SyslogInput::kMaxStreams; i++)
        silent.push_back(ConnectTcp(port, "127.0.0.2"));
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        int fd = ConnectTcp(port, from);
        WriteAll(fd, std::string("<13>from ") + from + "\n");
        close(fd);
    }
    auto t = Texts(2);
    EXPECT_EQ(t, (std::vector<std::string>{"<13>from 127.0.0.1", "<13>from 127.0.0.2"}));
    // The address holds at most its share; the rest were closed for room.
    const size_t share = SyslogInputLimits().perAddress;
    size_t closed = 0;
    EXPECT_TRUE(WaitFor([&] {
        closed = 0;
        for (int fd : silent)
            closed += ClosedByInput(fd);
        return closed >= silent.size() - share;
    })) << closed;
    EXPECT_GE(input_.Counts().overCap, silent.size() - share);
    for (int fd : silent)
        close(fd);
}

// The time rules: a TLS peer that never finishes its handshake, and a
// stream that stops in the middle of a message, are closed; a stream quiet
// between messages is not.
TEST_F(SyslogInputTest, LateHandshakeAndStalledMessageClosedQuietStreamKept)
{
    const std::string dir = MakeTempDir("qelm-syslog-rules");
    ASSERT_EQ(system((std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + dir).c_str()), 0);
    SyslogInputLimits limits;
    // Both limits are shortened so that the test sees them expire soon. The quiet stream has to
    // outlive the same 200 ms.
    limits.handshake = std::chrono::milliseconds(200);
    limits.stalled = std::chrono::milliseconds(200);
    ASSERT_TRUE(Start({"tls://127.0.0.1:0?cert=" + dir + "/receiver.pem&key=" + dir + "/receiver.key",
                       "tcp://127.0.0.1:0"},
                      nullptr, limits))
        << err_;
    // Port(0) is the TLS listener. This peer connects but never sends the first byte of a
    // handshake.
    int mute = ConnectTcp(input_.Port(0));
    int quiet = ConnectTcp(input_.Port(1));
    WriteAll(quiet, "<13>whole\n");
    ASSERT_EQ(Texts(1), std::vector<std::string>{"<13>whole"});
    int stuck = ConnectTcp(input_.Port(1));
    // No line feed follows, so the message stays open and the stalled limit applies. The quiet
    // stream ended its message and has nothing pending.
    WriteAll(stuck, "<13>half of a mess");
    EXPECT_TRUE(WaitFor([&] { return ClosedByInput(mute) && ClosedByInput(stuck); }));
    EXPECT_EQ(input_.Counts().tlsFailed, 1u);
    EXPECT_EQ(input_.Counts().stalled, 1u);
    // Quiet for longer than both limits by now, and still read.
    WriteAll(quiet, "<13>again\n");
    // Three leaves room for the unfinished text of the stuck stream beside the two whole messages;
    // only the newest is checked.
    auto t = Texts(3);
    EXPECT_EQ(t.back(), "<13>again");
    EXPECT_FALSE(ClosedByInput(quiet));
    for (int fd : {mute, quiet, stuck})
        close(fd);
}

// A loopback stream from another user of this machine is refused as the
// pipes' listener refuses it, unless the allow-list names loopback.  The
// other user is util-linux logger run as nobody (needs root to become it).
TEST_F(SyslogInputTest, LoopbackStreamOfAnotherUserRefusedUnlessAllowNamesLoopback)
{
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1 && command -v logger >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, setpriv and logger";
    const struct {
        const char* allow;
        bool letIn;
    } cases[] = {{nullptr, false}, {"127.0.0.1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.allow ? c.allow : "no allow-list");
        {
            // The text "<13>mine" from the first case would satisfy the wait for one message in
            // the second, so the list is emptied before the next start.
            std::lock_guard<std::mutex> g(lock_);
            got_.clear();
        }
        ASSERT_TRUE(Start({"tcp://127.0.0.1:0"}, c.allow)) << err_;
        // Numeric ids need no account of that name. The command's status is ignored, because
        // logger may well fail when its stream is refused; the counters and messages decide.
        std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups logger -T -n 127.0.0.1 -P " +
                          std::to_string(input_.Port(0)) + " -t other 'from nobody' >/dev/null 2>&1";
        (void)!system(cmd.c_str());
        if (c.letIn) {
            auto got = WaitMessages(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_NE(got[0].msg.find("from nobody"), std::string::npos) << got[0].msg;
            // The first case left this count at 1, so 0 here also relies on the counts beginning
            // anew with each start.
            EXPECT_EQ(input_.Counts().otherUser, 0u);
        } else {
            EXPECT_TRUE(WaitFor([&] { return input_.Counts().otherUser == 1; }));
            // This user's own stream is still let in, and only it arrives.
            int fd = ConnectTcp(input_.Port(0));
            WriteAll(fd, "<13>mine\n");
            close(fd);
            // Equality with one text shows that nothing from the refused user was delivered beside
            // it.
            EXPECT_EQ(Texts(1), std::vector<std::string>{"<13>mine"});
        }
        input_.Stop();
    }
}

TEST_F(SyslogInputTest, TlsFromOpensslsOwnClient)
{
    const std::string dir = MakeTempDir("qelm-syslog-tls");
    ASSERT_EQ(system((std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + dir).c_str()), 0);
    ASSERT_TRUE(Start({"tls://127.0.0.1:0?cert=" + dir + "/receiver.pem&key=" + dir + "/receiver.key"}))
        << err_;
    // "<13>over tls" is 4 + 8 = 12 bytes, which is the count in front of it; the second message
    // ends with its line feed. -quiet alone would keep the client open after its input ends, so
    // -no_ign_eof is needed for the command to return. With -verify_return_error a certificate
    // that does not check against ca.pem fails the command.
    std::string cmd = "printf '12 <13>over tls<13>second\\n' | openssl s_client -quiet -no_ign_eof "
                      "-connect 127.0.0.1:" + std::to_string(input_.Port(0)) + " -CAfile " + dir +
                      "/ca.pem -verify_return_error >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(Texts(2), (std::vector<std::string>{"<13>over tls", "<13>second"}));
    EXPECT_EQ(WaitMessages(2)[0].transport, SyslogTransport::Tls);
}

// util-linux logger, every way it sends, read back field by field.
TEST_F(SyslogInputTest, UtilLinuxLoggerEveryWay)
{
    if (system("command -v logger >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no logger on this machine";
    const std::string dir = MakeTempDir("qelm-syslog-logger");
    const std::string sock = dir + "/log";
    ASSERT_TRUE(Start({"udp://127.0.0.1:0", "tcp://127.0.0.1:0", "unix:" + sock})) << err_;
    // Port(0) and Port(1) follow the order of the urls in Start; the local socket, third in the
    // list, is reached by its path.
    const std::string udp = "-d -n 127.0.0.1 -P " + std::to_string(input_.Port(0));
    const std::string tcp = "-T -n 127.0.0.1 -P " + std::to_string(input_.Port(1));
    const std::string unx = "-u " + sock;
    const struct {
        std::string how;
        SyslogTransport transport;
        SyslogForm form;
        const char* sd; // a piece of the structured data
    } cases[] = {
        {udp + " --rfc3164", SyslogTransport::Udp, SyslogForm::Rfc3164, ""},
        {udp + " --rfc5424", SyslogTransport::Udp, SyslogForm::Rfc5424, "timeQuality"},
        {tcp + " --rfc5424", SyslogTransport::Tcp, SyslogForm::Rfc5424, "timeQuality"},
        {tcp + " --rfc5424 --octet-count", SyslogTransport::Tcp, SyslogForm::Rfc5424, "timeQuality"},
        {tcp + " --rfc3164", SyslogTransport::Tcp, SyslogForm::Rfc3164, ""},
        {unx + " --rfc3164", SyslogTransport::Unix, SyslogForm::Rfc3164, ""},
        {unx + " --rfc5424 --sd-id zoo@123 --sd-param tiger=\\\"hungry\\\"", SyslogTransport::Unix,
         SyslogForm::Rfc5424, "[zoo@123 tiger=\"hungry\"]"},
    };
    char host[256] = "";
    gethostname(host, sizeof host);
    size_t n = 0;
    for (const auto& c : cases) {
        const std::string text = "hello number " + std::to_string(n);
        // local3 is facility 19 and warning is severity 4, so logger sends the priority 19 * 8 + 4
        // = 156, which the parser has to split into the same two numbers. The fixed id makes the
        // process id predictable.
        const std::string cmd = "logger " + c.how + " -t app -p local3.warning --id=4242 '" + text + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        // got_ keeps the messages of earlier rows, so the wait is for the running total and back()
        // is the one just sent. The number in the text would show up a mix-up of rows.
        auto got = WaitMessages(++n);
        ASSERT_EQ(got.size(), n) << cmd;
        const Got& g = got.back();
        EXPECT_EQ(g.transport, c.transport) << cmd;
        SyslogParseContext ctx;
        // An RFC 3164 time carries no year, so the parser is given the present time to place it.
        ctx.nowSeconds = time(nullptr);
        SyslogParsed p;
        ASSERT_TRUE(ParseSyslog(g.msg, ctx, p)) << g.msg;
        EXPECT_EQ(p.form, c.form) << g.msg;
        EXPECT_EQ(p.facility, 19) << g.msg;
        EXPECT_EQ(p.severity, 4) << g.msg;
        EXPECT_EQ(p.appName, "app") << g.msg;
        EXPECT_EQ(SyslogProcessId(p.procId), 4242u) << g.msg;
        EXPECT_EQ(p.hostname, host) << g.msg;
        EXPECT_EQ(p.msg, text) << g.msg;
        EXPECT_TRUE(p.hasTime) << g.msg;
        // The difference is taken both ways, and a minute leaves room for a slow machine while an
        // error of a whole hour, as from a wrong time zone, still fails.
        EXPECT_LE(std::abs((long long)(p.seconds - ctx.nowSeconds)), 60) << g.msg;
        EXPECT_NE(std::string(p.structuredData).find(c.sd), std::string::npos) << g.msg;
    }
}

} // namespace
