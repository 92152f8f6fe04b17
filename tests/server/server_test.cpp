// The pipe server end to end: clients on real pipe streams, the reader and
// listener threads, the real list control on a window thread, a real log file.
#include <algorithm>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "server_fixture.h"

// Drives the pipe server running inside the test process: clients send records, the reader and
// listener threads take them in, and the tests compare the log file, the message area and the slot
// table with what was sent. Because the server works on its own threads, the tests wait for a line
// count, a slot state or a kept record before they compare. Connections made one after another
// take slots in that order, which lets a test speak of slot 0 or slot 57. Two tests run the server
// in a child process instead, because there the server ends its process; the child gets this
// process's environment through environ.
extern char **environ;

namespace qelm_test {
namespace {

// Ten blanks begin each continuation line of a record, whether the text was broken by a line end
// or by its length.
const std::string kIndent(10, ' ');

// With idLogging on, every record gets its own id line, even when the sender is unchanged. The 300
// characters break into 255 and an indented 45, and the line end that closes "hello\n" adds no
// empty line, so three records give eight lines.
TEST_F(ServerTest, RecordsOfOneClientReachListAndFile)
{
    OutputSettings.idLogging = 1;
    Start();
    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(Record("alice", 0x1A, 3, "hello\n")));
    ASSERT_TRUE(c.Send(Record("alice", 0x1A, 3, std::string(300, 'x'))));
    ASSERT_TRUE(c.Send(Record("alice", 0x1A, 3, "a\nb")));
    const std::string id = "*** User alice Process   1a Thread    3";
    const Lines expected = {id, "hello", id, std::string(255, 'x'), kIndent + std::string(45, 'x'),
                            id, "a", kIndent + "b"};
    ASSERT_TRUE(WaitLines(expected.size()));
    EXPECT_EQ(LogBytes(), AsFile(expected));
    EXPECT_EQ(Items(), expected);
}

TEST_F(ServerTest, RecordsOfManyClientsArriveWholeAndInOrder)
{
    const int kClients = 20, kRecords = 10;
    Start();
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int i = 0; i < kClients; i++) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the other locals may be captured by reference because all threads are joined
        // before they go. Failures are counted here and asserted after the join, since an ASSERT
        // inside the lambda would leave only the lambda.
        senders.emplace_back([&, i] {
            Client c(pipe_);
            if (!c.ok()) {
                failures++;
                return;
            }
            for (int j = 0; j < kRecords; j++)
                if (!c.Send(Record("c" + std::to_string(i), 1, 1, "c" + std::to_string(i) + "-" + std::to_string(j))))
                    failures++;
        });
    }
    for (auto &t : senders)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(WaitLines(kClients * kRecords));

    std::istringstream in(LogBytes());
    std::string line;
    std::vector<int> next(kClients, 0);
    Lines fileLines;
    // getline splits at the line feed and leaves the carriage return, which is checked and removed
    // so that the lines compare equal to the list's items.
    while (std::getline(in, line)) {
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        fileLines.push_back(line);
        // For "c12-7" the dash is at index 3, so the client is the two characters from index 1,
        // 12, and the sequence number is 7.
        int client = std::stoi(line.substr(1, line.find('-') - 1));
        int seq = std::stoi(line.substr(line.find('-') + 1));
        // Only the order within one client is fixed; lines of different clients may interleave
        // freely.
        EXPECT_EQ(seq, next[client]) << line;
        next[client] = seq + 1;
    }
    EXPECT_EQ(fileLines.size(), (size_t)(kClients * kRecords));
    EXPECT_EQ(Items(), fileLines) << "the message area shows what the file holds";
}

// A message longer than one read comes in parts and reaches the handler
// once, whole; two connections' parts interleave without mixing.
TEST_F(ServerTest, LongMessagesAreJoinedPerConnection)
{
    // The kept records are global to the process, so whatever an earlier test left must be dropped
    // before counting.
    TakeReceived();
    Start(KeepingHandler);
    // At 64 bytes a read, a record with 1500 bytes of text needs at least 24 reads, so both
    // connections have half-joined messages at the same time.
    ServerTestSetReadLimit(64);
    Client a(pipe_), b(pipe_);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string ma = Record("a", 1, 1, std::string(1500, 'A'));
    std::string mb = Record("b", 2, 2, std::string(1500, 'B'));
    std::thread ta([&] {
        for (int i = 0; i < 5; i++)
            a.Send(ma);
    });
    std::thread tb([&] {
        for (int i = 0; i < 5; i++)
            b.Send(mb);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(WaitFor([] { return ReceivedCount() >= 10; }));
    std::vector<Received> got = TakeReceived();
    // The wait ends at ten or more; the exact count then catches a message handed over in pieces.
    ASSERT_EQ(got.size(), 10u);
    for (const Received &r : got) {
        ASSERT_TRUE(r.slot == 0 || r.slot == 1);
        EXPECT_EQ(r.bytes, r.slot == 0 ? ma : mb) << "slot " << r.slot << " got " << r.bytes.size() << " bytes";
    }
}

TEST_F(ServerTest, ReadLoopHandsEachMessageOfOneWakeUp)
{
    TakeReceived();
    Start(KeepingHandler);
    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    // The sizes run from an empty name and text to 700 bytes, and one connection must deliver them
    // in the order sent.
    std::vector<std::string> sent = {Record("", 0, 0, ""), Record("n", 5, 6, std::string(10, 'q')),
                                     Record("n", 5, 6, std::string(700, 'r'))};
    for (const std::string &m : sent)
        ASSERT_TRUE(c.Send(m));
    ASSERT_TRUE(WaitFor([] { return ReceivedCount() >= 3; }));
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].bytes, sent[i]);
}

TEST_F(ServerTest, FirstRecordNamesTheSlot)
{
    Start();
    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(Record("first", 1, 1, "one")));
    ASSERT_TRUE(c.Send(Record("second", 1, 1, "two")));
    // Both records must be through before the name is read; otherwise "first" would prove nothing
    // about the second record.
    ASSERT_TRUE(WaitLines(2));
    char name[64];
    ASSERT_TRUE(ServerTestSlotName(0, name, sizeof name));
    EXPECT_STREQ(name, "first");
}

TEST_F(ServerTest, ReportListsNamedConnectionsInSlotOrder)
{
    Start();
    OutputSettings.logToFile = 0;
    auto report = [&] {
        // The list is emptied first, so the items returned are the report's alone.
        WinSendMsg(window_.list(), LM_DELETEALL, MPVOID, MPVOID);
        ConnectedUsersReport();
        return Items();
    };
    EXPECT_EQ(report(), (Lines{"** Connected Users ***", "", "No Connected Users", ""}));

    Client a(pipe_), silent(pipe_), b(pipe_);
    ASSERT_TRUE(a.ok() && silent.ok() && b.ok());
    // Removes the lines of the first report, so that two items can only mean the records "x" and
    // "y".
    WinSendMsg(window_.list(), LM_DELETEALL, MPVOID, MPVOID);
    ASSERT_TRUE(a.Send(Record("al\nice", 1, 1, "x")));
    ASSERT_TRUE(b.Send(Record("", 1, 1, "y")));
    // Two connections' records may come in either order.
    ASSERT_TRUE(WaitFor([&] { return Items().size() == 2; }));
    // The first empty string after the heading belongs to the heading, the next is b's empty name,
    // and the last closes the report. The line end in "al\nice" shows as two blanks.
    EXPECT_EQ(report(), (Lines{"** Connected Users ***", "", "al  ice", "", ""}))
        << "the silent connection and the waiting instance are not listed; the empty name is; "
           "a name's line ends do not split its line";

    OutputSettings.screenScroll = 0;
    EXPECT_TRUE(report().empty()) << "with both sinks off the report shows nothing";
}

// The one walk the report, the status line's count and the filter dialog
// share: a slot that left keeps its name until it is reused, and must not
// count; nor may the silent connection or the waiting instance.
TEST_F(ServerTest, ConnectedUsersAreTheOpenNamedConnectionsInSlotOrder)
{
    Start();
    Client a(pipe_), silent(pipe_), b(pipe_), left(pipe_);
    ASSERT_TRUE(a.ok() && silent.ok() && b.ok() && left.ok());
    ASSERT_TRUE(a.Send(Record("A", 1, 1, "a")));
    ASSERT_TRUE(b.Send(Record("B", 1, 1, "b")));
    ASSERT_TRUE(left.Send(Record("L", 1, 1, "l")));
    // Slot 1 is left out of the wait because its client never sends and so never gets a name.
    ASSERT_TRUE(WaitFor([&] {
        char n[16];
        return ServerTestSlotName(0, n, sizeof n) && ServerTestSlotName(2, n, sizeof n) &&
               ServerTestSlotName(3, n, sizeof n);
    }));
    left.Close();
    ASSERT_TRUE(ServerTestWaitSlot(3, SlotState::Closed, 15000));
    char name[16];
    ASSERT_TRUE(ServerTestSlotName(3, name, sizeof name)) << "the closed slot still holds its name";

    // Without a visitor the walk only counts.
    EXPECT_EQ(WalkConnectedUsers(NULL, NULL), 2);
    struct Seen {
        Lines names;
        size_t stopAfter;
    };
    // The lambda captures nothing so that it can be passed as a plain function pointer; its state
    // travels through context. With stopAfter 10 it never stops the two-user walk, with 1 it
    // returns FALSE at "A", and that visit still counts.
    auto collect = [](PCSZ userName, PVOID context) -> BOOL {
        Seen *seen = (Seen *)context;
        seen->names.emplace_back(userName);
        return seen->names.size() < seen->stopAfter;
    };
    Seen all = {{}, 10};
    EXPECT_EQ(WalkConnectedUsers(collect, &all), 2);
    EXPECT_EQ(all.names, (Lines{"A", "B"}));
    Seen first = {{}, 1};
    EXPECT_EQ(WalkConnectedUsers(collect, &first), 1) << "FALSE from the visitor ends the walk";
    EXPECT_EQ(first.names, (Lines{"A"}));
}

// A and B connect; A leaves; C gets slot 2, and only then is slot 0 reused.
TEST_F(ServerTest, ClosedSlotsAreReusedAfterTheWaitingOne)
{
    Start();
    OutputSettings.logToFile = 0;
    Client a(pipe_), b(pipe_);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.Send(Record("A", 1, 1, "a")));
    ASSERT_TRUE(b.Send(Record("B", 1, 1, "b")));
    // The listener must already be waiting on slot 2 before A leaves; otherwise slot 0 could be
    // free in time for C to land there.
    ASSERT_TRUE(ServerTestWaitSlot(2, SlotState::InUse, 15000));
    a.Close();
    ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::Closed, 15000));

    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(Record("C", 1, 1, "c")));
    // C's connection sends the listener looking for its next slot, and that is when slot 0 is
    // taken again.
    ASSERT_TRUE(ServerTestWaitSlot(0, SlotState::InUse, 15000));
    char name[16];
    EXPECT_FALSE(ServerTestSlotName(0, name, sizeof name)) << "the old name is released on reuse";
    Client d(pipe_);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.Send(Record("D", 1, 1, "d")));
    // B's record may be read after C's and D's: order holds per connection
    // only.  A slot's name is noted before its record's line is shown, so
    // the wait is for the lines themselves: a line still on its way would
    // land behind the clear below.
    ASSERT_TRUE(WaitFor([&] {
        char n[16];
        Lines shown = Items();
        std::sort(shown.begin(), shown.end());
        return shown == Lines{"a", "b", "c", "d"} && ServerTestSlotName(0, n, sizeof n) &&
               ServerTestSlotName(1, n, sizeof n) && ServerTestSlotName(2, n, sizeof n);
    }));
    WinSendMsg(window_.list(), LM_DELETEALL, MPVOID, MPVOID);
    ConnectedUsersReport();
    // Slot order, not order of arrival: D reused slot 0, B kept 1 and C took 2.
    EXPECT_EQ(Items(), (Lines{"** Connected Users ***", "", "D", "B", "C", ""}));
}

TEST_F(ServerTest, TwoHundredClientsThenOneMoreWhenOneLeaves)
{
    Start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < MAX_CLIENTS; i++) {
        clients.push_back(std::make_unique<Client>(pipe_));
        ASSERT_TRUE(clients.back()->ok()) << "client " << i;
    }
    Client refused(pipe_);
    EXPECT_FALSE(refused.ok()) << "the 201st client gets no instance";

    clients[57]->Close();
    std::unique_ptr<Client> late;
    // The server notices the close on its own thread, so connecting is retried; each try replaces
    // the failed client before it.
    ASSERT_TRUE(WaitFor([&] {
        late = std::make_unique<Client>(pipe_);
        return late->ok();
    })) << "the freed slot's instance waits again";
    ASSERT_TRUE(late->Send(Record("late", 1, 1, "in")));
    ASSERT_TRUE(WaitLines(1));
    EXPECT_EQ(LogBytes(), "in\r\n");
    char name[16];
    ASSERT_TRUE(ServerTestSlotName(57, name, sizeof name));
    EXPECT_STREQ(name, "late");
}

// A second logger under the same names ends at once with code 0; the first
// keeps serving.
TEST_F(ServerTest, SecondLoggerEndsWithCodeZero)
{
    Start();
    std::string helper = std::string(QELM_HELPER_DIR) + "/second_logger_helper";
    // The helper takes the semaphore name first and the pipe name second.
    char *argv[] = {(char *)helper.c_str(), (char *)sem_.c_str(), (char *)pipe_.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // waitpid gives 0 while the child runs. The 30 s limit outlasts the helper's own 20 s, so a
    // second server that stayed up is reported as exit code 3 and not as a timeout.
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    Client c(pipe_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send(Record("u", 1, 1, "still serving")));
    ASSERT_TRUE(WaitLines(1));
    EXPECT_EQ(LogBytes(), "still serving\r\n");
}

// The shutdown closes every instance and the semaphore, frees every name,
// and the threads end; the names can then be taken again.
TEST_F(ServerTest, ShutdownClosesEverything)
{
    Start();
    Client a(pipe_), b(pipe_), c(pipe_);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(a.Send(Record("a", 1, 1, "1")));
    ASSERT_TRUE(b.Send(Record("b", 1, 1, "2")));
    // With 8 bytes a read, c's long record may still be partly joined when the shutdown comes.
    ServerTestSetReadLimit(8);
    ASSERT_TRUE(c.Send(Record("c", 1, 1, std::string(400, 'p'))));
    ASSERT_TRUE(WaitLines(2));
    b.Close();
    ASSERT_TRUE(ServerTestWaitSlot(1, SlotState::Closed, 15000));

    ShutdownPipeServer();
    // Keeps TearDown from shutting down a second time if a check below fails; the later Start sets
    // it again.
    started_ = false;
    ASSERT_TRUE(ServerTestWaitEnded(15000));
    for (int k = 0; k < MAX_CLIENTS; k++) {
        char name[8];
        ASSERT_EQ(ServerTestSlotState(k), SlotState::Free) << k;
        ASSERT_FALSE(ServerTestSlotName(k, name, sizeof name)) << k;
    }
    Client none(pipe_);
    EXPECT_FALSE(none.ok()) << "no instance is left waiting";

    HSYSSEM sem = 0;
    ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &sem, sem_.c_str()), 0) << "the semaphore's name is free";
    // The probe must give the name back, or the Start below would find it taken.
    DosCloseSem(sem);
    ServerResetForTest();
    Start();
    Client again(pipe_);
    ASSERT_TRUE(again.ok());
}

// A semaphore or pipe that cannot be made at start (before any client could
// be served) ends the process with exit code 1 and one line on stderr that
// says what; a second copy is the only silent end (above).
TEST_F(ServerTest, ANameThatCannotBeMadeAtStartEndsTheProcessWithCodeOne)
{
    std::string blocked = dir_ + "/rt/SEM/BLOCKED";
    ASSERT_EQ(mkdir((dir_ + "/rt/SEM").c_str(), 0700), 0);
    WriteFile(blocked, "a file where a directory belongs");
    // The first case gets past the semaphore and fails at the pipe; the second fails at the
    // semaphore, whose path would lead through the plain file made above.
    struct Case {
        std::string sem, pipe, line;
    } cases[] = {
        {sem_, "\\PIPE\\..\\X",
         "qelm: cannot start: the pipe \\PIPE\\..\\X cannot be made (error 5): something else stands at its "
         "path in the runtime directory, or the path is too long for a socket name\n"},
        {"\\SEM\\BLOCKED\\X", pipe_,
         "qelm: cannot start: the semaphore \\SEM\\BLOCKED\\X cannot be made (error 5): something else stands at "
         "its path in the runtime directory, or the path is too long for a socket name\n"},
    };
    std::string helper = std::string(QELM_HELPER_DIR) + "/second_logger_helper";
    std::string err = dir_ + "/stderr";
    for (Case &c : cases) {
        SCOPED_TRACE(c.line);
        char *argv[] = {(char *)helper.c_str(), (char *)c.sem.c_str(), (char *)c.pipe.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 2 is the child's stderr; truncating keeps the first case's line out of the
        // second's comparison.
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(ReadFile(err), c.line);
    }
}

// The pipe name has 306 characters. The refusal comes back as a return value and does not end the
// process, and started_ stays false, so TearDown has no server to stop.
TEST_F(ServerTest, NamesTooLongAreRefused)
{
    std::string longName = "\\PIPE\\" + std::string(300, 'L');
    EXPECT_EQ(StartPipeServer(sem_.c_str(), longName.c_str(), RecordHandler), ERROR_FILENAME_EXCED_RANGE);
}

} // namespace
} // namespace qelm_test
