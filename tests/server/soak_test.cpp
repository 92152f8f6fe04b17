// The server under churn: 200 clients connect, write a few records, leave
// and come back, for QELM_SOAK_SECONDS (30 by default), with reads capped
// so that longer records arrive in parts.  Afterwards every record sent is
// in the log file exactly once and in order per connection, no slot holds
// a name or a part, the report names nobody, and the shutdown leaves the
// process with the descriptors it had before (memory: the slots here, and
// LeakSanitizer over the whole program in the address build).
#include <dirent.h>
#include <random>

#include "server_fixture.h"

namespace qelm_test {
namespace {

int OpenDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1; // the directory's own
}

int SoakSeconds()
{
    const char *s = getenv("QELM_SOAK_SECONDS");
    int v = s ? atoi(s) : 0;
    return v > 0 ? v : 30;
}

// "c017 k0042 s003 " and padding: client, its connection, the record's
// place in that connection.
std::string SoakText(int client, int conn, int seq, size_t pad)
{
    char head[32];
    snprintf(head, sizeof head, "c%03d k%04d s%03d ", client, conn, seq);
    return head + std::string(pad, (char)('a' + seq % 26));
}

TEST_F(ServerTest, ChurnOfTwoHundredClientsLosesNothingAndLeaksNothing)
{
    const int kClients = MAX_CLIENTS;
    const int seconds = SoakSeconds();
    const int fdsBefore = OpenDescriptors();
    Start();
    ServerTestSetReadLimit(97); // records of up to 230 bytes come in up to three parts

    // sent[c][k]: records that client c sent on its connection k.  Each
    // vector belongs to its client's thread until the join.
    std::vector<std::vector<int>> sent(kClients);
    std::atomic<long> refusedOpens{0}, failedSends{0};
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; c++) {
        clients.emplace_back([&, c] {
            std::minstd_rand rng((unsigned)c + 1);
            while (std::chrono::steady_clock::now() < deadline) {
                Client client(pipe_);
                if (!client.ok()) {
                    refusedOpens++; // all instances busy: try again
                    continue;
                }
                int k = (int)sent[c].size();
                int n = 1 + (int)(rng() % 6);
                int done = 0;
                for (; done < n; done++) {
                    std::string text = SoakText(c, k, done, rng() % 200);
                    if (!client.Send(Record("user" + std::to_string(c), (USHORT)c, (USHORT)k, text))) {
                        failedSends++;
                        break;
                    }
                }
                sent[c].push_back(done);
                client.Close();
                std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 20)); // pacing, not a wait
            }
        });
    }
    for (auto &t : clients)
        t.join();
    double sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long total = 0, connections = 0;
    for (auto &v : sent)
        for (int n : v)
            total += n, connections++;
    EXPECT_EQ(failedSends.load(), 0) << "a send to a running logger failed";

    // Every record, once, in order per connection.
    long found = WaitLogLinesOrStall(total);
    EXPECT_EQ(found, total);

    std::vector<std::vector<int>> next(kClients);
    for (int c = 0; c < kClients; c++)
        next[c].assign(sent[c].size(), 0);
    long bad = 0, dup = 0;
    std::istringstream in(LogBytes());
    std::string line;
    while (std::getline(in, line)) {
        int c = -1, k = -1, s = -1;
        if (sscanf(line.c_str(), "c%d k%d s%d", &c, &k, &s) != 3 || c < 0 || c >= kClients ||
            k < 0 || k >= (int)sent[c].size() || s < 0) {
            if (bad++ < 5)
                ADD_FAILURE() << "a line no client sent: " << line;
            continue;
        }
        if (s < next[c][k]) {
            dup++;
        } else if (s != next[c][k]) {
            if (bad++ < 5)
                ADD_FAILURE() << "out of order: " << line << ", expected s" << next[c][k];
        }
        next[c][k] = s + 1;
    }
    long missing = 0;
    for (int c = 0; c < kClients; c++)
        for (size_t k = 0; k < sent[c].size(); k++)
            if (sent[c][k] != next[c][k]) {
                if (missing < 5)
                    ADD_FAILURE() << "client " << c << " connection " << k << ": " << sent[c][k]
                                  << " sent, the file ends at s" << next[c][k];
                missing += sent[c][k] - next[c][k];
            }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(dup, 0) << "records found twice";
    EXPECT_EQ(missing, 0) << "records lost";

    // No slot keeps a client: one instance waits for the next one, nameless.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        int inUse = 0;
        for (const ClientSlot &s : ServerState.ConnectionTable)
            inUse += s.state == SlotState::InUse;
        return inUse == 1;
    })) << "a slot stayed in use after its client left";
    {
        std::lock_guard<std::mutex> guard(ServerState.tableLock);
        for (int k = 0; k < MAX_CLIENTS; k++) {
            const ClientSlot &s = ServerState.ConnectionTable[k];
            EXPECT_TRUE(s.pendingBuffer == nullptr && s.pendingLength == 0 && !s.pendingDiscard)
                << "slot " << k << " keeps a part";
            if (s.state == SlotState::InUse) {
                EXPECT_EQ(s.userName, nullptr) << "the waiting instance has a name";
            }
        }
    }
    OutputSettings.logToFile = 0;
    WinSendMsg(window_.list(), LM_DELETEALL, MPVOID, MPVOID);
    ConnectedUsersReport();
    EXPECT_EQ(Items(), (Lines{"** Connected Users ***", "", "No Connected Users", ""}));

    ShutdownPipeServer();
    started_ = false;
    ASSERT_TRUE(ServerTestWaitEnded(15000));
    int named = 0;
    for (int k = 0; k < MAX_CLIENTS; k++) {
        char name[16];
        named += ServerTestSlotName(k, name, sizeof name);
    }
    EXPECT_EQ(named, 0) << "names left after the shutdown";
    CloseLogFile();
    int fdsAfter = OpenDescriptors();
    EXPECT_EQ(fdsAfter, fdsBefore) << "descriptors leaked";

    printf("soak: %d clients, %.1f s, %ld connections, %ld records sent, %ld found, %ld missing, "
           "%ld duplicated, %ld opens refused (busy), descriptors %d before / %d after\n",
           kClients, sendSeconds, connections, total, found, missing, dup, refusedOpens.load(),
           fdsBefore, fdsAfter);
}

} // namespace
} // namespace qelm_test
