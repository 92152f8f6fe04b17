/*
 * The Test command end to end inside one process: the test dialog starts a
 * TestThread, whose records travel through the real client, the real pipe
 * server and the formatter into the real message area.
 */
#include "tests/app/app_fixture.h"

#include <map>
#include <regex>
#include <string.h>

#include "dialogs/dialogs.h"
#include "server/server.h"
#include "platform/kernel/tcp_listener.h"
#include "server/testing.h"

namespace app_test {
namespace {

class SelfTest : public AppTest {
protected:
    // The server starts once per process and keeps one runtime directory;
    // each test brings its own main window, whose list the sinks then use.
    void SetUp() override {
        AppTest::SetUp();
        const std::string &runtime = qelm_test::ProcessTempDir();
        ASSERT_FALSE(runtime.empty());
        static bool started = false;
        if (!started) {
            started = true;
            setenv("QELM_RUNTIME_DIR", runtime.c_str(), 1);
            ListenWithTls(runtime);
            StartLoggerServer();
            // A test started before the pipe exists would find no logger.
            ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::InUse, 10000)) << "the listener never waited";
        }
        setenv("QELM_RUNTIME_DIR", runtime.c_str(), 1);
    }
    // The logger also listens on loopback with TLS and a client CA, and
    // the client trusts it and presents a certificate: a test may name
    // this same logger as its TLS remote.
    static void ListenWithTls(const std::string &dir) {
        std::string cmd = std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        setenv("QELM_LISTEN", "0", 1);
        setenv("QELM_TLS_CERT", (dir + "/logger.pem").c_str(), 1);
        setenv("QELM_TLS_KEY", (dir + "/logger.key").c_str(), 1);
        setenv("QELM_TLS_CLIENT_CA", (dir + "/ca.pem").c_str(), 1);
        setenv("QELM_TLS_CA", (dir + "/ca.pem").c_str(), 1);
        setenv("QELM_TLS_CLIENT_CERT", (dir + "/client.pem").c_str(), 1);
        setenv("QELM_TLS_CLIENT_KEY", (dir + "/client.key").c_str(), 1);
    }
    void Confirm(const char *name) {
        RunDialog(ServerNameDlgProc, IDD_SERVERNAME, [name](HWND dlg) {
            WinSetDlgItemText(dlg, DID_SERVERNAME, name);
            WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_OKBUTTON), MPVOID);
        });
    }
    // The message area's lines after "Begin...", once count have arrived.
    std::vector<std::string> Records(size_t count) {
        bool arrived = PumpUntil([&] { return Items().size() >= count + 1; });
        EXPECT_TRUE(arrived) << "only " << Items().size() - 1 << " of " << count << " records arrived";
        TestWaitIdle();
        std::vector<std::string> items = Items();
        items.erase(items.begin());
        return items;
    }
    // Checks one test's 26 lines; remote is the expected remote pipe name.
    void ExpectOneTest(const std::vector<std::string> &lines, size_t from, const std::string &remote) {
        ASSERT_GE(lines.size(), from + 26);
        EXPECT_EQ(lines[from + 0], "Local pipe name is \\PIPE\\QELM\\SERVER\\LOGGER");
        EXPECT_TRUE(std::regex_match(lines[from + 1], std::regex("Local pipe handle is [1-9a-f][0-9a-f]*")))
            << lines[from + 1];
        EXPECT_EQ(lines[from + 2], "Remote pipe name is " + remote);
        EXPECT_EQ(lines[from + 3], "Remote pipe handle is 0");
        EXPECT_EQ(lines[from + 4], "User is TESTER");
        EXPECT_TRUE(std::regex_match(lines[from + 5], std::regex("Process id is \\d+, thread id is \\d+")))
            << lines[from + 5];
        for (int n = 1; n <= 20; n++)
            EXPECT_EQ(lines[from + 5 + n], "This is test message #" + std::to_string(n));
    }
    void TearDown() override {
        TestWaitIdle();
        AppTest::TearDown();
    }
};

TEST_F(SelfTest, EmptyNameSendsTwentySixRecordsToThisLogger) {
    setenv("TALVUSER", "TESTER", 1);
    Confirm("");
    std::vector<std::string> lines = Records(26);
    EXPECT_EQ(lines.size(), 26u);
    ExpectOneTest(lines, 0, "NULL");
}

TEST_F(SelfTest, NameIsUpperCasedUsedAndOfferedAgain) {
    setenv("TALVUSER", "TESTER", 1);
    // A closed port on loopback: the remote open fails at once.
    Confirm("localhost:1");
    std::vector<std::string> lines = Records(26);
    ExpectOneTest(lines, 0, "\\\\LOCALHOST:1\\PIPE\\QELM\\SERVER\\LOGGER");
    RunDialog(ServerNameDlgProc, IDD_SERVERNAME, [](HWND dlg) {
        char buf[TEST_SERVER_NAME_SIZE];
        WinQueryDlgItemText(dlg, DID_SERVERNAME, sizeof buf, buf);
        EXPECT_STREQ(buf, "LOCALHOST:1");
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCELBUTTON), MPVOID);
    });
}

// "tls:HOST:PORT" opens the remote through TLS: here this same logger's
// listener, so the client, having found it the logger it has locally,
// sends the 26 records once, by the local pipe.
TEST_F(SelfTest, TlsRemoteNameSendsTheTestThroughTls) {
    setenv("TALVUSER", "TESTER", 1);
    ASSERT_GT(qelm::kernel::TcpListenerPort(), 0);
    std::string port = std::to_string(qelm::kernel::TcpListenerPort());
    Confirm(("tls:localhost:" + port).c_str());
    std::vector<std::string> lines = Records(26);
    ASSERT_EQ(lines.size(), 26u);
    std::map<std::string, int> seen;
    for (const std::string &l : lines)
        seen[l]++;
    EXPECT_EQ(seen["Remote pipe name is \\\\TLS:LOCALHOST:" + port + "\\PIPE\\QELM\\SERVER\\LOGGER"], 1);
    EXPECT_EQ(seen["Remote pipe handle is 0"], 0) << "the TLS remote was not opened";
    for (int n = 1; n <= 20; n++)
        EXPECT_EQ(seen["This is test message #" + std::to_string(n)], 1) << n;
    serverName[0] = '\0';
}

// The entry takes more than fits; 232 characters reach serverName and the
// remote pipe name.  "[" keeps the platform from looking the name up.
TEST_F(SelfTest, LongNameIsCutTo232Characters) {
    setenv("TALVUSER", "TESTER", 1);
    const std::string typed = "[" + std::string(239, 's');
    Confirm(typed.c_str());
    // 26 records; the remote pipe name's record takes three lines: cut at
    // the space before the name, then the name broken at 245 characters.
    std::vector<std::string> lines = Records(28);
    const std::string kept = "[" + std::string(231, 'S');
    EXPECT_EQ(std::string(serverName), kept);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "Remote pipe name is");
    EXPECT_EQ(lines[3].substr(10) + lines[4].substr(10), "\\\\" + kept + "\\PIPE\\QELM\\SERVER\\LOGGER");
    serverName[0] = '\0';
}

// Records of different connections may be read in any order, so the lines
// are sorted out by the identity line in front of each record: every test
// must have sent its own 26, in order, under its own thread id.
TEST_F(SelfTest, OverlappingTestsEachSendTheirOwnWholeRun) {
    setenv("TALVUSER", "TESTER", 1);
    const int kTests = 8;
    const std::string log = dir_ + "/SELF.LOG";
    SetLogFileName(log.c_str());
    OutputSettings.idLogging = 1;
    OutputSettings.logToFile = 1;
    OutputSettings.screenScroll = 0;

    // One through the dialog, then seven more started at once.
    Confirm("");
    for (int i = 1; i < kTests; i++) {
        TID tid;
        ASSERT_EQ(DosCreateThread(TestThread, &tid, NULL), 0);
    }
    auto lines = [&] {
        std::vector<std::string> out;
        std::string bytes = ReadFile(log);
        for (size_t at = 0, end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
            out.push_back(bytes.substr(at, end - at));
        return out;
    };
    ASSERT_TRUE(PumpUntil([&] { return lines().size() >= 2u * 26 * kTests; }))
        << lines().size() << " lines arrived";
    TestWaitIdle();

    std::map<std::string, std::vector<std::string>> byIdentity;
    std::vector<std::string> all = lines();
    ASSERT_EQ(all.size(), 2u * 26 * kTests);
    for (size_t i = 0; i < all.size(); i += 2) {
        ASSERT_EQ(all[i].rfind("*** User TESTER Process ", 0), 0u) << all[i];
        byIdentity[all[i]].push_back(all[i + 1]);
    }
    EXPECT_EQ(byIdentity.size(), (size_t)kTests) << "the tests did not each carry their own identity";
    for (const auto &[identity, records] : byIdentity) {
        SCOPED_TRACE(identity);
        EXPECT_EQ(records.size(), 26u);
        ExpectOneTest(records, 0, "NULL");
    }
}

TEST_F(SelfTest, CancelKeepsTheNameAndHelpKeepsTheDialog) {
    strcpy(serverName, "KEPT");
    RunDialog(ServerNameDlgProc, IDD_SERVERNAME, [](HWND dlg) {
        char buf[TEST_SERVER_NAME_SIZE];
        WinQueryDlgItemText(dlg, DID_SERVERNAME, sizeof buf, buf);
        EXPECT_STREQ(buf, "KEPT");
        WinSetDlgItemText(dlg, DID_SERVERNAME, "edited");
        WinSendMsg(dlg, WM_HELP, MPFROMSHORT(DID_HELPBUTTON), MPVOID);
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPVOID); // Esc's command
        EXPECT_TRUE(DialogOpen(dlg));
        WinSendMsg(dlg, WM_COMMAND, MPFROMSHORT(DID_CANCELBUTTON), MPVOID);
    });
    EXPECT_STREQ(serverName, "KEPT");
    std::vector<Box> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "HELP");
    EXPECT_EQ(boxes[0].text, "Enter name of server for Qelm Logger\n");
    serverName[0] = '\0';
}

} // namespace
} // namespace app_test
