/*
 * The TLS relay on a real loopback connection with certificates made by
 * openssl: what the peer sent arrives on the pipes layer's end whole, also
 * when the relay's read limit falls inside a TLS record and the rest waits
 * in the session rather than in the socket.  And the TLS files, for the
 * listener and for a client alike: only regular files, never waited on.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/kernel/tcp_plan.h"
#include "platform/kernel/tls_client.h"
#include "platform/kernel/tls_relay.h"
#include "platform/kernel/tls_server.h"
#include "tests/common/test_certs.h"

using namespace qelm::kernel;
using Clock = std::chrono::steady_clock;

namespace {

class TlsRelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = MakeTestCerts("qelm-relay-certs");
        ASSERT_NE(certs_, "") << "make_test_certs.sh failed";
    }
    static void TearDownTestSuite() { (void)system(("rm -rf '" + certs_ + "'").c_str()); }

    // A loopback TCP connection: the listener's accepted end and the client's.
    void Connect()
    {
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(lfd, (sockaddr*)&a, sizeof a), 0);
        ASSERT_EQ(listen(lfd, 1), 0);
        ASSERT_EQ(getsockname(lfd, (sockaddr*)&a, &len), 0);
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(client_, (sockaddr*)&a, sizeof a), 0);
        server_ = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        close(lfd);
        ASSERT_GE(server_, 0);
    }
    void TearDown() override
    {
        tls_.reset();
        if (client_ >= 0)
            close(client_);
    }
    // Both sides' handshakes, the server's on a thread of its own.
    void Handshake()
    {
        ListenPlan plan;
        plan.cert = certs_ + "/logger.pem";
        plan.key = certs_ + "/logger.key";
        std::string why;
        ctx_ = TlsServerContext(plan, &why);
        ASSERT_TRUE(ctx_) << why;
        ssl_ = TlsServerSession(ctx_.get(), server_);
        ASSERT_TRUE(ssl_);
        std::thread accepter([&] { EXPECT_EQ(TlsAcceptStep(ssl_.get()), TlsStep::Done); });
        TlsClientFiles files;
        std::string ca = certs_ + "/ca.pem";
        files.ca = ca.c_str();
        char cwhy[256] = "";
        tls_ = TlsClientSession(client_, "localhost", files, cwhy, sizeof cwhy);
        ASSERT_TRUE(tls_) << cwhy;
        EXPECT_TRUE(tls_->handshake(Clock::now() + std::chrono::seconds(20), cwhy, sizeof cwhy)) << cwhy;
        accepter.join();
    }
    // Waits until at least n bytes wait unread on fd.
    static bool Queued(int fd, int n)
    {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        int have = 0;
        while (Clock::now() < deadline) {
            if (ioctl(fd, FIONREAD, &have) == 0 && have >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Reads from fd until want bytes have come or nothing more comes.
    static std::string ReadUpTo(int fd, size_t want)
    {
        std::string got;
        char buf[8192];
        auto deadline = Clock::now() + std::chrono::seconds(60);  // only a fault reaches it
        while (got.size() < want && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
        }
        return got;
    }

    static std::string certs_;
    int client_ = -1, server_ = -1;
    TlsCtx ctx_;
    TlsSsl ssl_;
    std::shared_ptr<TlsStream> tls_;
};

std::string TlsRelayTest::certs_;

// 66 TLS records of 1,000 bytes wait in the socket when the relay takes
// the peer: its first read stops at 64 KiB, inside the 66th record, and the
// last 464 bytes are in the session.  They must arrive with no more bytes
// (and no event) from the peer.
TEST_F(TlsRelayTest, TheEndOfARecordCutByTheReadLimitIsDelivered)
{
    Connect();
    Handshake();
    ASSERT_FALSE(HasFatalFailure());
    std::string sent;
    for (int i = 0; i < 66; i++) {
        std::string record(1000, (char)('A' + i % 26));
        ASSERT_TRUE(tls_->sendAll((const uint8_t*)record.data(), record.size()));
        sent += record;
    }
    ASSERT_TRUE(Queued(server_, 66000)) << "the records did not reach the listener's socket";
    fcntl(server_, F_SETFL, fcntl(server_, F_GETFL) | O_NONBLOCK);
    TlsRelay relay;
    ASSERT_TRUE(relay.start());
    int inner = relay.add(server_, std::move(ssl_));
    ASSERT_GE(inner, 0);
    std::string got = ReadUpTo(inner, sent.size());
    EXPECT_EQ(got.size(), sent.size()) << "bytes stranded in the session";
    EXPECT_TRUE(got == sent) << "bytes torn or out of order";
    close(inner);
    relay.stop();
}

// A FIFO would hold an open for reading until a writer comes; a directory
// or a device is no certificate.  Each is refused at once, by the
// listener's context and by a client session (a stream's QELM_TLS_* files,
// a forwarding URL's ca=, cert=, key=).
TEST_F(TlsRelayTest, OnlyRegularFilesAreReadAndNoneIsWaitedOn)
{
    std::string fifo = certs_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string ca = certs_ + "/ca.pem", cert = certs_ + "/client.pem", key = certs_ + "/client.key";
    for (const std::string &bad : {fifo, std::string("/dev/zero"), certs_}) {
        ListenPlan plan;
        plan.cert = certs_ + "/logger.pem";
        plan.key = certs_ + "/logger.key";
        plan.clientCa = bad;
        std::string why;
        EXPECT_FALSE(TlsServerContext(plan, &why)) << bad;
        EXPECT_NE(why.find("QELM_TLS_CLIENT_CA=" + bad + ": is not a regular file"), std::string::npos) << why;
        plan.clientCa.clear();
        plan.key = bad;
        EXPECT_FALSE(TlsServerContext(plan, &why)) << bad;
        EXPECT_NE(why.find("QELM_TLS_KEY=" + bad + ": is not a regular file"), std::string::npos) << why;

        char cwhy[256] = "";
        TlsClientFiles files;
        files.ca = bad.c_str();
        EXPECT_FALSE(TlsClientSession(-1, "localhost", files, cwhy, sizeof cwhy)) << bad;
        EXPECT_NE(std::string(cwhy).find("is not a regular file"), std::string::npos) << cwhy;
        files.ca = ca.c_str();
        files.cert = cert.c_str();
        files.key = bad.c_str();
        EXPECT_FALSE(TlsClientFilesCheck(files, cwhy, sizeof cwhy)) << bad;
        EXPECT_NE(std::string(cwhy).find("is not a regular file"), std::string::npos) << cwhy;
    }
    // The same files, regular, are taken.
    TlsClientFiles files;
    files.ca = ca.c_str();
    files.cert = cert.c_str();
    files.key = key.c_str();
    char cwhy[256] = "";
    EXPECT_TRUE(TlsClientFilesCheck(files, cwhy, sizeof cwhy)) << cwhy;
    unlink(fifo.c_str());
}

} // namespace
