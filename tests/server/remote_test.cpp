// Remote peers of the real logger: who is let in (the allow-list, another
// local user on loopback, the cap per address, room made by the oldest
// silent peer) and TLS (a good client
// beside clients without a certificate or with one from another CA, a
// logger certificate for another name, plain text against TLS and the
// other way round).  Every refused peer leaves the others served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>

#include "platform/kernel/tcp_listener.h"
#include "peer_util.h"
#include "tests/common/test_certs.h"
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

// At the cap, the address's oldest silent peer is set aside, not the
// newcomer: one address holding silent peers cannot keep a good client
// from that same address out (nor one from elsewhere).  The peer set aside
// is no longer read: its name frame goes unanswered, and it is closed at
// its naming deadline.
TEST_F(RemoteTest, PeersNamingFromOneAddressAreCappedByTheirOldest)
{
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    Start();
    auto before = qelm::kernel::TcpListenerCounted();
    std::vector<int> silent;
    for (unsigned i = 0; i < qelm::kernel::kPerAddress; i++) {
        silent.push_back(Dial("127.0.0.5"));
        ASSERT_GE(silent.back(), 0);
    }
    for (unsigned i = 0; i < 3; i++) {
        int good = Dial("127.0.0.5");
        ASSERT_GE(good, 0);
        ASSERT_TRUE(WaitFor([&] { return qelm::kernel::TcpListenerCounted().overCap == before.overCap + i + 1; }))
            << "the cap made no room for newcomer " << i;
        ASSERT_TRUE(SendAll(good, Frame(pipe_) + Frame(Record("good", 1, 1, "same address " + std::to_string(i)))));
        EXPECT_TRUE(Taken(good)) << "a good client from the capped address was turned away";
        silent.push_back(Dial("127.0.0.5"));  // back to the cap
        ASSERT_GE(silent.back(), 0);
    }
    // The three oldest were set aside: too late to name the pipe.
    for (unsigned i = 0; i < 3; i++)
        ASSERT_TRUE(SendAll(silent[i], Frame(pipe_) + Frame(Record("late", 1, 1, "set aside"))));
    // Another address is not held back by that one.
    EXPECT_TRUE(SendRecords(Remote("127.0.0.1"), "good", 3));
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(UntilEnd(silent[i], 10000), "") << "silent peer " << i << " set aside";
    EXPECT_EQ(qelm::kernel::TcpListenerCounted().overCap, before.overCap + 3);
    ASSERT_TRUE(WaitLines(6));
    Lines lines = SplitLines(LogBytes());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"good 0", "good 1", "good 2", "same address 0", "same address 1", "same address 2"}));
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
        certs_ = MakeTestCerts("qelm-certs");
        ASSERT_NE(certs_, "") << "make_test_certs.sh failed";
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

// 20 silent peers from 127.0.0.1, each renewed the moment the listener
// closes it, while good TLS clients from that same address open streams:
// every open must succeed.  Closing the newcomer at the cap let none
// through; closing the oldest at once let the renewals, at the speed of a
// connect, push each TLS client out before its ClientHello (0 of 20).
TEST_F(TlsTest, SilentPeersRenewedFromTheClientsOwnAddressNeverLockItOut)
{
    ListenTls();
    unsetenv("QELM_TLS_CLIENT_CA");
    Start();
    ASSERT_GT(Port(), 0);
    ClientTls("ca.pem", nullptr);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> renewed{0};
    std::thread attacker([&] {
        std::vector<pollfd> peers;
        for (int i = 0; i < 20; i++)
            peers.push_back({Dial("127.0.0.1", false), POLLIN, 0});
        // Bounded: at most 200,000 renewals, or until the good clients are done.
        while (!stop && renewed < 200000) {
            if (poll(peers.data(), peers.size(), 10) <= 0)
                continue;
            for (pollfd &p : peers)
                if (p.revents) {
                    close(p.fd);
                    p.fd = Dial("127.0.0.1", false);
                    p.revents = 0;
                    renewed++;
                }
        }
        for (pollfd &p : peers)
            close(p.fd);
    });
    // The attack is under way before the first good client.
    ASSERT_TRUE(WaitFor([&] { return qelm::kernel::TcpListenerCounted().overCap > 0; }, 10000));
    int took = 0, tries = 0;
    std::string why;
    for (int i = 0; i < 20; i++, tries++) {
        Client c(Remote("tls:localhost"));
        if (!c.ok())
            why = OpenError();
        took += c.ok() && c.Send(Record("good", 1, 1, "good " + std::to_string(i)));
    }
    stop = true;
    attacker.join();
    EXPECT_EQ(took, tries) << "good clients turned away beside " << renewed << " renewed silent peers (" << why << ")";
    ASSERT_TRUE(WaitLines((size_t)took));
    printf("good clients from the attacked address: %d of %d taken beside %lu renewed silent peers\n", took, tries,
           renewed.load());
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

// ---- another user of this machine ----------------------------------------------

// A loopback listener is the user's own, as the local pipe is: a client
// run as another uid (the stream client helper under setpriv) is closed at
// accept, unless QELM_ALLOW names loopback or it shows a client
// certificate the listener requires.  The test's own uid is served beside.
struct OtherUserCase {
    const char *what;
    const char *listen;
    const char *allow;  // null: unset
    const char *host;   // as the other user names the logger (":PORT" follows)
    bool tls;           // the listener speaks TLS (then "0": loopback, both families)
    bool clientCa;      // and requires a client certificate, which the helper shows
    bool admitted;
};

void PrintTo(const OtherUserCase &c, std::ostream *os) { *os << c.what; }

class OtherUserTest : public TlsTest, public ::testing::WithParamInterface<OtherUserCase> {
protected:
    static constexpr const char *kOther = "65534";
    std::string Helper() const { return std::string(QELM_HELPER_DIR) + "/stream_client_helper"; }
    // Runs the helper as the other uid; its pid, or -1.
    pid_t SpawnAsOther(const std::string &pipe)
    {
        std::string helper = Helper();
        const char *argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              helper.c_str(), pipe.c_str(), "other", nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "setpriv", nullptr, nullptr, (char **)argv, environ) != 0)
            return -1;
        return pid;
    }
    // The exit status of pid once it has ended, or -1 at the deadline.
    static int Ended(pid_t pid, int ms)
    {
        int status = 0;
        bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
        return ended ? status : -1;
    }
};

TEST_P(OtherUserTest, LoopbackIsTheUsersOwnUnlessSaidOtherwise)
{
    const OtherUserCase &c = GetParam();
    // A second uid: root can become one; the helper without arguments ends with 3.
    if (geteuid() != 0)
        GTEST_SKIP() << "no second uid: not root";
    pid_t probe = SpawnAsOther("");
    if (probe < 0)
        GTEST_SKIP() << "no setpriv";
    {
        std::string helper = Helper();
        const char *argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper.c_str(), nullptr};
        waitpid(probe, nullptr, 0);
        ASSERT_EQ(posix_spawnp(&probe, "setpriv", nullptr, nullptr, (char **)argv, environ), 0);
        int status = Ended(probe, 20000);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 3)
            GTEST_SKIP() << "the helper cannot run as uid " << kOther << " (status " << status << ")";
    }
    setenv("QELM_LISTEN", c.listen, 1);
    if (c.allow)
        setenv("QELM_ALLOW", c.allow, 1);
    std::string host = c.host;
    if (c.tls) {
        ListenTls();
        if (!c.clientCa)
            unsetenv("QELM_TLS_CLIENT_CA");
        // The other user reads the certificates too.
        chmod(certs_.c_str(), 0755);
        for (const char *f : {"ca.pem", "client.pem", "client.key"})
            chmod(Cert(f).c_str(), 0644);
        ClientTls("ca.pem", c.clientCa ? "client" : nullptr);
    }
    Start();
    ASSERT_GT(Port(), 0);
    auto before = qelm::kernel::TcpListenerCounted();
    pid_t other = SpawnAsOther(Remote(host));
    ASSERT_GT(other, 0);
    if (c.admitted) {
        bool arrived = WaitLines(3);
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        ASSERT_TRUE(arrived) << c.what << ": the other user's records did not arrive";
        EXPECT_EQ(SplitLines(LogBytes())[0], "other s000000") << c.what;
    } else {
        int status = Ended(other, 20000);
        if (status == -1) {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
            << c.what << ": the other user's client was not turned away (status " << status << ")";
        EXPECT_EQ(qelm::kernel::TcpListenerCounted().otherUser, before.otherUser + 1) << c.what;
        EXPECT_EQ(LogBytes(), "") << c.what;
    }
    // The user's own clients are served throughout.
    EXPECT_TRUE(SendRecords(Remote(host), "mine", 2)) << c.what << ": " << OpenError();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherUserTest,
    ::testing::Values(
        OtherUserCase{"plain, loopback by default", "127.0.0.1:0", nullptr, "127.0.0.1", false, false, false},
        OtherUserCase{"plain, on ::1", "0", nullptr, "[::1]", false, false, false},
        OtherUserCase{"QELM_ALLOW wider than loopback", "127.0.0.1:0", "0.0.0.0/0", "127.0.0.1", false, false, false},
        // An IPv4 peer on the dual-stack wildcard: its socket is an IPv4 one.
        OtherUserCase{"every interface, a wide allow-list", "*:0", "0.0.0.0/0", "127.0.0.1", false, false, false},
        OtherUserCase{"QELM_ALLOW names loopback", "127.0.0.1:0", "127.0.0.0/8", "127.0.0.1", false, false, true},
        OtherUserCase{"TLS without client certificates", "0", nullptr, "tls:localhost", true, false, false},
        OtherUserCase{"TLS with a client certificate", "0", nullptr, "tls:localhost", true, true, true}),
    [](const ::testing::TestParamInfo<OtherUserCase> &i) {
        std::string n;
        for (const char *p = i.param.what; *p; p++)
            if (isalnum((unsigned char)*p))
                n += *p;
        return n;
    });

} // namespace
} // namespace qelm_test
