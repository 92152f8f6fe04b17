// The server when things go wrong: a client killed in the middle of its
// records, TCP peers that send garbage, too much, half a frame or nothing,
// a log file that cannot be written or whose directory goes away, a client
// that floods beside a slow one, and one that sends while the logger is
// stuck.  In every case the logger keeps serving everyone else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <map>

#include "platform/kernel/handles.h"
#include "platform/kernel/tcp_listener.h"
#include "platform/window/testing.h"
#include "server_fixture.h"
#include "peer_util.h"

extern char **environ;

namespace qelm_test {
namespace {

using Clock = std::chrono::steady_clock;

// ---- a client killed halfway --------------------------------------------------

TEST_F(ServerTest, LocalClientKilledMidStreamLosesNoRecordItSent)
{
    Start();
    OutputSettings.screenScroll = 0;
    std::string helper = std::string(QELM_HELPER_DIR) + "/stream_client_helper";
    char *argv[] = {(char *)helper.c_str(), (char *)pipe_.c_str(), (char *)"killed", nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(WaitLines(3000)) << "the helper's records do not arrive";
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended on its own: " << status;
    ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::Closed, 15000)) << "the killed client's slot";

    ASSERT_TRUE(SendRecords(pipe_, "after", 5));
    ASSERT_TRUE(WaitFor([&] { return LogBytes().find("after 4\r\n") != std::string::npos; }));

    // Every record of the killed client is whole and none is missing in
    // between: the lines are s000000 .. sN-1, then the later client's.
    Lines lines = SplitLines(LogBytes());
    ASSERT_GE(lines.size(), 3005u);
    size_t n = lines.size() - 5;
    for (size_t i = 0; i < n; i++) {
        char want[32];
        snprintf(want, sizeof want, "killed s%06zu", i);
        ASSERT_EQ(lines[i], want) << "line " << i;
    }
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(lines[n + i], "after " + std::to_string(i));
    printf("killed client: %zu records arrived before and after the kill, none torn\n", n);
}

// ---- TCP peers that do not speak the wire ---------------------------------

class TcpFaultTest : public ServerTest {
protected:
    void SetUp() override
    {
        setenv("QELM_LISTEN", "127.0.0.1:0", 1);
        ServerTest::SetUp();
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        ServerTest::TearDown();
        unsetenv("QELM_LISTEN");
    }
    int Connect()
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)qelm::kernel::TcpListenerPort());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        fds_.push_back(fd);
        return fd;
    }
    // A peer that named the pipe and was taken.
    int Named()
    {
        int fd = Connect();
        EXPECT_TRUE(SendAll(fd, Frame(pipe_)));
        EXPECT_TRUE(Taken(fd)) << "a named peer is not taken";
        return fd;
    }
    std::string Remote() const
    {
        return "\\\\127.0.0.1:" + std::to_string(qelm::kernel::TcpListenerPort()) + pipe_;
    }
    std::vector<int> fds_;
};

TEST_F(TcpFaultTest, BadPeersAreCutOffAndEveryoneElseIsServed)
{
    Start();
    OutputSettings.screenScroll = 0;
    ASSERT_NE(qelm::kernel::TcpListenerPort(), 0);

    int garbage = Connect();
    ASSERT_TRUE(SendAll(garbage, "GET / HTTP/1.0\r\nHost: x\r\n\r\n"));
    int unnamed = Connect(); // connects and says nothing at all

    int oversized = Named();
    ASSERT_TRUE(SendAll(oversized, Frame(Record("big", 1, 1, "before the big frame"))));
    ASSERT_TRUE(SendAll(oversized, Frame(std::string(1000, 'B'), 0x100000)));

    int half = Named();
    ASSERT_TRUE(SendAll(half, Frame(Record("half", 1, 1, "before half a frame"))));
    std::string cut = Frame(Record("half", 1, 1, "never whole"));
    ASSERT_TRUE(SendAll(half, cut.substr(0, cut.size() - 4)));

    int silent = Named(); // taken, then holds its instance without a word

    // Good clients, local and remote, while the bad ones hang about.
    std::atomic<bool> localOk{false}, remoteOk{false};
    std::thread local([&] { localOk = SendRecords(pipe_, "local", 200); });
    std::thread remote([&] { remoteOk = SendRecords(Remote(), "remote", 200); });
    local.join();
    remote.join();
    ASSERT_TRUE(localOk && remoteOk);

    EXPECT_TRUE(PeerClosed(garbage, 10000)) << "a peer that sends garbage stays connected";
    EXPECT_TRUE(PeerClosed(oversized, 10000)) << "a peer that sends an oversized frame stays connected";
    close(half); // gone with half a frame sent
    auto t0 = Clock::now();
    EXPECT_TRUE(PeerClosed(unnamed, 10000)) << "a silent unnamed peer is never cut off";
    double silentSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

    ASSERT_TRUE(WaitLines(402));
    ASSERT_TRUE(SendRecords(pipe_, "last", 1));
    ASSERT_TRUE(WaitLines(403));
    Lines lines = SplitLines(LogBytes());
    std::string local_, remote_;
    Lines others;
    for (const std::string &l : lines) {
        if (l.rfind("local ", 0) == 0)
            local_ += l + "\r\n";
        else if (l.rfind("remote ", 0) == 0)
            remote_ += l + "\r\n";
        else
            others.push_back(l);
    }
    EXPECT_EQ(local_, RecordsText("local", 200));
    EXPECT_EQ(remote_, RecordsText("remote", 200));
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (Lines{"before half a frame", "before the big frame", "last 0"}))
        << "only whole records of the bad peers arrive";

    // The silent named peer still holds its instance and is not cut off:
    // it is a client like any other.
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a connected, silent client was cut off";
    printf("tcp faults: 400 good records whole beside 5 bad peers; a silent unnamed peer cut off "
           "after %.1f s more\n", silentSeconds);
}

// ---- the log file ---------------------------------------------------------------

std::vector<std::string> BoxTexts(const std::string &boxLog)
{
    std::vector<std::string> texts;
    std::istringstream in(ReadFile(boxLog));
    std::string line;
    while (std::getline(in, line))
        texts.push_back(line);
    return texts;
}

// A full disk (a full file here): one box for the run of failures, every line still on the
// screen, and the logger keeps serving.
TEST_F(ServerTest, LogFileOnAFullDiskIsToldOnceAndServingGoesOn)
{
    std::string log = dir_ + "/FULL.LOG";
    SetLogFileName(log.c_str());
    OutputSettings.truncateLog = 0;
    FullLogFile full(log);
    ASSERT_EQ(OpenLogFile(window_.list()), 0);
    Start();
    std::atomic<int> ok{0};
    std::thread a([&] { ok += SendRecords(pipe_, "a", 20); });
    std::thread b([&] { ok += SendRecords(pipe_, "b", 20); });
    a.join();
    b.join();
    ASSERT_EQ(ok.load(), 2);
    ASSERT_TRUE(WaitFor([&] { return Items().size() == 40; })) << Items().size();
    ASSERT_TRUE(SendRecords(pipe_, "c", 1));
    ASSERT_TRUE(WaitFor([&] { return Items().size() == 41; }));
    ASSERT_TRUE(OutputTestWaitBoxes(10000));
    std::vector<std::string> boxes = BoxTexts(dir_ + "/boxes.log");
    ASSERT_EQ(boxes.size(), 1u) << "one box for the whole run of failures";
    CHAR shown[LOG_FILE_NAME_SIZE];
    QueryLogFileName(shown); // the name in upper case
    EXPECT_NE(boxes[0].find("LOG FILE ERROR|Error 112 writing " + std::string(shown) + ".  Lines are being lost."),
              std::string::npos)
        << boxes[0];
}

// A pipe instance that cannot be made once the logger serves (here: the
// handle table is full) is said in the message area, once for the run of
// failures, and once more when the listener makes one again.
TEST_F(ServerTest, APipeThatCannotBeMadeWhileServingIsShown)
{
    Start();
    struct Filler : qelm::kernel::KernelObject {};
    auto filler = std::make_shared<Filler>();
    std::vector<USHORT> taken;
    for (USHORT h; (h = qelm::kernel::HandleAdd(filler)) != 0;)
        taken.push_back(h);
    Client a(pipe_); // takes the waiting instance: the listener must make the next
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.Send(Record("a", 1, 1, "first")));
    const std::string failed = "The pipe " + pipe_ + " cannot be made (error 4); new clients wait until it can.";
    bool told = WaitFor([&] {
        Lines items = Items();
        return std::find(items.begin(), items.end(), failed) != items.end();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // two more retries fail meanwhile
    for (USHORT h : taken)
        qelm::kernel::HandleRemove(h);
    ASSERT_TRUE(told) << "no word of the failure in the message area";
    const std::string again = "The pipe " + pipe_ + " is made again; clients can connect.";
    ASSERT_TRUE(WaitFor([&] {
        Lines items = Items();
        return std::find(items.begin(), items.end(), again) != items.end();
    }));
    Lines items = Items();
    EXPECT_EQ(std::count(items.begin(), items.end(), failed), 1) << "told once for the run";
    Client b(pipe_);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.Send(Record("b", 2, 2, "served again")));
    EXPECT_TRUE(WaitFor([&] { return Items().back() == "served again"; }));
}

// A write error box waits for the user; the logger does not: while the box
// is up, records keep reaching the message area and clients are not held up.
TEST_F(ServerTest, WriteErrorBoxDoesNotHoldUpTheClients)
{
    setenv("QELM_MSGBOX_AUTO", "0", 1); // a real box that waits for a key (no other thread runs yet)
    std::string log = dir_ + "/FULL.LOG";
    SetLogFileName(log.c_str());
    OutputSettings.truncateLog = 0;
    FullLogFile full(log);
    ASSERT_EQ(OpenLogFile(window_.list()), 0);
    Start();
    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(Record("u", 1, 1, "first")));
    ASSERT_TRUE(WaitFor([&] { return BoxTexts(dir_ + "/boxes.log").size() == 1; }));
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(c.Send(Record("u", 1, 1, "more " + std::to_string(i))));
    bool served = WaitFor([&] { return Items().size() == 51; });
    // Answer the box: Enter reaches its button once the box has the focus.
    bool answered = WaitFor([&] {
        qelm::win::testing::InjectVirtualKey(VK_ENTER);
        return OutputTestWaitBoxes(50);
    });
    EXPECT_TRUE(served) << Items().size() << " of 51 records shown while the box was up";
    EXPECT_TRUE(answered) << "the box did not end";
    EXPECT_EQ(BoxTexts(dir_ + "/boxes.log").size(), 1u);
}

// The log file's directory removed while the logger writes: the lines go
// on into the open file, which no longer has a name (the system cannot
// tell), the logger keeps serving, and choosing a log file again (the log
// options dialog's open) starts a file that has a name.
TEST_F(ServerTest, LogDirectoryRemovedWhileWriting)
{
    std::string logs = dir_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    SetLogFileName((logs + "/run.log").c_str());
    Start();
    ASSERT_TRUE(SendRecords(pipe_, "before", 3));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logs + "/RUN.LOG") == RecordsText("before", 3); }));

    ASSERT_EQ(system(("rm -rf '" + logs + "'").c_str()), 0);
    ASSERT_TRUE(SendRecords(pipe_, "gone", 3));
    ASSERT_TRUE(WaitFor([&] { return Items().size() == 6; })) << "the logger stopped serving";
    EXPECT_TRUE(BoxTexts(dir_ + "/boxes.log").empty());

    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(OpenLogFile(window_.list()), 0);
    ASSERT_TRUE(SendRecords(pipe_, "again", 2));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logs + "/RUN.LOG") == RecordsText("again", 2); }));
}

// ---- a flood beside a slow client -------------------------------------------------

// Arrival times of the records, by their text, taken in the reader before
// the real handler formats them.
struct Arrivals {
    std::mutex lock;
    std::vector<Clock::time_point> slow;
    long flood = 0;
    Clock::time_point lastFlood;
} arrivals;

VOID TimingHandler(ClientSlot *slot, PBYTE record, USHORT length)
{
    LogRecordFields f;
    if (DecodeRecord(record, length, &f) == RECORD_OK) {
        std::lock_guard<std::mutex> guard(arrivals.lock);
        if (strncmp(f.text, "slow ", 5) == 0) {
            arrivals.slow.push_back(Clock::now());
        } else if (strncmp(f.text, "flood ", 6) == 0) {
            arrivals.flood++;
            arrivals.lastFlood = Clock::now();
        }
    }
    RecordHandler(slot, record, length);
}

TEST_F(ServerTest, AFloodingClientDoesNotStarveASlowOne)
{
    const int kSlow = 100;
    {
        std::lock_guard<std::mutex> guard(arrivals.lock);
        arrivals.slow.clear();
        arrivals.flood = 0;
    }
    Start(TimingHandler);
    std::atomic<bool> slowDone{false};
    std::atomic<long> floodSent{0};
    std::atomic<bool> floodOk{true};
    std::thread flood([&] {
        Client c(pipe_);
        if (!c.ok()) {
            floodOk = false;
            return;
        }
        while (!slowDone) {
            std::string text = "flood " + std::to_string(floodSent.load()) + " " + std::string(80, 'f');
            if (!c.Send(Record("flood", 1, 1, text))) {
                floodOk = false;
                return;
            }
            floodSent++;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return floodSent.load() > 1000; })) << "the flood never got going";
    std::vector<Clock::time_point> sentAt;
    bool slowOk = true;
    {
        Client c(pipe_);
        slowOk = c.ok();
        for (int i = 0; i < kSlow && slowOk; i++) {
            sentAt.push_back(Clock::now());
            slowOk = c.Send(Record("slow", 2, 2, "slow " + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the slow client's pace
        }
    }
    slowDone = true;
    flood.join();
    ASSERT_TRUE(slowOk && floodOk);

    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(arrivals.lock);
        return (int)arrivals.slow.size() == kSlow && arrivals.flood == floodSent.load();
    }, 60000)) << "records were lost";
    std::vector<double> delays;
    Clock::time_point lastSlow, lastFlood;
    {
        std::lock_guard<std::mutex> guard(arrivals.lock);
        for (int i = 0; i < kSlow; i++)
            delays.push_back(std::chrono::duration<double, std::milli>(arrivals.slow[i] - sentAt[i]).count());
        lastSlow = arrivals.slow.back();
        lastFlood = arrivals.lastFlood;
    }
    EXPECT_LT(lastSlow, lastFlood) << "the slow client's records all came after the flood";
    std::sort(delays.begin(), delays.end());
    printf("flood: %ld flood records and %d slow ones, all arrived; slow delay median %.2f ms, "
           "p99 %.2f ms, max %.2f ms; the flood's last arrived %.0f ms after the slow one's last\n",
           floodSent.load(), kSlow, delays[kSlow / 2], delays[kSlow * 99 / 100], delays.back(),
           std::chrono::duration<double, std::milli>(lastFlood - lastSlow).count());
}

// ---- a client that sends while the logger is stuck -------------------------------

// While the reader is stuck in a handler, a client's sends stop being
// taken after a bounded amount (the socket's buffers and one read of the
// pipes layer); nothing piles up without end, and nothing is lost.
TEST_F(ServerTest, SendsToAStuckLoggerWaitAfterABoundedAmount)
{
    stuckReleased = false;
    OutputSettings.screenScroll = 0;
    Start(StuckHandler);
    std::string path = dir_ + "/rt/PIPE/QELMTEST/LOGGER";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0) << strerror(errno);
    ASSERT_TRUE(Taken(fd));

    const size_t kCap = 64u << 20; // far beyond any sound bound
    size_t accepted = 0;
    long records = 0;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (accepted < kCap && Clock::now() < deadline) {
        std::string r = Record("stuck", 1, 1, "r" + std::to_string(records) + " " + std::string(200, 's'));
        ssize_t n = send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN) << strerror(errno);
            // Wait-with-deadline for the reader's first pull to settle: a
            // second refusal after a pause means the sends really wait.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0)
                break;
            continue;
        }
        accepted += (size_t)n;
        records++;
    }
    EXPECT_LT(accepted, kCap) << "the logger takes in without bound while stuck";
    ReleaseStuck();
    close(fd);
    ASSERT_TRUE(WaitLines((size_t)records)) << "records taken in were lost";
    EXPECT_EQ(SplitLines(LogBytes()).size(), (size_t)records);
    printf("stuck logger: a client's sends waited after %zu bytes (%ld records); all arrived once "
           "the logger went on\n", accepted, records);
}

} // namespace
} // namespace qelm_test
