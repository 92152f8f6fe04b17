/*
 * Reaching a remote logger, for the C client (through qelm-send) and the
 * Python client alike: over TLS with the CA, client certificate and name
 * check of the QELM_TLS_* settings, and, when a logger cannot be reached,
 * the same cause in the same words from both (refused, full, name not
 * found, TLS where plain text was named and the reverse, a failed check).
 * The remote logger is remote_logger_helper in a process of its own, with
 * a real listener; certificates are made with openssl.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "client/qelmclient.h"
#include "platform/doscalls.h"
#include "tests/client/remote_logger.h"
#include "tests/client/shell_run.h"
#include "tests/client/test_logger.h"
#include "tests/common/sys_util.h"

using qelm::test::DecodeRecord;
using qelm::test::RemoteLogger;
using qelm::test::ShellRun;
using qelm::test::TestLogger;

namespace {

// What the Python client says of its remote: why()'s cause and line, then
// the handler's line on stderr.
const char* kPythonWhy = R"(
import logging, sys, qelm
log = qelm.Logger(sys.argv[1], describe=False)
cause, why = log.why(qelm.REMOTE)
print("%d %s" % (cause, why))
logging.getLogger().addHandler(qelm.Handler(sys.argv[1]))
logging.warning("unreached")
)";

// Sends through the Python client: a Logger, then the logging handler.
const char* kPythonSends = R"(
import logging, sys, qelm
log = qelm.Logger(sys.argv[1], describe=False)
log.puts("python " + sys.argv[2])
sys.stderr.write("%d %s" % log.why(qelm.REMOTE))
log.close()
handler = qelm.Handler(sys.argv[1])
handler.setFormatter(logging.Formatter("%(message)s"))
logging.getLogger().addHandler(handler)
logging.warning("handler %s", sys.argv[2])
)";

class ReachTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = qelm_test::MakeTempDir("qelm-reach-certs");
        std::string make = "sh " + std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + certs_;
        ASSERT_EQ(system(make.c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(certs_); }

    void SetUp() override {
        // The client's runtime directory has no logger: only the remote one
        // can take the records.
        dir_ = qelm_test::UseRuntimeDir("qelm-reach");
        ASSERT_FALSE(dir_.empty());
        remoteDir_ = dir_ + "/remote";
        setenv("TALVUSER", "reach", 1);
        setenv("PYTHONPATH", (std::string(QELM_SOURCE_DIR) + "/client/python").c_str(), 1);
        WriteScript("why.py", kPythonWhy);
        WriteScript("sends.py", kPythonSends);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string Cert(const char* name) { return certs_ + "/" + name; }

    // The TLS listener's settings: the logger's certificate for "localhost"
    // (receiver's for "localhost" and 127.0.0.1), a client CA when asked.
    static RemoteLogger::Env TlsListener(bool clientCa, const char* cert = "logger") {
        RemoteLogger::Env env = {{"QELM_TLS_CERT", Cert((std::string(cert) + ".pem").c_str())},
                                 {"QELM_TLS_KEY", Cert((std::string(cert) + ".key").c_str())}};
        if (clientCa) env.push_back({"QELM_TLS_CLIENT_CA", Cert("ca.pem")});
        return env;
    }

    // The client's TLS settings, as an env(1) prefix.
    static std::string ClientTls(bool withCert) {
        std::string s = "QELM_TLS_CA=" + Cert("ca.pem") + " ";
        if (withCert)
            s += "QELM_TLS_CLIENT_CERT=" + Cert("client.pem") + " QELM_TLS_CLIENT_KEY=" + Cert("client.key") + " ";
        return s;
    }

    void WriteScript(const char* name, const char* text) {
        std::ofstream(dir_ + "/" + name) << text;
    }

    // command may start with the environment it adds (VAR=value ...).
    ShellRun Shell(const std::string& command) { return qelm::test::Shell("env " + command, dir_, true); }

    std::string Python(const char* script) { return "python3 " + dir_ + "/" + script; }

    static std::string certs_;
    std::string dir_, remoteDir_;
};

std::string ReachTest::certs_;

const std::string kSend = QELM_SEND;

TEST_F(ReachTest, EachCauseIsSaidInTheSameWordsByBothClients) {
    struct Case {
        const char* what;
        RemoteLogger::Env listener;  // no listener at all when it holds "none"
        const char* server;          // PORT stands for the listener's port
        std::string clientEnv;
        int cause;                   // QELM_WHY_*
        const char* why;             // the words, or a part of TLS's
        bool holdTheOnlyInstance;    // the logger's one instance taken first
    } cases[] = {
        {"an address not on the allow-list", {{"QELM_ALLOW", "10.0.0.0/8"}}, "127.0.0.1:PORT", "",
         QELM_WHY_REFUSED, "it refused this machine (not on its allow-list)", false},
        {"TLS, not on the allow-list", [] { auto e = TlsListener(false); e.push_back({"QELM_ALLOW", "10.0.0.0/8"}); return e; }(),
         "tls:localhost:PORT", ClientTls(false), QELM_WHY_REFUSED, "it refused this machine (not on its allow-list)",
         false},
        {"plain text to a TLS listener", TlsListener(false), "127.0.0.1:PORT", "", QELM_WHY_PEER_TLS,
         "it speaks TLS: name it tls:127.0.0.1:PORT", false},
        {"TLS to a plain listener", {}, "tls:127.0.0.1:PORT", ClientTls(false), QELM_WHY_PEER_PLAIN,
         "it does not speak TLS", false},
        {"QELM_TLS=1 to a plain listener", {}, "127.0.0.1:PORT", "QELM_TLS=1 " + ClientTls(false),
         QELM_WHY_PEER_PLAIN, "it does not speak TLS", false},
        {"a logger whose only instance is taken", {}, "127.0.0.1:PORT", "", QELM_WHY_FULL,
         "it is full (all 200 clients are taken)", true},
        {"a name that is not found", {{"none", ""}}, "no such host", "", QELM_WHY_NAME_UNKNOWN,
         "the name is not found", false},
        {"nothing listening", {{"none", ""}}, "127.0.0.1:PORT", "", QELM_WHY_NO_LOGGER, "nothing listens there",
         false},
        {"the logger's name does not match", TlsListener(false), "tls:127.0.0.1:PORT", ClientTls(false),
         QELM_WHY_TLS, "IP address mismatch", false},
        {"no client certificate", TlsListener(true), "tls:localhost:PORT", ClientTls(false), QELM_WHY_TLS,
         "certificate required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteLogger remote;
        std::string port;
        bool none = !c.listener.empty() && c.listener[0].first == "none";
        if (none) {
            port = std::to_string(qelm_test::ClosedPort());
        } else {
            ASSERT_NE(remote.Start(remoteDir_, c.listener), "");
            port = remote.Port();
        }
        std::string server = c.server, why = c.why;
        for (std::string* s : {&server, &why})
            if (size_t at = s->find("PORT"); at != std::string::npos) s->replace(at, 4, port);
        PIPESTREAM* holder = nullptr;
        if (c.holdTheOnlyInstance) {
            holder = StreamOpen(("\\\\127.0.0.1:" + port + "\\PIPE\\QELM\\SERVER\\LOGGER").c_str(), "w");
            ASSERT_NE(holder, nullptr);
        }

        // The words follow the server's name; TLS's own are a part of them.
        auto says = [&](const std::string& text, const std::string& prefix) {
            size_t at = text.find(prefix + server + ": ");
            return at != std::string::npos && text.find(why, at) != std::string::npos;
        };
        ShellRun sent = Shell(c.clientEnv + kSend + " -s '" + server + "' text");
        EXPECT_EQ(sent.status, 1);
        EXPECT_TRUE(says(sent.err, "qelm-send: cannot reach the logger on ")) << sent.err;
        EXPECT_NE(sent.err.find("qelm-send: no logger took the records: none runs on this machine"),
                  std::string::npos) << sent.err;

        ShellRun py = Shell(c.clientEnv + Python("why.py") + " '" + server + "'");
        EXPECT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out.substr(0, py.out.find(' ')), std::to_string(c.cause)) << py.out;
        EXPECT_NE(py.out.find(why), std::string::npos) << py.out;
        EXPECT_TRUE(says(py.err, "qelm: cannot reach the logger on ")) << py.err;
        if (holder) StreamClose(holder);
    }
}

TEST_F(ReachTest, PythonSpeaksTlsWithTheClientsFiles) {
    struct Case {
        const char* what;
        const char* certOfLogger;  // the listener's certificate
        const char* server;
        const char* tlsOn;  // QELM_TLS=1, or ""
    } cases[] = {
        {"tls: and a name", "logger", "tls:localhost:PORT", ""},
        {"TLS: in capitals", "logger", "TLS:localhost:PORT", ""},
        {"QELM_TLS=1", "logger", "localhost:PORT", "QELM_TLS=1 "},
        {"an address checked against the IP entry", "receiver", "tls:127.0.0.1:PORT", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoteLogger remote;
        ASSERT_NE(remote.Start(remoteDir_, TlsListener(true, c.certOfLogger)), "");
        std::string server = c.server;
        server.replace(server.find("PORT"), 4, remote.Port());
        ShellRun py = Shell(std::string(c.tlsOn) + ClientTls(true) + Python("sends.py") + " '" + server + "' 1");
        EXPECT_EQ(py.status, 0);
        EXPECT_EQ(py.err, "0 ");  // why(): opened
        EXPECT_EQ(remote.WaitFor(2), (std::vector<std::string>{"python 1", "handler 1"}));
        // The C client, beside it, with the same settings.
        ShellRun sent = Shell(std::string(c.tlsOn) + ClientTls(true) + kSend + " -r -s '" + server + "' 'c 1'");
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(remote.WaitFor(3).back(), "c 1");
    }
}

// A remote logger that went away and came back on the same port takes the
// next record on a fresh connection: none is lost to the old one.
TEST_F(ReachTest, RemoteLoggerRestartedTakesTheNextRecord) {
    const char* script = R"(
import sys, qelm
log = qelm.Logger(sys.argv[1], describe=False)
log.puts("before")
sys.stdout.write("sent\n"); sys.stdout.flush()
sys.stdin.readline()
log.puts("after")
sys.exit(log.streams())
)";
    WriteScript("restart.py", script);
    for (const bool python : {false, true}) {
        SCOPED_TRACE(python ? "Python" : "C");
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(tls ? "TLS" : "plain");
            RemoteLogger remote;
            RemoteLogger::Env env = tls ? TlsListener(false) : RemoteLogger::Env{};
            ASSERT_NE(remote.Start(remoteDir_, env), "");
            std::string port = remote.Port();
            std::string server = (tls ? "tls:localhost:" : "127.0.0.1:") + port;
            std::string clientEnv = tls ? ClientTls(false) : "";
            // qelm-send reads its records from a pipe the test feeds.
            std::string command = python ? Python("restart.py") + " '" + server + "'"
                                         : kSend + " -r -s '" + server + "'";
            std::string fifo = dir_ + "/feed";
            mkfifo(fifo.c_str(), 0600);
            FILE* p = popen(("env " + clientEnv + command + " <" + fifo + " 2>&1").c_str(), "r");
            ASSERT_NE(p, nullptr);
            FILE* feed = fopen(fifo.c_str(), "we");  // not inherited by a logger started later
            ASSERT_NE(feed, nullptr);
            if (!python) {
                fputs("before\n", feed);
                fflush(feed);
            }
            EXPECT_EQ(remote.WaitFor(1), std::vector<std::string>{"before"});
            remote.Stop();
            ASSERT_NE(remote.Start(remoteDir_, env, std::stoi(port)), "") << "port " << port << " not free again";
            fputs(python ? "go\n" : "after\n", feed);
            fclose(feed);
            EXPECT_EQ(remote.WaitFor(1), std::vector<std::string>{"after"});
            char buf[512];
            std::string out;
            while (fgets(buf, sizeof buf, p)) out += buf;
            int status = pclose(p);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), python ? 2 : 0) << out;  // Python: streams() is REMOTE
            unlink(fifo.c_str());
        }
    }
}

// The local logger restarted under a Python program: the first record after
// the restart reaches the new logger on a fresh connection.
TEST_F(ReachTest, PythonHandlerKeepsTheFirstRecordAfterARestart) {
    const char* script = R"(
import logging, sys, qelm
logging.getLogger().addHandler(qelm.Handler())
logging.warning("before")
sys.stdout.write("sent\n"); sys.stdout.flush()
sys.stdin.readline()
logging.warning("after")
)";
    WriteScript("handler.py", script);
    auto logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());
    std::string fifo = dir_ + "/feed";
    mkfifo(fifo.c_str(), 0600);
    FILE* p = popen((Python("handler.py") + " <" + fifo).c_str(), "r");
    ASSERT_NE(p, nullptr);
    FILE* feed = fopen(fifo.c_str(), "we");  // not inherited by a logger started later
    ASSERT_NE(feed, nullptr);
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(logger->WaitFor(1).size(), 1u);
    logger->Stop();
    logger = std::make_unique<TestLogger>();
    ASSERT_TRUE(logger->Start());
    fputs("go\n", feed);
    fclose(feed);
    EXPECT_EQ(pclose(p), 0);
    auto got = logger->WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DecodeRecord(got[0]).text, "WARNING: after");
    unlink(fifo.c_str());
}

} // namespace
