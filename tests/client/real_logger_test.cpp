/*
 * The client against the real logger's pipe server, record handler and
 * formatter, with file output on: the records that the client and qelm-send
 * send locally and over TCP to the same logger come out as lines of its log
 * file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

    // The same logger, once by its local pipe and once over TCP.  The
    // listener may still be starting: open until both pipes are there.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ClientStreams() != (QELM_CLIENT_LOCAL | QELM_CLIENT_REMOTE) &&
           std::chrono::steady_clock::now() < deadline) {
        ClientClose();
        ClientOpenQuiet(listen.c_str());
        if (ClientStreams() != (QELM_CLIENT_LOCAL | QELM_CLIENT_REMOTE))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ClientStreams(), QELM_CLIENT_LOCAL | QELM_CLIENT_REMOTE);
    EXPECT_STREQ(loggerClient.remotePipeName,
                 ("\\\\" + listen + "\\PIPE\\QELM\\SERVER\\LOGGER").c_str());
    for (int n = 1; n <= 20; n++) ClientPrintf("This is test message #%d\n", n);
    ClientClose();

    // And qelm-send, a process of its own, to both.
    std::string send = std::string(QELM_SEND) + " -s " + listen + " 'from qelm-send'";
    EXPECT_EQ(system(send.c_str()), 0);

    std::string text = WaitForLines(log, 42);
    for (int n = 1; n <= 20; n++)
        EXPECT_EQ(Count(text, "This is test message #" + std::to_string(n) + "\r\n"), 2u) << n;
    EXPECT_EQ(Count(text, "from qelm-send\r\n"), 2u);

    ShutdownPipeServer();
    CloseLogFile();
    std::filesystem::remove_all(dir);
}

} // namespace
