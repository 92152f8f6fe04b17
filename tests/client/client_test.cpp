/*
 * The logger client against a logger made of the platform's real pipes: the
 * records' bytes and lengths, the six description records, the identity,
 * drops and reopens, records that do not fit, and several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "client/client.h"
#include "tests/client/remote_logger.h"
#include "tests/client/test_logger.h"
#include "tests/common/sys_util.h"

using qelm::test::DecodeRecord;
using qelm::test::RemoteLogger;
using qelm::test::TestLogger;
using qelm::test::WireRecord;

namespace {

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = qelm_test::UseRuntimeDir("qelm-client");
        ASSERT_FALSE(runtimeDir_.empty());
        unsetenv("TALVUSER");
    }
    void TearDown() override {
        ClientClose();
        std::filesystem::remove_all(runtimeDir_);
    }

    // The ids that the calling thread has, as the client takes them.
    static LINFOSEG OwnIds() {
        SEL g = 0, l = 0;
        DosGetInfoSeg(&g, &l);
        return *MAKEPLINFOSEG(l);
    }

    std::string runtimeDir_;
};

std::string Hex(unsigned v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

std::vector<std::string> Texts(const std::vector<std::string>& wire) {
    std::vector<std::string> texts;
    for (const auto& m : wire) texts.push_back(DecodeRecord(m).text);
    return texts;
}

TEST_F(ClientTest, LengthIsNamePlusIdsPlusText) {
    struct Case {
        const char* user;  // nullptr: TALVUSER unset
        const char* text;
        short length;
    } cases[] = {
        {nullptr, "abc", 13},  // "USER" + 0, 4 id bytes, "abc" + 0
        {"ab", "hi\n", 11},    // the line feed counts once: CRs added on the wire do not
        {"", "", 6},           // the shortest record
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClientClose();
        if (c.user) setenv("TALVUSER", c.user, 1); else unsetenv("TALVUSER");
        EXPECT_EQ(ClientPrintf("%s", c.text), c.length);
    }
}

TEST_F(ClientTest, WithoutLoggerRecordsVanishUntilClose) {
    EXPECT_EQ(ClientPrintf("abc"), 13);
    EXPECT_EQ(loggerClient.initialized, 1);
    EXPECT_EQ(loggerClient.localHandle, 0);
    EXPECT_EQ(loggerClient.remoteHandle, 0);
    EXPECT_STREQ(loggerClient.remotePipeName, "NULL");

    // Open without streams: no retry, even once a logger runs.
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    ClientPrintf("lost");
    EXPECT_EQ(loggerClient.localHandle, 0);

    ClientClose();
    EXPECT_EQ(loggerClient.initialized, 0);
    ClientClose();  // closing a closed client changes nothing
    EXPECT_EQ(loggerClient.initialized, 0);
    ClientPrintf("found");
    auto got = logger.WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(DecodeRecord(got[6]).text, "found");
}

TEST_F(ClientTest, FirstRecordOpensAndDescribesTheClient) {
    setenv("TALVUSER", "tester", 1);
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    LINFOSEG ids = OwnIds();

    EXPECT_EQ(ClientPrintf("first %d", 1), 7 + 4 + 7 + 1);
    auto got = logger.WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    ASSERT_NE(loggerClient.localHandle, 0);
    std::vector<std::string> expected = {
        "Local pipe name is \\PIPE\\QELM\\SERVER\\LOGGER\r\n",
        "Local pipe handle is " + Hex(loggerClient.localHandle) + "\r\n",
        "Remote pipe name is NULL\r\n",
        "Remote pipe handle is 0\r\n",
        "User is tester\r\n",
        "Process id is " + std::to_string(ids.pidCurrent) + ", thread id is " +
            std::to_string(ids.tidCurrent) + "\r\n",
        "first 1",
    };
    EXPECT_EQ(Texts(got), expected);
    for (const auto& m : got) {
        WireRecord r = DecodeRecord(m);
        EXPECT_TRUE(r.wellFormed);
        EXPECT_EQ(r.user, "tester");
        EXPECT_EQ(r.processId, ids.pidCurrent);
        EXPECT_EQ(r.processId, getpid() & 0xFFFF);
        EXPECT_EQ(r.threadId, ids.tidCurrent);
    }
}

TEST_F(ClientTest, LineFeedsGoAsCarriageReturnLineFeed) {
    setenv("TALVUSER", "a\nb", 1);
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    ClientOpen(nullptr);
    // ClientPuts sends a percent sign as it is; a CR LF already there gains a CR.
    ClientPuts("x\ny%d\r\n");
    auto got = logger.WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    const LINFOSEG ids = OwnIds();
    std::string expected("a\r\nb\0", 5);
    expected += static_cast<char>(ids.pidCurrent & 0xFF);
    expected += static_cast<char>(ids.pidCurrent >> 8);
    expected += static_cast<char>(ids.tidCurrent & 0xFF);
    expected += static_cast<char>(ids.tidCurrent >> 8);
    expected += std::string("x\r\ny%d\r\r\n\0", 10);
    EXPECT_EQ(got[6], expected);
}

TEST_F(ClientTest, IdentityIsTheOpenersAndASecondOpenChangesNothing) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    LINFOSEG opener{};
    std::thread([&] {
        opener = OwnIds();
        ClientOpen(nullptr);
    }).join();
    ASSERT_NE(opener.tidCurrent, OwnIds().tidCurrent);

    ClientOpen("127.0.0.1");  // already open: ignored, nothing sent
    ClientPrintf("from main");
    auto got = logger.WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_STREQ(loggerClient.remotePipeName, "NULL");
    WireRecord r = DecodeRecord(got[6]);
    EXPECT_EQ(r.text, "from main");
    EXPECT_EQ(r.user, "USER");
    EXPECT_EQ(r.threadId, opener.tidCurrent);
    EXPECT_EQ(logger.WaitFor(8, std::chrono::seconds(0)).size(), 7u);
}

TEST_F(ClientTest, LoggerGoingAwayDropsAndNextRecordReopens) {
    auto logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());
    ClientPrintf("one");
    ASSERT_EQ(logger->WaitFor(7).size(), 7u);

    logger->Stop();
    EXPECT_EQ(ClientPrintf("two"), 13);  // lost, and still counted
    EXPECT_EQ(loggerClient.localHandle, 0);
    EXPECT_EQ(loggerClient.initialized, 0);

    logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());
    ClientPrintf("three");
    auto got = logger->WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(DecodeRecord(got[0]).text, "Local pipe name is \\PIPE\\QELM\\SERVER\\LOGGER\r\n");
    EXPECT_EQ(DecodeRecord(got[2]).text, "Remote pipe name is NULL\r\n");
    EXPECT_EQ(DecodeRecord(got[6]).text, "three");
}

// A logger restarted under the client: the record that meets the old
// connection's end goes on a fresh one, without describing the client again.
TEST_F(ClientTest, LoggerRestartedUnderTheClientGetsTheNextRecord) {
    auto logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());
    ClientOpenQuiet(nullptr);
    ClientPuts("one");
    ASSERT_EQ(logger->WaitFor(1).size(), 1u);
    logger->Stop();
    logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());

    ClientPuts("two");
    EXPECT_EQ(ClientStreams(), QELM_CLIENT_LOCAL);
    EXPECT_EQ(Texts(logger->WaitFor(1)), std::vector<std::string>{"two"});
    EXPECT_EQ(logger->Connections(), 1);
}

// Why an open failed belongs to that open: a local open after a failed TLS
// open on the same thread says its own cause, not the TLS reason.
TEST_F(ClientTest, OpenReasonsBelongToTheirOwnOpen) {
    RemoteLogger remote;
    std::string server = remote.Start(runtimeDir_ + "/remote");
    ASSERT_NE(server, "");
    qelm_test::ScopedEnv cert("QELM_TLS_CLIENT_CERT", "/nonexistent/client.pem");
    qelm_test::ScopedEnv key("QELM_TLS_CLIENT_KEY", nullptr);
    const std::string tlsName = "\\\\tls:" + server + "\\PIPE\\QELM\\SERVER\\LOGGER";
    char why[256] = "";

    EXPECT_EQ(StreamOpen(tlsName.c_str(), "w"), nullptr);
    EXPECT_EQ(StreamOpenFailure(), STREAM_TLS_FAILED);
    ASSERT_TRUE(StreamOpenError(why, sizeof why));
    EXPECT_NE(std::string(why).find("go together"), std::string::npos) << why;
    EXPECT_EQ(StreamOpen("\\PIPE\\QELM\\SERVER\\LOGGER", "w"), nullptr);  // no local logger
    EXPECT_EQ(StreamOpenFailure(), STREAM_NO_LOGGER);
    EXPECT_FALSE(StreamOpenError(why, sizeof why)) << "the local open said: " << why;

    // The client keeps each stream's reason apart.
    ClientOpenQuiet(("tls:" + server).c_str());
    EXPECT_EQ(ClientStreams(), 0);
    EXPECT_EQ(ClientWhy(QELM_CLIENT_REMOTE, why, sizeof why), QELM_WHY_TLS);
    EXPECT_NE(std::string(why).find("go together"), std::string::npos) << why;
    EXPECT_EQ(ClientWhy(QELM_CLIENT_LOCAL, why, sizeof why), QELM_WHY_NO_LOGGER);
    EXPECT_STREQ(why, "none runs on this machine");
}

TEST_F(ClientTest, RemoteLoggerOverTcpAndDropsOneAtATime) {
    RemoteLogger remote;
    std::string server = remote.Start(runtimeDir_ + "/remote");
    ASSERT_NE(server, "");
    auto local = std::make_unique<TestLogger>();
    ASSERT_TRUE(local->Start());

    ClientOpen(server.c_str());
    ASSERT_NE(loggerClient.remoteHandle, 0);
    ASSERT_NE(loggerClient.localHandle, 0);
    ClientPrintf("both");
    auto got = remote.WaitFor(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[2], "Remote pipe name is \\\\" + server + "\\PIPE\\QELM\\SERVER\\LOGGER\\r\\n");
    EXPECT_EQ(got[3], "Remote pipe handle is " + Hex(loggerClient.remoteHandle) + "\\r\\n");
    EXPECT_EQ(got[6], "both");
    EXPECT_EQ(local->WaitFor(7).size(), 7u);

    // The local logger goes away: the remote one still gets every record.
    local->Stop();
    ClientPrintf("remote only");
    EXPECT_EQ(loggerClient.localHandle, 0);
    EXPECT_EQ(loggerClient.initialized, 1);
    got = remote.WaitFor(8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[7], "remote only");

    // Then the remote one: over TCP the failure may show a write later.
    remote.Stop();
    for (int i = 0; i < 50 && loggerClient.initialized; i++) ClientPrintf("lost %d", i);
    EXPECT_EQ(loggerClient.initialized, 0);

    // Closed: the next record opens the local pipe alone.
    local = std::make_unique<TestLogger>();
    ASSERT_TRUE(local->Start());
    ClientPrintf("local again");
    auto again = local->WaitFor(7);
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(DecodeRecord(again[2]).text, "Remote pipe name is NULL\r\n");
    EXPECT_EQ(DecodeRecord(again[6]).text, "local again");
}

TEST_F(ClientTest, DropsWhileOpeningDoNotReopenFromInside) {
    // Every open succeeds and every write fails: a reopen from inside the
    // open's description records would never end.
    // The open's connection, and at most one fresh one for the record when
    // the logger's hang-up comes only after the description records.
    TestLogger logger(/*hangUp=*/true);
    ASSERT_TRUE(logger.Start());
    EXPECT_EQ(ClientPrintf("abc"), 13);
    ASSERT_GE(logger.Connections(1), 1);
    logger.Stop();
    EXPECT_LE(logger.Connections(), 2);
}

TEST_F(ClientTest, RecordThatDoesNotFitIsCutToTheBuffer) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    const std::string longText(600, 'x');
    struct Case {
        const char* user;
        size_t textLength;  // what survives of the text
    } cases[] = {
        {"USER", 512 - 5 - 4 - 1},
        {"u", 512 - 2 - 4 - 1},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        ClientClose();
        setenv("TALVUSER", c.user, 1);
        EXPECT_EQ(ClientPrintf("%s", longText.c_str()), 512);
        ClientPuts(longText.c_str());
        seen += 8;
        auto got = logger.WaitFor(seen);
        ASSERT_EQ(got.size(), seen);
        for (size_t i = seen - 2; i < seen; i++) {
            EXPECT_EQ(got[i].size(), 512u);
            WireRecord r = DecodeRecord(got[i]);
            EXPECT_TRUE(r.wellFormed);
            EXPECT_EQ(r.text, longText.substr(0, c.textLength));
        }
    }

    // A name that leaves no room at all is cut too; the record stays 512 bytes.
    ClientClose();
    const std::string longName(600, 'n');
    setenv("TALVUSER", longName.c_str(), 1);
    EXPECT_EQ(ClientPrintf("text"), 512);
    auto got = logger.WaitFor(seen + 7);
    ASSERT_EQ(got.size(), seen + 7);
    WireRecord r = DecodeRecord(got.back());
    EXPECT_EQ(r.user, longName.substr(0, 506));
    EXPECT_EQ(r.text, "");
}

TEST_F(ClientTest, ServerNameTooLongIsShownButNotOpened) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    // 233 characters are the most that fit; "[" keeps the platform from
    // looking the name up.
    const std::string fits = "[" + std::string(232, 'S');
    const std::string tooLong(240, 'S');
    size_t seen = 0;
    for (const std::string& server : {fits, tooLong}) {
        SCOPED_TRACE(server.size());
        ClientClose();
        ClientOpen(server.c_str());
        EXPECT_EQ(loggerClient.remoteHandle, 0);
        std::string full = "\\\\" + server + "\\PIPE\\QELM\\SERVER\\LOGGER";
        EXPECT_EQ(loggerClient.remotePipeName, full.substr(0, 259));
        seen += 6;
        auto got = logger.WaitFor(seen);
        ASSERT_EQ(got.size(), seen);
        EXPECT_EQ(DecodeRecord(got[seen - 4]).text, "Remote pipe name is " + full.substr(0, 259) + "\r\n");
        EXPECT_EQ(DecodeRecord(got[seen - 3]).text, "Remote pipe handle is 0\r\n");
    }
}

TEST_F(ClientTest, SeveralThreadsAtOnceSendWholeRecords) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; i++) ClientPrintf("thread %d record %d", t, i);
        });
    for (auto& th : threads) th.join();

    auto got = logger.WaitFor(6 + kThreads * kEach);
    ASSERT_EQ(got.size(), size_t(6 + kThreads * kEach));
    // One open only: the six description records come first, then each
    // thread's records in its own order.
    EXPECT_EQ(DecodeRecord(got[0]).text.rfind("Local pipe name is ", 0), 0u);
    int next[kThreads] = {};
    for (size_t i = 6; i < got.size(); i++) {
        WireRecord r = DecodeRecord(got[i]);
        ASSERT_TRUE(r.wellFormed);
        int t = -1, n = -1;
        ASSERT_EQ(sscanf(r.text.c_str(), "thread %d record %d", &t, &n), 2) << r.text;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(n, next[t]++);
    }
    EXPECT_EQ(logger.Connections(), 1);
}

// A child forked while another thread of the parent is inside the client:
// the child's client starts closed, so its first record neither waits on a
// lock that thread held at the fork nor goes out on the parent's connection
// with the parent's ids, but opens a connection of its own.
TEST_F(ClientTest, ForkedChildOpensItsOwnConnectionWhileAThreadLogs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // This compiler's sanitizer runtimes are not fork-safe while another
    // thread allocates: a child can inherit their allocator's lock held and
    // hang inside malloc, which says nothing about the client.  The plain
    // build runs it.
    GTEST_SKIP() << "fork beside an allocating thread: not under a sanitizer";
#endif
    TestLogger logger(/*hangUp=*/false, /*instances=*/4);
    ASSERT_TRUE(logger.Start());
    ClientOpenQuiet(NULL);
    ASSERT_EQ(ClientStreams(), QELM_CLIENT_LOCAL);
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop.load()) ClientPuts("parent");
    });

    constexpr int kChildren = 30;
    std::vector<pid_t> children;
    int hung = 0, failed = 0;
    for (int i = 0; i < kChildren; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // An open may miss its 2 s on a loaded machine (the logger's
            // threads share it with the flood): try again, a bounded number
            // of times.  A child that cannot open at all still fails.
            for (int attempt = 0; attempt < 10; attempt++) {
                ClientPrintf("child %d", i);
                if (ClientStreams() == QELM_CLIENT_LOCAL) _exit(0);
                ClientClose();
            }
            _exit(1);
        }
        children.push_back(pid);
        // A child stuck on a lock never ends; one that is only slow does.
        int status = 0;
        if (!qelm_test::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120000)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            hung++;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
    }
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);

    // Each child's record carries the child's own process id, behind the
    // six records of its own open.  The parent's flood is passed over as it
    // arrives, never copied.
    std::vector<bool> sent(kChildren), described(kChildren);
    std::vector<uint16_t> wrongPid(kChildren);
    int missing = kChildren;
    auto childOf = [&](uint16_t pid) {
        for (int i = 0; i < kChildren; i++)
            if (static_cast<uint16_t>(children[i] & 0xFFFF) == pid) return i;
        return -1;
    };
    logger.Each([&](const std::string& m) {
        WireRecord r = DecodeRecord(m);
        int i = -1;
        if (r.text.rfind("child ", 0) == 0 && sscanf(r.text.c_str(), "child %d", &i) == 1 && i >= 0 &&
            i < kChildren && !sent[i]) {
            sent[i] = true;
            missing--;
            if (r.processId != static_cast<uint16_t>(children[i] & 0xFFFF)) wrongPid[i] = r.processId;
        }
        int from = childOf(r.processId);
        if (from >= 0 && r.text.rfind("Process id is " + std::to_string(r.processId) + ",", 0) == 0)
            described[from] = true;
        return missing == 0;
    });
    for (int i = 0; i < kChildren; i++) {
        SCOPED_TRACE("child " + std::to_string(i));
        EXPECT_TRUE(sent[i]);
        EXPECT_TRUE(described[i]);
        EXPECT_EQ(wrongPid[i], 0) << "sent with another process's id";
    }
    EXPECT_GE(logger.Connections(), 1 + kChildren);
}

} // namespace
