/*
 * The client against the real logger's pipe server, record handler and
 * formatter, with file output on: the records that the client and qelm-send
 * send locally and over TCP come out as lines of its log file, once each
 * when the logger is named both ways.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "client/client.h"
#include "output/output.h"
#include "server/server.h"
#include "tests/common/sys_util.h"

namespace {

using qelm_test::ReadFile;

size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// The log file once it holds at least n lines, or after the deadline.
std::string WaitForLines(const std::string& path, size_t n) {
    std::string text;
    qelm_test::WaitFor([&] { return Count(text = ReadFile(path), "\r\n") >= n; });
    return text;
}

TEST(RealLogger, RecordsArriveLocallyAndOverTcp) {
    std::string dir = qelm_test::UseRuntimeDir("qelm-real");
    ASSERT_FALSE(dir.empty());
    setenv("TALVUSER", "real", 1);
    int port = qelm_test::ClosedPort();
    ASSERT_GT(port, 0);
    std::string listen = "127.0.0.1:" + std::to_string(port);
    setenv("QELM_LISTEN", listen.c_str(), 1);

    std::string log = dir + "/LOG.TXT";
    OutputSettings.screenScroll = 0;
    OutputSettings.logToFile = 1;
    strcpy(OutputSettings.logFileName, log.c_str());
    StartLoggerServer();

    // The same logger by its local pipe and over TCP: one logger, sent to
    // once, by the local pipe.  The listener may still be starting: open
    // until both pipes are there.
    ASSERT_TRUE(qelm_test::WaitFor([&] {
        ClientClose();
        ClientOpenQuiet(listen.c_str());
        return ClientStreams() == (QELM_CLIENT_LOCAL | QELM_CLIENT_REMOTE);
    }));
    EXPECT_STREQ(loggerClient.remotePipeName,
                 ("\\\\" + listen + "\\PIPE\\QELM\\SERVER\\LOGGER").c_str());
    EXPECT_EQ(loggerClient.remoteHandle, 0) << "a second connection to the same logger";
    for (int n = 1; n <= 20; n++) ClientPrintf("This is test message #%d\n", n);
    ClientClose();

    // Over TCP alone: the client looks for a local logger elsewhere.
    std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    {
        qelm_test::ScopedEnv away("QELM_RUNTIME_DIR", elsewhere.c_str());
        ClientOpenQuiet(listen.c_str());
        EXPECT_EQ(ClientStreams(), QELM_CLIENT_REMOTE);
        for (int n = 1; n <= 20; n++) ClientPrintf("Over TCP #%d\n", n);
        ClientClose();
    }

    // And qelm-send, a process of its own: to both names, and to the remote alone.
    std::string send = std::string(QELM_SEND) + " -s " + listen + " 'from qelm-send'";
    EXPECT_EQ(system(send.c_str()), 0);
    send = std::string(QELM_SEND) + " -r -s " + listen + " 'remote only'";
    EXPECT_EQ(system(send.c_str()), 0);

    std::string text = WaitForLines(log, 42);
    for (int n = 1; n <= 20; n++) {
        EXPECT_EQ(Count(text, "This is test message #" + std::to_string(n) + "\r\n"), 1u) << n;
        EXPECT_EQ(Count(text, "Over TCP #" + std::to_string(n) + "\r\n"), 1u) << n;
    }
    EXPECT_EQ(Count(text, "from qelm-send\r\n"), 1u);
    EXPECT_EQ(Count(text, "remote only\r\n"), 1u);

    ShutdownPipeServer();
    CloseLogFile();
    std::filesystem::remove_all(dir);
}

} // namespace
