// Remote peers of the real logger: who is let in (the allow-list, the cap
// per address, room made by the oldest silent peer) and TLS (a good client
// beside clients without a certificate or with one from another CA, a
// logger certificate for another name, plain text against TLS and the
// other way round).  Every refused peer leaves the others served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "platform/kernel/tcp_listener.h"
#include "peer_util.h"
#include "server_fixture.h"

namespace qelm_test {
namespace {

using Clock = std::chrono::steady_clock;

class RemoteTest : public ServerTest {
protected:
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        ServerTest::TearDown();
        for (const char *v : {"QELM_LISTEN", "QELM_ALLOW", "QELM_TLS_CERT", "QELM_TLS_KEY", "QELM_TLS_CLIENT_CA",
                              "QELM_TLS", "QELM_TLS_CA", "QELM_TLS_CLIENT_CERT", "QELM_TLS_CLIENT_KEY"})
            unsetenv(v);
    }
    int Port() const { return qelm::kernel::TcpListenerPort(); }
    // A TCP peer from the loopback address from (127.x.y.z), connected to
    // the listener on 127.0.0.1; -1 when the connect fails.
    int Dial(const char *from, bool keep = true)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        dst.sin_port = htons((uint16_t)Port());
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&src, sizeof src) != 0 || connect(fd, (sockaddr *)&dst, sizeof dst) != 0) {
            close(fd);
            return -1;
        }
        if (keep)
            fds_.push_back(fd);
        return fd;
    }
    std::string Remote(const std::string &host) const
    {
        return "\\\\" + host + ":" + std::to_string(Port()) + pipe_;
    }
    std::vector<int> fds_;
};

// ---- who is let in ----------------------------------------------------------

TEST_F(RemoteTest, PeerOutsideTheAllowListIsClosedAtAccept)
{
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    setenv("QELM_ALLOW", "127.0.0.2, 10.0.0.0/8, ::1", 1);
    char status[128];
    EXPECT_FALSE(ListenStatusText(status, sizeof status)) << "a status before the listener: " << status;
    Start();
    ASSERT_GT(Port(), 0);
    ASSERT_TRUE(ListenStatusText(status, sizeof status));
    EXPECT_EQ(std::string(status), "listen 127.0.0.1:" + std::to_string(Port()));
    auto before = qelm::kernel::TcpListenerCounted();

    int outside = Dial("127.0.0.3");
    ASSERT_GE(outside, 0);
    ASSERT_TRUE(SendAll(outside, Frame(pipe_) + Frame(Record("out", 1, 1, "never read"))));
    EXPECT_TRUE(PeerClosed(outside, 2000)) << "a peer outside the list was kept";
    // One that says nothing goes as soon: the close comes at accept, not
    // after a read or the naming deadline (3 s).
    int silent = Dial("127.0.0.4");
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(PeerClosed(silent, 1000)) << "a silent peer outside the list was kept";
    EXPECT_EQ(qelm::kernel::TcpListenerCounted().notAllowed, before.notAllowed + 2);

    int inside = Dial("127.0.0.2");
    ASSERT_GE(inside, 0);
    ASSERT_TRUE(SendAll(inside, Frame(pipe_) + Frame(Record("in", 1, 1, "let in"))));
    EXPECT_TRUE(Taken(inside)) << "a peer on the list was not taken";
    ASSERT_TRUE(WaitLines(1));
    EXPECT_EQ(SplitLines(LogBytes()), (Lines{"let in"}));
    EXPECT_EQ(qelm::kernel::TcpListenerCounted().notAllowed, before.notAllowed + 2);
}

TEST_F(RemoteTest, PeersNamingFromOneAddressAreCapped)
{
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    Start();
    auto before = qelm::kernel::TcpListenerCounted();
    for (unsigned i = 0; i < qelm::kernel::kPerAddress; i++)
        ASSERT_GE(Dial("127.0.0.5"), 0);
    int over = Dial("127.0.0.5");
    ASSERT_GE(over, 0);
    // Closed at once, long before the naming deadline of 3 s.
    EXPECT_TRUE(PeerClosed(over, 1500)) << "a 17th silent peer from one address was kept";
    EXPECT_EQ(qelm::kernel::TcpListenerCounted().overCap, before.overCap + 1);
    // Another address is not held back by that one.
    EXPECT_TRUE(SendRecords(Remote("127.0.0.1"), "good", 3));
    ASSERT_TRUE(WaitLines(3));
    EXPECT_EQ(LogBytes(), RecordsText("good", 3));
}

// 1000 silent peers from 63 addresses, renewed as the listener's naming
// deadline (3 s) would end them; each round a good client must be taken at
// once.  Without room made by the oldest, the first 256 fill the table and
// every later peer, the good client too, is closed at accept.
TEST_F(RemoteTest, SilentPeersRenewedNeverLockOutAGoodClient)
{
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    Start();
    constexpr int kSilent = 1000, kRounds = 3;
    std::vector<int> silent;
    double worst = 0;
    for (int round = 0; round < kRounds; round++) {
        auto roundStart = Clock::now();
        for (int fd : silent)
            close(fd);
        silent.clear();
        unsigned long evicted = qelm::kernel::TcpListenerCounted().evicted;
        for (int i = 0; i < kSilent; i++) {
            std::string from = "127.0.0." + std::to_string(2 + i % 63);
            int fd = Dial(from.c_str(), false);
            ASSERT_GE(fd, 0) << "silent peer " << i;
            silent.push_back(fd);
        }
        // Every silent peer accepted: at least all beyond the table made room.
        ASSERT_TRUE(WaitFor([&] {
            return qelm::kernel::TcpListenerCounted().evicted >= evicted + kSilent - qelm::kernel::kMaxNaming;
        })) << "round " << round;
        auto t0 = Clock::now();
        {
            Client good(Remote("127.0.0.1"));
            double took = std::chrono::duration<double>(Clock::now() - t0).count();
            worst = std::max(worst, took);
            // Taken within the open's own deadline is the promise; how soon
            // is a figure for the line below, not a test (the machine may be busy).
            ASSERT_TRUE(good.ok()) << "round " << round << ": the good client was not taken";
            ASSERT_TRUE(good.Send(Record("good", 1, 1, "round " + std::to_string(round))));
        }
        ASSERT_TRUE(WaitLines((size_t)round + 1));
        if (round + 1 < kRounds)
            std::this_thread::sleep_until(roundStart + std::chrono::seconds(3));
    }
    for (int fd : silent)
        close(fd);
    EXPECT_EQ(LogBytes(), "round 0\r\nround 1\r\nround 2\r\n");
    printf("silent peers: %d renewed %d times, the good client taken in at most %.3f s\n", kSilent, kRounds,
           worst);
}

// ---- TLS ----------------------------------------------------------------------

class TlsTest : public RemoteTest {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/qelm-certs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        certs_ = tmpl;
        std::string cmd = std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + certs_;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() { (void)system(("rm -rf '" + certs_ + "'").c_str()); }
    static std::string Cert(const char *name) { return certs_ + "/" + name; }
    void ListenTls()
    {
        setenv("QELM_LISTEN", "0", 1);  // loopback, both families
        setenv("QELM_TLS_CERT", Cert("logger.pem").c_str(), 1);
        setenv("QELM_TLS_KEY", Cert("logger.key").c_str(), 1);
        setenv("QELM_TLS_CLIENT_CA", Cert("ca.pem").c_str(), 1);
    }
    // The client's side: whom it trusts and what it presents (null: nothing).
    static void ClientTls(const char *ca, const char *cert)
    {
        setenv("QELM_TLS_CA", Cert(ca).c_str(), 1);
        if (cert) {
            setenv("QELM_TLS_CLIENT_CERT", Cert((std::string(cert) + ".pem").c_str()).c_str(), 1);
            setenv("QELM_TLS_CLIENT_KEY", Cert((std::string(cert) + ".key").c_str()).c_str(), 1);
        } else {
            unsetenv("QELM_TLS_CLIENT_CERT");
            unsetenv("QELM_TLS_CLIENT_KEY");
        }
    }
    static std::string OpenError()
    {
        char why[256];
        return StreamOpenError(why, sizeof why) ? why : "";
    }
    static std::string certs_;
};

std::string TlsTest::certs_;

TEST_F(TlsTest, GoodClientServedWhileEachBadPeerIsRefused)
{
    ListenTls();
    Start();
    ASSERT_GT(Port(), 0);
    char status[128];
    ASSERT_TRUE(ListenStatusText(status, sizeof status));
    std::string port = std::to_string(Port());
    EXPECT_TRUE(std::string(status) == "listen 127.0.0.1:" + port + " [::1]:" + port + " tls" ||
                std::string(status) == "listen 127.0.0.1:" + port + " tls")  // a machine without IPv6
        << status;

    ClientTls("ca.pem", "client");
    Client good("\\\\tls:" + Remote("localhost").substr(2));
    ASSERT_TRUE(good.ok()) << OpenError();
    ASSERT_TRUE(good.Send(Record("good", 1, 1, "good first")));

    struct Case {
        const char *what;
        const char *host;    // as the client names the logger
        const char *ca;      // the client's CA file
        const char *cert;    // the client's certificate, or null
        const char *reason;  // in StreamOpenError, or "" when plain
    } cases[] = {
        {"no client certificate", "tls:localhost", "ca.pem", nullptr, "certificate required"},
        {"client certificate from another CA", "tls:localhost", "ca.pem", "stranger", "unknown ca"},
        {"logger certificate for another name", "tls:127.0.0.1", "ca.pem", "client", "IP address mismatch"},
        {"logger certificate from a CA the client does not trust", "tls:localhost", "other-ca.pem", "client",
         "the logger's certificate"},
        {"plain text against the TLS listener", "localhost", "ca.pem", "client", ""},
    };
    auto before = qelm::kernel::TcpListenerCounted();
    int n = 0;
    for (const Case &c : cases) {
        ClientTls(c.ca, c.cert);
        PIPESTREAM *ps = StreamOpen(Remote(c.host).c_str(), "w");
        EXPECT_EQ(ps, nullptr) << c.what << ": let in";
        if (ps)
            StreamClose(ps);
        std::string why = OpenError();
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": said " << why;
        EXPECT_EQ(why.empty(), *c.reason == 0) << c.what << ": said " << why;
        ++n;
        EXPECT_TRUE(WaitFor([&] {
            return qelm::kernel::TcpListenerCounted().tlsFailed >= before.tlsFailed + (unsigned long)n;
        })) << c.what << ": the listener did not count it";
        // The good client is served throughout.
        ASSERT_TRUE(good.Send(Record("good", 1, 1, std::string("good after ") + c.what))) << c.what;
    }
    ClientTls("ca.pem", "client");
    // A name no pipe has is closed inside TLS: an end, not a TLS failure.
    std::string unknown = "\\\\tls:localhost:" + std::to_string(Port()) + "\\PIPE\\NO\\SUCH";
    PIPESTREAM *ps = StreamOpen(unknown.c_str(), "w");
    EXPECT_EQ(ps, nullptr);
    if (ps)
        StreamClose(ps);
    EXPECT_EQ(OpenError(), "") << "an unknown name read as a TLS failure";
    EXPECT_TRUE(SendRecords(Remote("tls:localhost"), "second", 2)) << OpenError();
    good.Close();
    ASSERT_TRUE(WaitLines(3 + std::size(cases)));
    std::string want = "good first\r\n";
    for (const Case &c : cases)
        want += std::string("good after ") + c.what + "\r\n";
    Lines lines = SplitLines(LogBytes());
    std::string good_, second_;
    for (const std::string &l : lines)
        (l.rfind("second ", 0) == 0 ? second_ : good_) += l + "\r\n";
    EXPECT_EQ(good_, want);
    EXPECT_EQ(second_, RecordsText("second", 2));
}

// Through the relay: a client that sends as fast as it can and closes at
// once; the logger falls behind, the relay holds the client back, and every
// record arrives, in order, before the end.
TEST_F(TlsTest, RecordsSentThenClosedAllArriveInOrder)
{
    ListenTls();
    Start();
    OutputSettings.screenScroll = 0;
    ClientTls("ca.pem", "client");
    constexpr int kRecords = 20000;
    ASSERT_TRUE(SendRecords(Remote("tls:localhost"), "flood", kRecords)) << OpenError();
    ASSERT_TRUE(WaitLines(kRecords));
    EXPECT_TRUE(LogBytes() == RecordsText("flood", kRecords)) << "records lost, torn or out of order";
}

// With the reader stuck, a TLS client's sends wait after a bounded amount
// (the sockets' buffers, the relay's 64 KiB, the pipes layer's): the relay
// does not take in without end, and once the reader goes on every record
// arrives in order.
TEST_F(TlsTest, SendsToAStuckLoggerWaitAndNothingIsLost)
{
    stuckReleased = false;
    ListenTls();
    Start(StuckHandler);
    OutputSettings.screenScroll = 0;
    ClientTls("ca.pem", "client");
    Client c(Remote("tls:localhost"));
    ASSERT_TRUE(c.ok()) << OpenError();
    const std::string pad(200, 's');
    const size_t kCap = 64u << 20;  // far beyond any sound bound
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (size_t i = 0; !stop && sent * (pad.size() + 20) < kCap; i++) {
            if (!c.Send(Record("tls", 1, 1, "r" + std::to_string(i) + " " + pad)))
                return;
            sent++;
        }
    });
    // Stalled: no progress over 300 ms.
    size_t last = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (sent == last || sent * (pad.size() + 20) >= kCap)
            break;
        last = sent;
    }
    stop = true;
    EXPECT_LT(sent * (pad.size() + 20), kCap) << "the relay takes in without bound while the logger is stuck";
    size_t stalledAt = sent;
    ReleaseStuck();
    writer.join();
    c.Close();
    size_t n = sent;
    ASSERT_TRUE(WaitLines(n)) << "records taken in were lost";
    Lines lines = SplitLines(LogBytes());
    ASSERT_EQ(lines.size(), n);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(lines[i], "r" + std::to_string(i) + " " + pad) << "line " << i;
    printf("stuck logger over TLS: the client's sends waited after %zu records (about %zu KB)\n", stalledAt,
           stalledAt * (pad.size() + 20) / 1024);
}

TEST_F(TlsTest, TlsClientAgainstAPlainListenerIsRefused)
{
    setenv("QELM_LISTEN", "0", 1);
    Start();
    ClientTls("ca.pem", "client");
    PIPESTREAM *ps = StreamOpen(Remote("tls:localhost").c_str(), "w");
    EXPECT_EQ(ps, nullptr) << "a TLS client was taken by a plain listener";
    if (ps)
        StreamClose(ps);
    EXPECT_NE(OpenError(), "") << "no reason given";
    // QELM_TLS=1 makes every remote name a TLS one.
    setenv("QELM_TLS", "1", 1);
    ps = StreamOpen(Remote("localhost").c_str(), "w");
    EXPECT_EQ(ps, nullptr) << "QELM_TLS=1 did not ask for TLS";
    if (ps)
        StreamClose(ps);
    unsetenv("QELM_TLS");
    EXPECT_TRUE(SendRecords(Remote("localhost"), "plain", 2));
    ASSERT_TRUE(WaitLines(2));
    EXPECT_EQ(LogBytes(), RecordsText("plain", 2));
}

} // namespace
} // namespace qelm_test
