/*
 * The Test command end to end inside one process: the test dialog starts a
 * TestThread, whose records travel through the real client, the real pipe
 * server and the formatter into the real message area.
 */
#include "tests/app/app_fixture.h"

#include <regex>
#include <set>
#include <string.h>

#include "dialogs/dialogs.h"
#include "server/server.h"
#include "server/testing.h"

namespace app_test {
namespace {

class SelfTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        StartLoggerServer();
        // A test started before the pipe exists would find no logger.
        ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::InUse, 10000)) << "the listener never waited";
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

TEST_F(SelfTest, OverlappingTestsArriveWholeOneAfterTheOther) {
    setenv("TALVUSER", "TESTER", 1);
    // One through the dialog, then seven more started at once, so that
    // several are under way together.
    const int kTests = 8;
    Confirm("");
    for (int i = 1; i < kTests; i++) {
        TID tid;
        ASSERT_EQ(DosCreateThread(TestThread, &tid, NULL), 0);
    }
    std::vector<std::string> lines = Records(26 * kTests);
    EXPECT_EQ(lines.size(), 26u * kTests);
    std::set<std::string> identities;
    for (int i = 0; i < kTests; i++) {
        SCOPED_TRACE("test " + std::to_string(i + 1));
        ExpectOneTest(lines, 26 * i, "NULL");
        identities.insert(lines[26 * i + 5]);
    }
    EXPECT_EQ(identities.size(), (size_t)kTests) << "two tests carried the same thread id";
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
