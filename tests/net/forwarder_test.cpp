// The forwarder against receivers of the tests' own, over real loopback
// sockets: one that stops reading (the sender sticks in a send while
// records keep coming: the record path must go on without writing the
// spool itself, memory must stay within its bound meanwhile, and once the
// receiver reads again every record arrives once, in order); receivers
// that take connections and close them; a receiver that is away; the exit
// while the sender is inside a connect; a RELP receiver that never answers
// or is slow to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/forward_url.h"
#include "platform/net/forwarder.h"
#include "tests/common/sys_util.h"

using namespace qelm::net;
using qelm_test::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes written so far by the calling thread's system calls.
uint64_t ThreadWrites()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return UINT64_MAX;
}

// Entries in a spool file, read as the next start would.
uint64_t SpoolEntries(const std::string& path)
{
    uint64_t count = 0;
    return Spool::Inspect(path, count) ? count : 0;
}

// A receiver on 127.0.0.1 with a small receive buffer, so that a sender
// it does not read from sticks in its send soon.
class SlowReceiver {
public:
    SlowReceiver()
    {
        sockaddr_in a;
        m_listen = qelm_test::ListenLoopback(4, &a, 4096);
        port = ntohs(a.sin_port);
    }
    ~SlowReceiver()
    {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }
    void Accept() { m_conn = accept(m_listen, nullptr, nullptr); }
    // Reads octet-counted frames until count messages came or 30 s passed;
    // the text of each (after the SD element's "] ").
    std::vector<std::string> Read(size_t count)
    {
        std::vector<std::string> texts;
        std::string buf;
        char chunk[65536];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        timeval tv = {1, 0};
        setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (texts.size() < count && std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(m_conn, chunk, sizeof chunk, 0);
            if (n == 0)
                break;
            if (n > 0)
                buf.append(chunk, (size_t)n);
            size_t sp;
            while ((sp = buf.find(' ')) != std::string::npos) {
                size_t len = std::stoul(buf.substr(0, sp));
                if (buf.size() < sp + 1 + len)
                    break;
                std::string msg = buf.substr(sp + 1, len);
                buf.erase(0, sp + 1 + len);
                size_t at = msg.find("] ");
                texts.push_back(at == std::string::npos ? msg : msg.substr(at + 2));
            }
        }
        return texts;
    }
    int port = 0;

private:
    int m_listen = -1;
    int m_conn = -1;
};

// One record at a time (Enqueue), and in runs as the reader hands them on
// (Collect, then Publish at the end of each run).
void StuckSenderCase(int run)
{
    char tmpl[] = "/tmp/qelm-fwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    SlowReceiver rx;
    ForwardTarget t;
    std::string err;
    ASSERT_TRUE(ParseForwardUrl("tcp://127.0.0.1:" + std::to_string(rx.port) + "?memory=4k", t, err))
        << err;
    Forwarder fwd(t, "box", 1);
    ASSERT_TRUE(fwd.OpenSpool(dir, err)) << err;
    fwd.Start(nullptr);
    rx.Accept();

    // Far more than the socket buffers and the memory bound hold, so the
    // sender sticks and memory spills many times over.
    const int n = 60000;
    ASSERT_NE(ThreadWrites(), UINT64_MAX) << "no per-thread I/O accounting to measure with";
    uint64_t writes = UINT64_MAX;
    std::thread reader([&] {
        uint64_t before = ThreadWrites();
        SyslogFields f;
        f.userName = "user";
        f.processId = 42;
        for (int i = 0; i < n; i++) {
            std::string text = "record " + std::to_string(i);
            f.text = text;
            if (run == 1) {
                fwd.Enqueue(f);
                continue;
            }
            fwd.Collect(f);
            if (i % run == run - 1 || i == n - 1)
                fwd.Publish();
        }
        writes = ThreadWrites() - before;
    });
    reader.join();
    // Megabytes had it spilled itself; a sanitizer's own probes write a few
    // bytes on any thread.
    EXPECT_LT(writes, 4096u) << "the record path wrote to the spool itself";

    // While the sender is stuck, the spool takes all but what memory's 4 KiB,
    // the batch in hand and what went out unconfirmed hold (that at most
    // 256 KiB, here about 100 bytes a message).
    std::string spool = dir + "/" + Forwarder::SpoolName(t);
    uint64_t inSpool = 0, queued = 0, out = 0;
    for (int tries = 0; tries < 200; tries++) {
        ForwarderStatus s = fwd.Status();
        queued = s.queued;
        out = s.unconfirmed;
        inSpool = SpoolEntries(spool);
        if (queued - inSpool - out <= 256 + 4096 / 32)
            break;
        usleep(10000);
    }
    EXPECT_LE(queued - inSpool - out, 256u + 4096 / 32)
        << "queued " << queued << ", spooled " << inSpool << ", out " << out;
    EXPECT_LE(out, 256u * 1024 / 90);
    EXPECT_GT(inSpool, 0u);
    EXPECT_EQ(fwd.Status().dropped, 0u);

    std::vector<std::string> got = rx.Read(n);
    ASSERT_EQ(got.size(), (size_t)n);
    for (int i = 0; i < n; i++)
        if (got[i] != "record " + std::to_string(i)) {
            ADD_FAILURE() << "message " << i << " is \"" << got[i] << "\"";
            break;
        }
    fwd.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(SpoolEntries(spool), 0u);
    unlink(spool.c_str());
    rmdir(dir.c_str());
}

TEST(ForwarderTest, StuckSenderSpillsOffTheRecordPathAndKeepsEveryRecordInOrder)
{
    for (int run : {1, 37}) {
        SCOPED_TRACE(run == 1 ? "one at a time" : "in runs of 37");
        StuckSenderCase(run);
    }
}

// A forwarder for url (PORT replaced) with a spool in a directory of its
// own, started; its records are "record N".
struct Fixture {
    explicit Fixture(const std::string& url, int port)
    {
        dir = qelm_test::MakeTempDir("qelm-fwd");
        std::string u = url;
        size_t at = u.find("PORT");
        if (at != std::string::npos)
            u.replace(at, 4, std::to_string(port));
        std::string err;
        EXPECT_TRUE(ParseForwardUrl(u, target, err)) << err;
        fwd = std::make_unique<Forwarder>(target, "box", 1);
        EXPECT_TRUE(fwd->OpenSpool(dir, err)) << err;
        spool = dir + "/" + Forwarder::SpoolName(target);
    }
    ~Fixture()
    {
        fwd.reset();
        unlink(spool.c_str());
        rmdir(dir.c_str());
    }
    void Send(int from, int to)
    {
        SyslogFields f;
        f.userName = "user";
        f.processId = 42;
        for (int i = from; i < to; i++) {
            std::string text = "record " + std::to_string(i);
            f.text = text;
            fwd->Enqueue(f);
        }
    }
    std::string dir, spool;
    ForwardTarget target;
    std::unique_ptr<Forwarder> fwd;
};

// A listener on 127.0.0.1 whose thread hands each connection to Serve.
// A receiver derived from it calls Begin once its own members are ready
// and End before they go.
class TestReceiver {
public:
    explicit TestReceiver(int backlog)
    {
        sockaddr_in a;
        m_listen = qelm_test::ListenLoopback(backlog, &a);
        port = ntohs(a.sin_port);
    }
    virtual ~TestReceiver() { close(m_listen); }
    int port = 0;

protected:
    virtual void Serve(int conn) = 0;
    void Begin() { m_thread = std::thread([this] { Loop(); }); }
    void End()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
    }
    std::atomic<bool> m_stop{false};

private:
    void Loop()
    {
        while (!m_stop) {
            int c = accept(m_listen, nullptr, nullptr);
            if (c < 0)
                continue;
            Serve(c);
            close(c);
        }
    }
    int m_listen = -1;
    std::thread m_thread;
};

// A receiver that does what a bad one does with each connection, and
// notes when it came.
class BadReceiver : public TestReceiver {
public:
    enum Kind {
        AcceptAndClose, // closes at once, unread: the kernel resets
        ReadAndClose,   // reads what came, then closes (a TLS port given plain text)
    };
    explicit BadReceiver(Kind kind) : TestReceiver(16), m_kind(kind) { Begin(); }
    ~BadReceiver() override { End(); }
    std::vector<Clock::time_point> Accepts()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_accepts;
    }

private:
    void Serve(int c) override
    {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_accepts.push_back(Clock::now());
        }
        if (m_kind == ReadAndClose) {
            pollfd p = {c, POLLIN, 0};
            char buf[65536];
            if (poll(&p, 1, 2000) > 0)
                while (recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
        }
    }
    Kind m_kind;
    std::mutex m_lock;
    std::vector<Clock::time_point> m_accepts;
};

// A receiver that takes every connection and loses what it is sent
// delivers nothing: no record may count as sent, all wait in the spool,
// the status says that the receiver closes the connection, and the
// attempts slow down rather than one connection per batch.
TEST(ForwarderTest, AReceiverThatClosesWhatItTakesDeliversNothingAndIsBackedOff)
{
    for (auto kind : {BadReceiver::AcceptAndClose, BadReceiver::ReadAndClose}) {
        SCOPED_TRACE(kind == BadReceiver::AcceptAndClose ? "accept and close" : "read and close");
        BadReceiver rx(kind);
        Fixture fx("tcp://127.0.0.1:PORT?retry=60000", rx.port);
        fx.fwd->Start(nullptr);
        fx.Send(0, 1000);
        ASSERT_TRUE(WaitFor([&] { return rx.Accepts().size() >= 5; }));
        ForwarderStatus s = fx.fwd->Status();
        EXPECT_EQ(s.state, ForwardState::Closes);
        EXPECT_EQ(s.queued, 1000u);
        // Pauses of at least half of 100, 200, 400 and 800 ms between them.
        auto at = rx.Accepts();
        EXPECT_GE(at[4] - at[0], std::chrono::milliseconds(750));
        fx.fwd->Stop(Clock::now());
        EXPECT_EQ(fx.fwd->Status().dropped, 0u);
        EXPECT_EQ(SpoolEntries(fx.spool), 1000u) << "records lost as sent";
    }
}

// With the receiver away, every record reaches the spool soon, not only
// those past memory's bound: a kill then loses at most the last moments.
// Without a spool memory keeps them, as before.
TEST(ForwarderTest, WhileTheReceiverIsAwayRecordsGoToTheSpool)
{
    Fixture fx("tcp://127.0.0.1:PORT?retry=500", qelm_test::ClosedPort());
    fx.fwd->Start(nullptr);
    ASSERT_TRUE(WaitFor([&] { return fx.fwd->Status().state == ForwardState::Down; }));
    fx.Send(0, 300);
    EXPECT_TRUE(WaitFor([&] { return SpoolEntries(fx.spool) == 300; }))
        << SpoolEntries(fx.spool) << " of 300 spooled";
    fx.Send(300, 310);
    EXPECT_TRUE(WaitFor([&] { return SpoolEntries(fx.spool) == 310; }));
    EXPECT_EQ(fx.fwd->Status().queued, 310u);
}

// A connection reset with a batch out, then a receiver whose accept queue
// is full, so that the next connect hangs: the exit must end the connect
// at once and keep every record, in the spool, or count it as dropped
// without one.
TEST(ForwarderTest, TheExitInsideAConnectKeepsOrCountsEveryRecord)
{
    for (bool spool : {true, false}) {
        SCOPED_TRACE(spool ? "spool" : "spool=0");
        sockaddr_in a;
        int listener = qelm_test::ListenLoopback(0, &a);
        Fixture fx(std::string("tcp://127.0.0.1:PORT?retry=100") + (spool ? "" : "&spool=0"),
                   ntohs(a.sin_port));
        fx.fwd->Start(nullptr);
        int conn = accept(listener, nullptr, nullptr);
        ASSERT_GE(conn, 0);
        // Fill the accept queue: later connects get no answer.
        std::vector<int> fillers;
        for (int i = 0; i < 4; i++) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(f, (sockaddr*)&a, sizeof a);
            fillers.push_back(f);
        }
        linger hard = {1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(conn); // a reset
        fx.Send(0, 50);
        ASSERT_TRUE(WaitFor([&] { return fx.fwd->Status().state != ForwardState::Up; }));
        auto t0 = Clock::now();
        fx.fwd->Stop(t0 + std::chrono::milliseconds(100));
        // The 2 s connect limit was not waited out (the exit's own wait is
        // 100 ms here, and 250 ms more at most).
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1900));
        if (spool) {
            EXPECT_EQ(SpoolEntries(fx.spool), 50u);
            EXPECT_EQ(fx.fwd->Status().dropped, 0u);
        } else {
            EXPECT_EQ(fx.fwd->Status().dropped, 50u);
        }
        for (int f : fillers)
            close(f);
        close(listener);
    }
}

// A RELP receiver of the test's own: it answers the open, then answers
// each syslog transaction only while answering is on.
class RelpReceiver : public TestReceiver {
public:
    RelpReceiver() : TestReceiver(4) { Begin(); }
    ~RelpReceiver() override { End(); }
    std::atomic<bool> answering{true};
    std::atomic<size_t> messages{0};  // syslog frames read, every session
    std::atomic<size_t> sessions{0};

private:
    void Serve(int c) override
    {
        sessions++;
        std::string in;
        std::vector<std::string> due; // answers held back
        char buf[65536];
        while (!m_stop) {
            if (answering) {
                for (auto& txnr : due) {
                    std::string rsp = txnr + " rsp 6 200 OK\n";
                    send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
                }
                due.clear();
            }
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, (size_t)n);
            for (;;) {
                size_t a = in.find(' '), b = a == std::string::npos ? a : in.find(' ', a + 1);
                if (b == std::string::npos)
                    break;
                size_t c2 = in.find_first_not_of("0123456789", b + 1);
                if (c2 == std::string::npos)
                    break;
                size_t len = std::stoul(in.substr(b + 1, c2 - b - 1));
                size_t end = len == 0 ? c2 : c2 + 1 + len;
                if (in.size() <= end)
                    break;
                std::string txnr = in.substr(0, a), cmd = in.substr(a + 1, b - a - 1);
                in.erase(0, end + 1);
                if (cmd == "open") {
                    std::string rsp = txnr + " rsp 6 200 OK\n";
                    send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
                } else if (cmd == "syslog") {
                    messages++;
                    due.push_back(txnr);
                } else if (cmd == "close") {
                    std::string rsp = txnr + " rsp 0\n";
                    send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
                }
            }
        }
    }
};

// A RELP receiver that opens the session and then never answers: the
// status shows it waited for, the exit keeps its bound, and every message
// not answered goes to the spool.
TEST(ForwarderTest, RelpUnansweredAtTheExitGoToTheSpool)
{
    RelpReceiver rx;
    rx.answering = false;
    Fixture fx("relp://127.0.0.1:PORT", rx.port);
    fx.fwd->Start(nullptr);
    fx.Send(0, 300);
    ASSERT_TRUE(WaitFor([&] { return rx.messages >= 128; }));
    ASSERT_TRUE(WaitFor([&] { return fx.fwd->Status().state == ForwardState::Waiting; }));
    EXPECT_EQ(fx.fwd->Status().queued, 300u);
    auto t0 = Clock::now();
    fx.fwd->Stop(t0 + std::chrono::milliseconds(200));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(SpoolEntries(fx.spool), 300u);
    EXPECT_EQ(fx.fwd->Status().dropped, 0u);
}

// A receiver slow to answer is waited for within the answer timeout: each
// message arrives once.  Past the timeout the session counts as broken and
// the unanswered go again (so twice).
TEST(ForwarderTest, RelpSlowAnswersWithinTheTimeoutMakeNoRepeats)
{
    struct {
        const char* query;
        bool repeats;
    } cases[] = {{"", false}, {"?timeout=1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        RelpReceiver rx;
        rx.answering = false;
        Fixture fx(std::string("relp://127.0.0.1:PORT") + c.query, rx.port);
        fx.fwd->Start(nullptr);
        fx.Send(0, 100);
        ASSERT_TRUE(WaitFor([&] { return rx.messages >= 100; }));
        auto t0 = Clock::now();
        // Silent a while past the short timeout: 1.5 s.
        ASSERT_TRUE(WaitFor([&] {
            return Clock::now() - t0 >= std::chrono::milliseconds(1500) &&
                   (c.repeats ? rx.sessions >= 2 : true);
        }));
        rx.answering = true;
        ASSERT_TRUE(WaitFor([&] { return fx.fwd->Status().queued == 0; }));
        if (c.repeats)
            EXPECT_GE(rx.messages, 200u);
        else
            EXPECT_EQ(rx.messages, 100u);
        EXPECT_EQ(rx.sessions, c.repeats ? 2u : 1u);
        fx.fwd->Stop(Clock::now() + std::chrono::seconds(2));
    }
}

} // namespace
