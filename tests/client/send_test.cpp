/*
 * The client as users get it: qelm-send run as its own process, and the C
 * example built against the installed header and libraries, both sending
 * into a logger made of the platform's real pipes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "tests/client/remote_logger.h"
#include "tests/client/shell_run.h"
#include "tests/client/test_logger.h"
#include "tests/common/sys_util.h"

using qelm::test::DecodeRecord;
using qelm::test::RemoteLogger;
using qelm::test::ShellRun;
using qelm::test::TestLogger;

namespace {

class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = qelm_test::UseRuntimeDir("qelm-send");
        ASSERT_FALSE(dir_.empty());
        setenv("TALVUSER", "sender", 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs a shell command with stderr caught in a file.
    ShellRun Shell(const std::string& command) { return qelm::test::Shell(command, dir_); }

    static std::vector<std::string> Texts(const std::vector<std::string>& wire) {
        std::vector<std::string> texts;
        for (const auto& m : wire) texts.push_back(DecodeRecord(m).text);
        return texts;
    }

    std::string dir_;
};

const std::string kSend = QELM_SEND;

TEST_F(SendTest, ArgumentsAndLinesBecomeRecords) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());

    ShellRun r = Shell(kSend + " one 'two %d' ''");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Standard input: one record per line, the line end not sent.
    r = Shell("printf 'a b\\nc\\r\\n\\nlast' | " + kSend);
    EXPECT_EQ(r.status, 0) << r.err;

    auto got = logger.WaitFor(7);
    std::vector<std::string> expected = {"one", "two %d", "", "a b", "c", "", "last"};
    EXPECT_EQ(Texts(got), expected);  // quiet: no description records
    EXPECT_EQ(DecodeRecord(got[0]).user, "sender");
    EXPECT_EQ(logger.Connections(), 2);
}

TEST_F(SendTest, FailuresAreReportedInTheExitStatus) {
    // Port 1 on loopback refuses at once: a server that is not there.
    ShellRun r = Shell(kSend + " nobody");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qelm-send: no logger took the records"), std::string::npos) << r.err;

    r = Shell(kSend + " -s 127.0.0.1:1 nobody");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qelm-send: no logger took the records"), std::string::npos) << r.err;

    // Every record reached a logger: status 0, and the one not reached is named.
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    r = Shell(kSend + " -s 127.0.0.1:1 local-only");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qelm-send: cannot reach the logger on 127.0.0.1:1: nothing listens there\n");
    EXPECT_EQ(Texts(logger.WaitFor(1)), std::vector<std::string>{"local-only"});

    r = Shell(kSend + " -x");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: qelm-send"), std::string::npos) << r.err;
    r = Shell(kSend + " -r text");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("-r needs -s SERVER"), std::string::npos) << r.err;
}

// -s HOST where no logger runs on this machine: the remote's taking is
// enough; -r sends to the remote alone, even with a local logger there.
TEST_F(SendTest, RemoteAloneIsEnough) {
    RemoteLogger remote;
    std::string server = remote.Start(dir_ + "/remote");
    ASSERT_NE(server, "");

    ShellRun r = Shell(kSend + " -s " + server + " 'no local logger'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    TestLogger local;
    ASSERT_TRUE(local.Start());
    r = Shell(kSend + " --remote-only -s " + server + " 'remote alone'");
    EXPECT_EQ(r.status, 0) << r.err;
    r = Shell(kSend + " -r -s " + server + " 'again'");
    EXPECT_EQ(r.status, 0) << r.err;
    r = Shell(kSend + " -s " + server + " 'both'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(remote.WaitFor(4), (std::vector<std::string>{"no local logger", "remote alone", "again", "both"}));
    EXPECT_EQ(Texts(local.WaitFor(1)), std::vector<std::string>{"both"});
    EXPECT_EQ(local.Connections(), 1) << "-r opened the local logger";
}

TEST_F(SendTest, HelpVersionAndUnknownLongOptions) {
    // With a logger running, an option taken for a text would be sent.
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    struct Case {
        const char* args;
        int status;
        const char* out;  // the start of stdout
        const char* err;  // the whole of stderr
    } cases[] = {
        {"--help", 0, "usage: qelm-send [-r] [-s SERVER] [--] [TEXT...]\n", ""},
        {"-h", 0, "usage: qelm-send [-r] [-s SERVER] [--] [TEXT...]\n", ""},
        {"--version", 0, "qelm-send (Qelm Logger) 1.0.0\n", ""},
        {"--frob text", 2, "",
         "qelm-send: unknown option --frob (usage: qelm-send [-r] [-s SERVER] [--] [TEXT...])\n"},
        {"--help=1", 2, "",
         "qelm-send: unknown option --help=1 (usage: qelm-send [-r] [-s SERVER] [--] [TEXT...])\n"},
        {"-s", 2, "",
         "qelm-send: option needs a value: -s (usage: qelm-send [-r] [-s SERVER] [--] [TEXT...])\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string outFile = dir_ + "/stdout";
        ShellRun r = Shell(kSend + " " + c.args + " >" + outFile);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::ifstream in(outFile);
        std::stringstream out;
        out << in.rdbuf();
        EXPECT_EQ(out.str().substr(0, strlen(c.out)), c.out);
        if (c.status != 0) {
            EXPECT_EQ(out.str(), "");
        }
    }
    // `--` still ends the options: what follows is text.
    ShellRun r = Shell(kSend + " -- --help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Texts(logger.WaitFor(1)), std::vector<std::string>{"--help"});
    EXPECT_EQ(logger.Connections(), 1);
}

TEST_F(SendTest, TextThatDoesNotFitIsSentCutAndSaidSo) {
    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    // "sender", its zero and the ids take 11 bytes: 500 characters of text fit.
    const std::string fits(500, 'f'), tooLong(501, 'x');
    ShellRun r = Shell(kSend + " " + fits);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = Shell(kSend + " short " + tooLong);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("qelm-send: 1 of 2 records were longer than a record holds"), std::string::npos)
        << r.err;
    EXPECT_EQ(Texts(logger.WaitFor(3)), (std::vector<std::string>{fits, "short", tooLong.substr(0, 500)}));
}

TEST_F(SendTest, InstalledExampleLogsWithAFewLines) {
    std::string out = dir_ + "/example";
    std::string command = std::string("sh ") + QELM_SOURCE_DIR + "/tests/client/build_example.sh " +
                          QELM_BUILD_DIR + " " + QELM_SOURCE_DIR + " " + out + " '" +
                          QELM_SANITIZE_FLAGS + "'";
    ShellRun built = Shell(command);
    ASSERT_EQ(built.status, 0) << built.err;

    TestLogger logger;
    ASSERT_TRUE(logger.Start());
    const char* programs[] = {"example-shared", "example-static", "example-cmake"};
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        ShellRun r = Shell(out + "/" + program);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    auto got = logger.WaitFor(3 * 8);
    ASSERT_EQ(got.size(), 3u * 8);
    for (size_t i = 0; i < got.size(); i += 8) {
        EXPECT_EQ(DecodeRecord(got[i + 4]).text, "User is sender\r\n");
        EXPECT_EQ(DecodeRecord(got[i + 6]).text, "hello from C, 42 items\r\n");
        EXPECT_EQ(DecodeRecord(got[i + 7]).text, "100% done");
    }
}

} // namespace
