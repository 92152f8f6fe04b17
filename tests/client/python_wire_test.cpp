/*
 * The Python client's bytes on the wire against the C client's: the twin
 * programs (client_twin_helper.cpp and client_twin.py) send the same records
 * to a logger made of the platform's real pipes, on its local pipe and over
 * loopback TCP.  Each message must be byte for byte what the C client sent,
 * but for the process id and the socket numbers in the describing records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "platform/kernel/tcp_listener.h"
#include "tests/client/test_logger.h"
#include "tests/common/sys_util.h"

using qelm::test::DecodeRecord;
using qelm::test::TestLogger;
using qelm::test::WireRecord;

namespace {

// The twin's messages with its process id and socket numbers made neutral,
// sorted: the two connections interleave as they like.
std::vector<std::string> Neutral(const std::vector<std::string>& wire, uint16_t* pid) {
    std::vector<std::string> out;
    *pid = 0;
    for (const std::string& m : wire) {
        WireRecord r = DecodeRecord(m);
        EXPECT_TRUE(r.wellFormed) << m;
        EXPECT_EQ(r.threadId, 1);  // both twins send from their main thread
        if (*pid == 0) *pid = r.processId;
        EXPECT_EQ(r.processId, *pid);
        size_t ids = m.find('\0') + 1;
        std::string text = m.substr(0, ids) + "PPTT" + m.substr(ids + 4);
        text = std::regex_replace(text, std::regex("pipe handle is [1-9a-f][0-9a-f]*"), "pipe handle is H");
        text = std::regex_replace(text, std::regex("Process id is [0-9]+,"), "Process id is PID,");
        out.push_back(text);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PythonWire, SameBytesAsTheCClientLocallyAndOverTcp) {
    std::string dir = qelm_test::UseRuntimeDir("qelm-pywire");
    ASSERT_FALSE(dir.empty());
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    // A line feed in the name goes as CR LF too; the ids never.
    setenv("TALVUSER", "twin\nname", 1);
    std::string module = std::string(QELM_SOURCE_DIR) + "/client/python";
    setenv("PYTHONPATH", module.c_str(), 1);
    TestLogger logger(/*hangUp=*/false, /*instances=*/4);
    ASSERT_TRUE(logger.Start());
    std::string server = "127.0.0.1:" + std::to_string(qelm::kernel::TcpListenerPort());

    // Six describing records and four more, then one through the logging
    // handler: once over TCP alone (the twin's own runtime directory has no
    // logger), once with this machine's logger named both ways, which both
    // clients send to once, by the local pipe.
    constexpr size_t kPerRun = 11, kPerTwin = 2 * kPerRun;
    std::string noLocal = dir + "/elsewhere";
    ASSERT_EQ(mkdir(noLocal.c_str(), 0700), 0);
    const std::string twins[] = {
        std::string(QELM_HELPER_DIR) + "/client_twin_helper " + server,
        "python3 " + std::string(QELM_SOURCE_DIR) + "/tests/client/client_twin.py " + server,
    };
    std::vector<std::string> runs[2][2];  // [twin][run]
    std::vector<std::string> halves[2];
    size_t seen = 0;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(twins[i]);
        int r = 0;
        for (const std::string& run : {"QELM_RUNTIME_DIR=" + noLocal + " " + twins[i], twins[i]}) {
            ASSERT_EQ(system(("env " + run).c_str()), 0);
            auto got = logger.WaitFor(seen + kPerRun);
            ASSERT_EQ(got.size(), seen + kPerRun);
            runs[i][r++].assign(got.begin() + seen, got.end());
            seen += kPerRun;
        }
        auto got = logger.WaitFor(seen);
        halves[i].assign(got.begin() + kPerTwin * i, got.end());
    }
    for (int r = 0; r < 2; r++) {
        SCOPED_TRACE(r == 0 ? "over TCP alone" : "one logger named both ways");
        uint16_t cPid = 0, pyPid = 0;
        std::vector<std::string> c = Neutral(runs[0][r], &cPid), py = Neutral(runs[1][r], &pyPid);
        EXPECT_NE(cPid, pyPid);
        EXPECT_EQ(py, c);
    }
    // The cut text: the record fills 512 bytes before the name's line feed
    // is doubled (9 + 1 name bytes, 4 ids, the text's zero byte).
    size_t cut = 0;
    for (const std::string& m : halves[1])
        if (DecodeRecord(m).text == std::string(512 - 10 - 4 - 1, 'x')) cut++;
    EXPECT_EQ(cut, 2u);

    logger.Stop();
    unsetenv("QELM_LISTEN");
    std::filesystem::remove_all(dir);
}

// A Python child forked while a thread of the parent logs: as in C, its
// client starts closed and its record goes out on a connection of its own
// with the child's process id.
const char* kForkingScript = R"(
import os, sys, threading, qelm
log = qelm.Logger(describe=False)
log.puts("parent")
stop = []
def busy():
    while not stop:
        log.puts("parent")
t = threading.Thread(target=busy)
t.start()
pids = []
for i in range(10):
    pid = os.fork()
    if pid == 0:
        log.puts("child %d" % i)
        os._exit(0 if log.streams() == qelm.LOCAL else 1)
    if os.waitpid(pid, 0)[1] != 0:
        sys.exit(1)
    pids.append(pid)
stop.append(1)
t.join()
print(" ".join(map(str, pids)))
)";

TEST(PythonWire, ForkedChildOpensItsOwnConnection) {
    std::string dir = qelm_test::UseRuntimeDir("qelm-pyfork");
    ASSERT_FALSE(dir.empty());
    std::string module = std::string(QELM_SOURCE_DIR) + "/client/python";
    setenv("PYTHONPATH", module.c_str(), 1);
    std::string script = dir + "/fork.py";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kForkingScript, f);
    fclose(f);
    TestLogger logger(/*hangUp=*/false, /*instances=*/4);
    ASSERT_TRUE(logger.Start());

    // A child that hangs ends the script at the timeout.
    FILE* p = popen(("timeout 60 python3 " + script).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = "";
    bool read = fgets(line, sizeof line, p) != nullptr;
    EXPECT_EQ(pclose(p), 0);
    ASSERT_TRUE(read);
    std::vector<uint16_t> pids;
    std::istringstream in(line);
    for (long pid; in >> pid;) pids.push_back(static_cast<uint16_t>(pid & 0xFFFF));
    ASSERT_EQ(pids.size(), 10u);

    EXPECT_EQ(logger.Connections(11), 11);
    // Every child's record, once each has been read: their connections are
    // read in any order.
    int children = 0;
    EXPECT_TRUE(logger.Each([&](const std::string& m) {
        return DecodeRecord(m).text.rfind("child ", 0) == 0 && ++children == 10;
    }));
    std::vector<std::string> got = logger.WaitFor(0, std::chrono::seconds(0));
    for (size_t i = 0; i < pids.size(); i++) {
        SCOPED_TRACE(i);
        size_t seen = 0;
        for (const std::string& m : got) {
            WireRecord r = DecodeRecord(m);
            if (r.text == "child " + std::to_string(i)) {
                EXPECT_EQ(r.processId, pids[i]);
                seen++;
            }
        }
        EXPECT_EQ(seen, 1u);
    }
    logger.Stop();
    std::filesystem::remove_all(dir);
}

} // namespace
