// Short-lived clients that connect, send a record or three and close at
// once, without waiting for the byte that says an instance took them (a
// shell script's qelm-send, a cron job).  The logger is far from full, so
// none of their records may be lost: a connection is closed untaken only
// when every instance has a client.  QELM_CHURN_SECONDS (20) and
// QELM_CHURN_CLIENTS (5) change the run.
#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include "server_fixture.h"

namespace qelm_test {
namespace {

// A positive count from the environment, else the default.
int EnvCount(const char *name, int fallback)
{
    const char *s = getenv(name);
    int v = s ? atoi(s) : 0;
    return v > 0 ? v : fallback;
}

// "c3 k17 s1": the client, its connection, the record's place in it.
std::string Text(int c, int k, int i)
{
    return "c" + std::to_string(c) + " k" + std::to_string(k) + " s" + std::to_string(i);
}

// A raw local connection, not waiting for the byte; -1 when refused.
int ConnectNoWait(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

TEST_F(ServerTest, FireAndForgetClientsLoseNothingWhileTheLoggerIsNotFull)
{
    const int kClients = EnvCount("QELM_CHURN_CLIENTS", 5);
    Start();
    const std::string path = dir_ + "/rt/PIPE/QELMTEST/LOGGER";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(EnvCount("QELM_CHURN_SECONDS", 20));
    std::atomic<long> sent{0}, connections{0}, refused{0}, failedSends{0};
    std::vector<int> made(kClients, 0);  // connections per client; its thread's until the join
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
        clients.emplace_back([&, c] {
            for (int k = 0; std::chrono::steady_clock::now() < deadline;) {
                int fd = ConnectNoWait(path);
                if (fd < 0) {
                    refused++;
                    continue;
                }
                connections++;
                made[c] = ++k;
                int n = 1 + (k - 1) % 3;
                for (int i = 0; i < n; i++) {
                    std::string r = Record("ff", (USHORT)c, 1, Text(c, k - 1, i));
                    if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) != (ssize_t)r.size()) {
                        failedSends++;
                        break;
                    }
                    sent++;
                }
                close(fd);
            }
        });
    }
    for (auto &t : clients)
        t.join();

    long have = WaitLogLinesOrStall(sent.load());
    EXPECT_EQ(failedSends.load(), 0) << "a send to a running logger failed";
    EXPECT_EQ(refused.load(), 0) << "a connect to a running logger was refused";
    EXPECT_EQ(have, sent.load()) << "records lost";
    if (have != sent.load()) {
        // Name the first records missing: they tell where they were lost.
        std::set<std::string> seen;
        std::istringstream in(LogBytes());
        for (std::string line; std::getline(in, line);)
            seen.insert(line.substr(0, line.find('\r')));
        int shown = 0;
        for (int c = 0; c < kClients; c++)
            for (int k = 0; k < made[c] && shown < 10; k++)
                for (int i = 0; i < 1 + k % 3; i++)
                    if (!seen.count(Text(c, k, i)) && shown++ < 10)
                        ADD_FAILURE() << "missing: " << Text(c, k, i);
    }
    printf("fire-and-forget: %d clients, %ld connections, %ld records sent, %ld found, %ld refused\n",
           kClients, connections.load(), sent.load(), have, refused.load());
}

} // namespace
} // namespace qelm_test
