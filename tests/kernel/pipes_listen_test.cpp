/*
 * Connecting clients to instances: the limit of 200 connected and the
 * 201st refused until one leaves, when a connection no instance has taken
 * yet is closed, a client that sends and closes without waiting for the
 * byte, clients that open all at once, the
 * instance count, the socket file (stale, live, not a socket), and the
 * runtime directory that others could write.
 */
#include <atomic>
#include <barrier>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <vector>

#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

constexpr const char* kPipe = "\\PIPE\\QELM\\TEST\\LISTEN";
constexpr const char* kPipeFile = "/PIPE/QELM/TEST/LISTEN";

// A listener in the manner of the logger's: one instance waits at a time;
// up to max instances are made, then it waits for reuse() to hand one back.
class Listener {
public:
    Listener(unsigned max, USHORT icount) : max_(max), icount_(icount), thread_([this] { run(); }) {}
    ~Listener() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        DosSemClear(&freeSlot_);
        // Closing the waiting instance ends its DosConnectNmPipe.
        std::vector<HPIPE> all = handles();
        for (HPIPE h : all) DosClose(h);
        thread_.join();
    }
    std::vector<HPIPE> handles() {
        std::lock_guard<std::mutex> g(lock_);
        return made_;
    }
    size_t connected() { return connected_.load(); }
    // Gives a disconnected instance back for the next client.
    void reuse(HPIPE h) {
        {
            std::lock_guard<std::mutex> g(lock_);
            free_.push_back(h);
        }
        DosSemClear(&freeSlot_);
    }

private:
    void run() {
        for (;;) {
            HPIPE h = 0;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (stop_) return;
                if (!free_.empty()) {
                    h = free_.front();
                    free_.pop_front();
                } else if (made_.size() < max_) {
                    EXPECT_EQ(DosMakeNmPipe(kPipe, &h, NP_ACCESS_DUPLEX,
                                            NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | icount_, 512, 512, 0),
                              NO_ERROR);
                    made_.push_back(h);
                }
            }
            if (!h) {
                DosSemRequest(&freeSlot_, SEM_INDEFINITE_WAIT);
                continue;
            }
            if (DosConnectNmPipe(h) == NO_ERROR) ++connected_;
        }
    }
    unsigned max_;
    USHORT icount_;
    std::mutex lock_;
    bool stop_ = false;
    std::vector<HPIPE> made_;
    std::deque<HPIPE> free_;
    std::atomic<size_t> connected_{0};
    ULONG freeSlot_ = 0;
    std::thread thread_;
};

using PipeListen = RuntimeDirTest;

TEST_F(PipeListen, TwoHundredConnectedThe201stRefusedUntilOneLeaves) {
    Listener listener(200, 200);
    ASSERT_TRUE(WaitFor([&] { return !listener.handles().empty(); }));
    std::vector<PIPESTREAM*> clients;
    for (int i = 0; i < 200; ++i) {
        PIPESTREAM* s = StreamOpen(kPipe, "w");
        ASSERT_NE(s, nullptr) << "client " << i;
        clients.push_back(s);
    }
    EXPECT_EQ(StreamOpen(kPipe, "w"), nullptr) << "a 201st client got in";

    // One leaves; the reader's part: find its instance, disconnect it, and
    // hand it back to the listener.
    StreamClose(clients[17]);
    clients.erase(clients.begin() + 17);
    HPIPE gone = 0;
    ASSERT_TRUE(WaitFor([&] {
        for (HPIPE h : listener.handles()) {
            char b;
            USHORT got = 1;
            DosSetNmPHandState(h, NP_NOWAIT | NP_READMODE_MESSAGE);
            if (DosRead(h, &b, 1, &got) == NO_ERROR && got == 0) gone = h;
        }
        return gone != 0;
    }));
    DosSetNmPHandState(gone, NP_WAIT | NP_READMODE_MESSAGE);
    DosDisConnectNmPipe(gone);
    listener.reuse(gone);
    PIPESTREAM* late = StreamOpen(kPipe, "w");
    EXPECT_NE(late, nullptr) << "no room after a client left";
    if (late) clients.push_back(late);
    for (PIPESTREAM* s : clients) StreamClose(s);
}

TEST_F(PipeListen, ClientsOpeningTogetherAllGetIn) {
    constexpr int kClients = 64;
    Listener listener(kClients, NP_UNLIMITED_INSTANCES);
    ASSERT_TRUE(WaitFor([&] { return !listener.handles().empty(); }));
    std::barrier start(kClients);
    std::vector<PIPESTREAM*> got(kClients, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = StreamOpen(kPipe, "w");
        });
    for (auto& t : threads) t.join();
    int in = 0;
    for (PIPESTREAM* s : got) in += s != nullptr;
    EXPECT_EQ(in, kClients);
    EXPECT_TRUE(WaitFor([&] { return listener.connected() == kClients; }));
    for (PIPESTREAM* s : got)
        if (s) StreamClose(s);
}

TEST_F(PipeListen, NonBlockingConnectListensOnAndTellsLater) {
    HPIPE h = 0;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &h, NP_ACCESS_DUPLEX, NP_NOWAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0), NO_ERROR);
    EXPECT_EQ(DosConnectNmPipe(h), ERROR_PIPE_NOT_CONNECTED);
    int fd = RawConnect(dir, "QELM/TEST/LISTEN");
    EXPECT_GE(fd, 0) << "the listening instance took no client";
    EXPECT_EQ(DosConnectNmPipe(h), NO_ERROR);
    close(fd);
    DosClose(h);
}

TEST_F(PipeListen, OneInstanceMoreThanTheCountIsBusy) {
    HPIPE a = 0, b = 0, c = 0;
    const USHORT mode = NP_WAIT | NP_READMODE_MESSAGE | 2;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &a, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR);
    ASSERT_EQ(DosMakeNmPipe("\\pipe\\qelm\\test\\listen", &b, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR)
        << "names are case-blind";
    EXPECT_EQ(DosMakeNmPipe(kPipe, &c, NP_ACCESS_DUPLEX, mode, 512, 512, 0), ERROR_PIPE_BUSY);
    DosClose(b);
    EXPECT_EQ(DosMakeNmPipe(kPipe, &c, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR);
    DosClose(a);
    DosClose(c);
    struct stat st;
    EXPECT_NE(lstat((dir + kPipeFile).c_str(), &st), 0) << "the last close leaves the socket file";
}

// A local connection that does not wait for the byte; -1 on failure.
int ConnectNoWait(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// What a client that has not read yet sees within ms: "taken" (the byte),
// "closed" (no byte, the end), or "waiting".
std::string Fate(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return "waiting";
    unsigned char b = 0;
    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 1 && b == 1 ? "taken" : "closed";
}

TEST_F(PipeListen, AnUntakenConnectionIsClosedOnlyWhileEveryInstanceHasAClient) {
    const USHORT mode = NP_NOWAIT | NP_READMODE_MESSAGE | 2;
    const std::string path = dir + kPipeFile;
    const int kPastGrace = 1500;  // longer than the logger keeps one when full
    HPIPE a = 0, b = 0;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &a, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR);
    EXPECT_EQ(DosConnectNmPipe(a), ERROR_PIPE_NOT_CONNECTED);  // listens on
    int first = RawConnect(dir, "QELM/TEST/LISTEN");
    ASSERT_GE(first, 0);

    // One of two instances made and busy: the next one may come, so the
    // connection waits for it however long that takes.
    int second = ConnectNoWait(path);
    ASSERT_GE(second, 0);
    EXPECT_EQ(Fate(second, kPastGrace), "waiting");
    ASSERT_EQ(DosMakeNmPipe(kPipe, &b, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR);
    EXPECT_EQ(DosConnectNmPipe(b), NO_ERROR) << "the waiting connection was not kept";
    EXPECT_EQ(Fate(second, 1000), "taken");

    // Both made, both with a client still there: full, closed after the grace.
    int third = ConnectNoWait(path);
    ASSERT_GE(third, 0);
    EXPECT_EQ(Fate(third, 3000), "closed");
    close(third);

    // A client that left (nobody has read its socket yet) frees an instance
    // to come: a new connection waits for it rather than being closed.
    close(first);
    int fourth = ConnectNoWait(path);
    ASSERT_GE(fourth, 0);
    EXPECT_EQ(Fate(fourth, kPastGrace), "waiting");
    EXPECT_EQ(DosDisConnectNmPipe(a), NO_ERROR);
    EXPECT_EQ(DosConnectNmPipe(a), NO_ERROR);
    EXPECT_EQ(Fate(fourth, 1000), "taken");
    close(second);
    close(fourth);
    DosClose(a);
    DosClose(b);
}

TEST_F(PipeListen, AClientThatSendsAndClosesWithoutReadingTheByteLosesNothing) {
    // The taken byte left unread makes the kernel report the close as a
    // reset, ahead of the messages still queued.
    HPIPE h = 0;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &h, NP_ACCESS_DUPLEX, NP_NOWAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0),
              NO_ERROR);
    int fd = ConnectNoWait(dir + kPipeFile);
    ASSERT_GE(fd, 0);
    // Takes it once the acceptor has it: the byte is sent then.
    EXPECT_TRUE(WaitFor([&] { return DosConnectNmPipe(h) == NO_ERROR; }));
    SendMsg(fd, "one");
    SendMsg(fd, "two");
    close(fd);
    std::string got[3];
    for (std::string& m : got) {
        char b[16];
        USHORT n = 0;
        EXPECT_EQ(DosRead(h, b, sizeof b, &n), NO_ERROR);
        m.assign(b, n);
    }
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "two");
    EXPECT_EQ(got[2], "") << "the end, after the data";
    DosClose(h);
}

TEST_F(PipeListen, ANameRetiredWhileMadeAgainServesTheNewInstance) {
    // The last instance of a name closes on one thread while another makes
    // a new one: the new one is made, and clients reach it.
    const USHORT mode = NP_NOWAIT | NP_READMODE_MESSAGE | 2;
    const std::string path = dir + kPipeFile;
    int busy = 0, unreachable = 0;
    for (int run = 0; run < 2000 && busy + unreachable < 5; ++run) {
        HPIPE a = 0, b = 0;
        ASSERT_EQ(DosMakeNmPipe(kPipe, &a, NP_ACCESS_DUPLEX, mode, 512, 512, 0), NO_ERROR);
        std::thread closer([&] { DosClose(a); });
        USHORT rc = DosMakeNmPipe(kPipe, &b, NP_ACCESS_DUPLEX, mode, 512, 512, 0);
        closer.join();
        if (rc != NO_ERROR) {
            ADD_FAILURE() << "run " << run << ": made again with " << rc;
            ++busy;
            continue;
        }
        EXPECT_EQ(DosConnectNmPipe(b), ERROR_PIPE_NOT_CONNECTED);  // listens on
        int fd = RawConnect(dir, "QELM/TEST/LISTEN", 1000);
        if (fd < 0) {
            struct stat st;
            ADD_FAILURE() << "run " << run << ": no client reaches the new instance; socket file "
                          << (lstat(path.c_str(), &st) == 0 ? "there" : "gone");
            ++unreachable;
        } else {
            close(fd);
        }
        DosClose(b);
    }
}

TEST_F(PipeListen, SocketFileLeftBehindIsReplacedOnlyWhenDead) {
    std::string path = dir + kPipeFile;
    auto bindAt = [&](bool listening) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (listening) listen(fd, 4);
        return fd;
    };
    struct Case {
        const char* what;
        std::function<int()> leave;  // returns a descriptor to close afterwards, or -1
        USHORT rc;
    } cases[] = {
        {"socket of a dead server", [&] { close(bindAt(false)); return -1; }, NO_ERROR},
        {"socket with a live server", [&] { return bindAt(true); }, ERROR_PIPE_BUSY},
        {"a plain file", [&] { close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)); return -1; },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        std::string mk = "mkdir -p '" + dir + "/PIPE/QELM/TEST' && rm -f '" + path + "'";
        ASSERT_EQ(system(mk.c_str()), 0);
        int keep = c.leave();
        HPIPE h = 0;
        EXPECT_EQ(DosMakeNmPipe(kPipe, &h, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0), c.rc)
            << c.what;
        if (c.rc == NO_ERROR) {
            // It serves: a client is taken.
            std::thread t([&] { EXPECT_EQ(DosConnectNmPipe(h), NO_ERROR); });
            int fd = RawConnect(dir, "QELM/TEST/LISTEN");
            EXPECT_GE(fd, 0) << c.what;
            t.join();
            close(fd);
            DosClose(h);
        }
        if (keep >= 0) close(keep);
    }
}

TEST_F(PipeListen, RuntimeDirectoryOthersMayWriteIsRefused) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    HPIPE h = 0;
    HSYSSEM s = nullptr;
    EXPECT_NE(DosMakeNmPipe(kPipe, &h, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0), NO_ERROR);
    EXPECT_NE(DosCreateSem(CSEM_PUBLIC, &s, "\\SEM\\QELM\\TEST\\LISTEN"), NO_ERROR);
    EXPECT_EQ(StreamOpen(kPipe, "w"), nullptr);
    struct stat st;
    EXPECT_NE(lstat((dir + "/PIPE").c_str(), &st), 0) << "nothing made inside it";
    chmod(dir.c_str(), 0700);
}

} // namespace
