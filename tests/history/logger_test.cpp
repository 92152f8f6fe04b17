/*
 * The history fed by the real logger: its pipe server and formatter in this
 * process for the fields of each record, and the logger program itself,
 * killed under a flood and started again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/client.h"
#include "history/history.h"
#include "output/output.h"
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_writer.h"
#include "platform/kernel/state_dir.h"
#include "server/server.h"
#include "tests/common/sys_util.h"
#include "tests/history/history_fixture.h"

namespace {

using namespace qelm::kernel;
using qelm_history_test::OpenClient;
using qelm_history_test::StartLogger;

std::vector<std::string> Said;
void Collect(PCSZ line) { Said.push_back(line); }

// Every record of the history in dir, oldest first, with the damaged ones counted.
struct Kept {
    std::vector<HistoryRecord> records;  // texts copied into store
    std::vector<std::string> store;
    uint64_t damaged = 0;
};
Kept ReadAll(const std::string& dir) {
    Kept k;
    HistoryCursor c;
    std::string why;
    if (!c.Open(dir, why) || !c.SeekOldest()) return k;
    k.store.reserve(1 << 20);
    do {
        HistoryRecord r = c.Record();
        k.store.push_back(std::string(r.user) + '\x01' + std::string(r.peer) + '\x01' + std::string(r.text));
        k.records.push_back(r);
    } while (c.Next());
    for (size_t i = 0; i < k.records.size(); i++) {
        const std::string& s = k.store[i];
        size_t a = s.find('\x01'), b = s.find('\x01', a + 1);
        k.records[i].user = std::string_view(s).substr(0, a);
        k.records[i].peer = std::string_view(s).substr(a + 1, b - a - 1);
        k.records[i].text = std::string_view(s).substr(b + 1);
    }
    k.damaged = c.Damaged();
    return k;
}

// Each record as sent locally and over TCP, and the logger's own lines,
// reach the history with their fields, the text as it arrived.
TEST(HistoryLogger, RecordsAndOwnLinesKeepTheirFields) {
    std::string base = qelm_test::UseRuntimeDir("qelm-hlog");
    ASSERT_FALSE(base.empty());
    qelm_test::ScopedEnv state("XDG_STATE_HOME", (base + "/state").c_str());
    int port = qelm_test::ClosedPort();
    std::string listen = "127.0.0.1:" + std::to_string(port);
    qelm_test::ScopedEnv listenEnv("QELM_LISTEN", listen.c_str());
    qelm_test::ScopedEnv user("TALVUSER", "carol");

    OutputSettings.screenScroll = 0;
    OutputSettings.logToFile = 0;
    HistorySetNotify(Collect, Collect);
    HistoryStart();
    ASSERT_TRUE(HistoryActive()) << (Said.empty() ? "" : Said[0]);
    StartLoggerServer();

    // Bytes that are no text of any code page, sent as they are.
    static const char raw[] = "dave\0\x34\x12\x07\x00\xff\xfe bytes\r\x01\0";
    auto sendBoth = [&] {
        ClientPrintf("two lines\nof text\n");
        ClientSend(raw, sizeof raw - 1);
        ClientClose();
    };
    // Once by the local pipe, then once over TCP alone (the client looks for
    // its local logger elsewhere): this logger named both ways at once would
    // be sent to once.
    ASSERT_TRUE(qelm_test::WaitFor([&] {
        ClientClose();
        ClientOpenQuiet(nullptr);
        return ClientStreams() == QELM_CLIENT_LOCAL;
    }));
    sendBoth();
    std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    {
        qelm_test::ScopedEnv away("QELM_RUNTIME_DIR", elsewhere.c_str());
        ASSERT_TRUE(qelm_test::WaitFor([&] {
            ClientClose();
            ClientOpenQuiet(listen.c_str());
            return ClientStreams() == QELM_CLIENT_REMOTE;
        }));
        sendBoth();
    }
    std::string dir = base + "/state/qelm/history";
    ASSERT_TRUE(qelm_test::WaitFor([&] { return ReadAll(dir).records.size() >= 5; }));
    ConnectedUsersReport();
    ShutdownPipeServer();
    HistoryShutdown();

    Kept k = ReadAll(dir);
    ASSERT_GE(k.records.size(), 6u);
    EXPECT_EQ(k.damaged, 0u);
    EXPECT_EQ(k.records[0].type, kRecordRunStart);
    EXPECT_EQ(k.records[0].user, "qelm");
    EXPECT_EQ(k.records[0].pid, static_cast<uint32_t>(getpid()));
    // The local and the remote copy of each record, in either order.
    std::vector<const HistoryRecord*> local, remote;
    bool ownLine = false;
    for (const HistoryRecord& r : k.records) {
        if (r.type == kRecordClient) (r.peer.empty() ? local : remote).push_back(&r);
        if (r.type == kRecordOwnLine && r.text.find("Connected Users") != std::string_view::npos) ownLine = true;
        EXPECT_GT(r.timeNs, 1'700'000'000'000'000'000);
    }
    EXPECT_TRUE(ownLine);
    ASSERT_EQ(local.size(), 2u);
    ASSERT_EQ(remote.size(), 2u);
    for (auto* side : {&local, &remote}) {
        const HistoryRecord& text = *(*side)[0];
        EXPECT_EQ(text.user, "carol");
        EXPECT_EQ(text.pid, static_cast<uint32_t>(getpid() & 0xFFFF));
        EXPECT_EQ(text.text, "two lines\r\nof text\r\n");  // line ends as the wire carries them
        const HistoryRecord& bytes = *(*side)[1];
        EXPECT_EQ(bytes.user, "dave");
        EXPECT_EQ(bytes.pid, 0x1234u);
        EXPECT_EQ(bytes.tid, 7u);
        EXPECT_EQ(bytes.text, std::string_view("\xff\xfe bytes\r\x01"));
        EXPECT_NE(text.slot, kNoSlot);
    }
    EXPECT_EQ(remote[0]->peer, "127.0.0.1");
    // The two connections came one after the other: the second may take
    // the slot the first left, so their slots are not compared.
    for (size_t i = 1; i < k.records.size(); i++) EXPECT_EQ(k.records[i].number, k.records[i - 1].number + 1);
}

// With --history 0 nothing is made.
TEST(HistoryLogger, SizeZeroKeepsNothing) {
    std::string base = qelm_test::MakeTempDir("qelm-hoff");
    qelm_test::ScopedEnv state("XDG_STATE_HOME", (base + "/state").c_str());
    CHAR why[200];
    ASSERT_TRUE(HistorySetSize("0", why, sizeof why));
    HistoryStart();
    EXPECT_FALSE(HistoryActive());
    HistoryAppendLine("said", 4);
    EXPECT_NE(access((base + "/state").c_str(), F_OK), 0);
}

// --history's values.
TEST(HistoryLogger, SizeOption) {
    struct Case {
        const char* value;
        bool ok;
        unsigned long long size;
    } cases[] = {
        {"0", true, 0},          {"1G", true, 1ull << 30}, {"512m", true, 512ull << 20},
        {"4M", true, 4ull << 20}, {"2T", true, 2ull << 40}, {"1GB", true, 1ull << 30},
        {"3M", false, 0},        {"", false, 0},           {"-1G", false, 0},
        {"1X", false, 0},        {"G", false, 0},          {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CHAR why[200] = "";
        EXPECT_EQ(HistorySetSize(c.value, why, sizeof why), c.ok);
        if (c.ok) EXPECT_EQ(HistoryQuerySize(), c.size);
        else EXPECT_NE(strstr(why, "--history"), nullptr);
    }
}

// A refused directory: one line, the history off, the records still served.
TEST(HistoryLogger, RefusedDirectoryIsSaidOnceAndServingGoesOn) {
    std::string base = qelm_test::UseRuntimeDir("qelm-href");
    ASSERT_FALSE(base.empty());
    std::string dir = base + "/state/qelm/history";
    ASSERT_TRUE(MakeDirs(dir));
    chmod(dir.c_str(), 0777);
    qelm_test::ScopedEnv state("XDG_STATE_HOME", (base + "/state").c_str());
    std::string log = base + "/LOG.TXT";
    OutputSettings.screenScroll = 0;
    OutputSettings.logToFile = 1;
    strcpy(OutputSettings.logFileName, log.c_str());
    Said.clear();
    HistorySetNotify(Collect, Collect);
    HistoryStart();
    ASSERT_EQ(Said.size(), 1u);
    EXPECT_NE(Said[0].find("history off"), std::string::npos) << Said[0];
    EXPECT_NE(Said[0].find("writable by group or others"), std::string::npos) << Said[0];
    EXPECT_FALSE(HistoryActive());
    StartLoggerServer();
    ASSERT_TRUE(OpenClient());
    ClientPrintf("still served\n");
    ClientClose();
    EXPECT_TRUE(qelm_test::WaitFor([&] { return qelm_test::ReadFile(log).find("still served") != std::string::npos; }));
    ShutdownPipeServer();
    CloseLogFile();
    EXPECT_TRUE(HistoryListSegments(dir).empty());
}

// Killed under a flood, the logger leaves no torn record behind, and every
// record it had taken 100 ms before the kill is there after its restart.
TEST(HistoryLogger, KillUnderFloodThenRestart) {
    signal(SIGPIPE, SIG_IGN);
    std::string base = qelm_test::UseRuntimeDir("qelm-hkill");
    ASSERT_FALSE(base.empty());
    std::string dir = base + "/state/qelm/history";
    pid_t logger = StartLogger(base);
    ASSERT_GT(logger, 0);

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        unsigned long n = 0;
        ClientOpenQuiet(NULL);
        while (!stop && ClientStreams() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ClientOpenQuiet(NULL);
        }
        while (!stop && ClientStreams() != 0) ClientPrintf("flood %09lu with some text to carry", n++);
        ClientClose();
    });

    // The newest record seen at one moment, and a moment 100 ms later.
    HistoryCursor c;
    std::string why;
    ASSERT_TRUE(qelm_test::WaitFor([&] { return c.Open(dir, why) && c.SeekNewest() && c.Record().number > 2000; }, 60000));
    uint64_t seen = c.Record().number;
    int64_t seenAt = HistoryNowNs();
    ASSERT_TRUE(qelm_test::WaitFor([&] { return c.SeekNewest() && c.Record().timeNs > seenAt + 100'000'000; }, 60000));
    kill(logger, SIGKILL);
    int status;
    waitpid(logger, &status, 0);
    stop = true;
    flood.join();

    // Started again: a second run, which is ended as a user ends it.
    logger = StartLogger(base);
    ASSERT_TRUE(qelm_test::WaitFor([&] { return c.Runs().size() == 2; }, 60000));
    kill(logger, SIGTERM);
    waitpid(logger, &status, 0);

    Kept k = ReadAll(dir);
    EXPECT_EQ(k.damaged, 0u);
    unsigned long expect = 0;
    bool seenKept = false;
    int starts = 0;
    for (const HistoryRecord& r : k.records) {
        if (r.number == seen) seenKept = true;
        if (r.type == kRecordRunStart) starts++;
        if (r.type != kRecordClient) continue;
        unsigned long n;
        ASSERT_EQ(sscanf(std::string(r.text).c_str(), "flood %09lu", &n), 1) << r.text;
        ASSERT_EQ(r.text, "flood " + std::string(9 - std::to_string(n).size(), '0') + std::to_string(n) +
                              " with some text to carry");
        ASSERT_EQ(n, expect++);  // none lost before the kill, none twice
    }
    EXPECT_TRUE(seenKept);
    EXPECT_EQ(starts, 2);
    for (size_t i = 1; i < k.records.size(); i++) ASSERT_GT(k.records[i].number, k.records[i - 1].number);
}

} // namespace
