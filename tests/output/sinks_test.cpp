// The message area's cap, the routing rule and the log file's bytes.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "output_fixture.h"

namespace qelm_test {
namespace {

using Lines = std::vector<std::string>;

class SinksTest : public OutputTest {
protected:
    void Fill(int n)
    {
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
        for (int i = 0; i < n; i++)
            WinSendMsg(hwndList_, LM_INSERTITEM, MPFROMSLONG(LIT_END), MPFROMP(std::to_string(i).c_str()));
    }
};

TEST_F(SinksTest, CapAlternatesBetween299And300)
{
    Fill(299);
    AppendLine(hwndList_, "new");
    Lines items = Items();
    ASSERT_EQ(items.size(), 300u) << "299 + 1 deletes nothing";
    EXPECT_EQ(items.front(), "0");
    EXPECT_EQ(items.back(), "new");

    AppendLine(hwndList_, "next");
    items = Items();
    ASSERT_EQ(items.size(), 299u) << "300 + 1 deletes the two oldest";
    EXPECT_EQ(items.front(), "2");
    EXPECT_EQ(items.back(), "next");

    AppendLine(hwndList_, "third");
    EXPECT_EQ(Items().size(), 300u);

    ClearMessageArea(hwndList_);
    EXPECT_EQ(Items(), Lines{"Begin..."});
}

TEST_F(SinksTest, RoutesByTheFlags)
{
    struct {
        USHORT screen, file;
        Lines list;
        std::string fileBytes;
    } cases[] = {
        {1, 1, {"line"}, "line\r\n"},
        {1, 0, {"line"}, ""},
        {0, 1, {}, "line\r\n"},
        {0, 0, {}, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "screen " << c.screen << " file " << c.file);
        OutputResetForTest();
        unlink(logPath_.c_str());
        SetLogFileName(logPath_.c_str());
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
        OutputSettings.screenScroll = c.screen;
        OutputSettings.logToFile = c.file;
        EmitLine("line");
        CloseLogFile();
        EXPECT_EQ(Items(), c.list);
        EXPECT_EQ(LogBytes(), c.fileBytes);
    }
}

TEST_F(SinksTest, LogFileHoldsExactlyTheLines)
{
    // An existing, longer file: the first line cuts it, so no stale tail stays.
    WriteFile(logPath_, std::string(1000, 'Z'));
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    WriteLogLine("0123456789");
    WriteLogLine("");
    WriteLogLine("abcdefghij");
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "0123456789\r\n\r\nabcdefghij\r\n");

    // An open that is never written to leaves the file as it was.
    WriteFile(logPath_, "keep me");
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "keep me");

    // A file that has to be created is empty: no NUL bytes behind short lines.
    unlink(logPath_.c_str());
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    struct stat st;
    ASSERT_EQ(stat(logPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    WriteLogLine("x");
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "x\r\n");

    // A truncation moves the write position back: the next line is at byte 0.
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    WriteLogLine("first line, rather long");
    WriteLogLine("second");
    TruncateLogFile();
    WriteLogLine("after");
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "after\r\n");

    // A line routed to the file with none open opens it on demand.
    WriteLogLine("on demand");
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "on demand\r\n");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(SinksTest, NoLineReopensTheFileAfterTheExitClose)
{
    OutputSettings.logToFile = 1;
    EmitLine("before");
    CloseLogFileAtExit();
    EmitLine("late line");
    EXPECT_EQ(OpenLogFile(hwndFrame_), 1);
    EXPECT_EQ(LogBytes(), "before\r\n");
    EXPECT_TRUE(Boxes().empty()) << "the late open fails without a box";
}

TEST_F(SinksTest, OpenErrorBoxForAMissingDirectory)
{
    std::string name = dir_ + "/nodir/x.log";
    SetLogFileName(name.c_str());
    EXPECT_EQ(OpenLogFile(hwndList_), 1);
    EXPECT_EQ(OutputSettings.logFileHandle, 0);

    // On demand, the box is owned by the frame and the line is dropped; that
    // box has a thread of its own, so the writer does not wait for the user.
    WriteLogLine("lost");
    ASSERT_TRUE(OutputTestWaitBoxes(10000));

    std::vector<BoxShown> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "LOG FILE ERROR");
    EXPECT_EQ(boxes[0].text, "Error 3 opening " + Upper(name) + ".  Try a new name.");
    EXPECT_EQ(boxes[0].owner, std::to_string(hwndList_));
    EXPECT_EQ(boxes[0].style, "0x0046");
    EXPECT_EQ(boxes[1].owner, std::to_string(hwndFrame_));
    EXPECT_EQ(boxes[1].text, boxes[0].text);
}

// Only a regular file becomes the log file, and opening never waits for what
// stands at the name: a FIFO (also one another user planted under the name's
// other case in a directory everyone may write), a directory, a device.
TEST_F(SinksTest, OnlyARegularFileBecomesTheLogFile)
{
    std::string fifo = dir_ + "/fifo", shared = dir_ + "/shared";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((shared + "/qelm.log").c_str(), 0666), 0);
    bool planted = chown((shared + "/qelm.log").c_str(), 65534, 65534) == 0; // root only
    ASSERT_EQ(mkdir((dir_ + "/dir").c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string name, fifo;
    } cases[] = {
        {"a FIFO", dir_ + "/fifo", fifo},
        {"a planted FIFO", shared + "/QELM.LOG", shared + "/qelm.log"},
        {"a directory", dir_ + "/dir", ""},
        {"a character device", "/dev/null", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == std::string("a planted FIFO") && !planted)
            continue; // giving it to another owner needs root
        SetLogFileName(c.name.c_str());
        std::atomic<bool> done{false};
        USHORT rc = 0;
        std::thread opener([&] {
            rc = OpenLogFile(hwndList_);
            done = true;
        });
        for (int i = 0; i < 6000 && !done; i++) // only a wait that never ends reaches 60 s
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool waited = !done;
        int unblock = waited && !c.fifo.empty() ? open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        opener.join();
        if (unblock >= 0)
            close(unblock);
        EXPECT_FALSE(waited) << "the open waited";
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(OutputSettings.logFileHandle, 0);
        std::vector<BoxShown> boxes = Boxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back().text, "Error 5 opening " + Upper(c.name) + ".  Try a new name.");
        EXPECT_EQ(boxes.back().owner, std::to_string(hwndList_));
        CloseLogFile();
    }
}

// Whether the second user (nobody) can read path: cat run under its ids.
static bool NobodyReads(const std::string &path)
{
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + path + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// In a directory that group or others may write, the log file is never
// opened through a symbolic link nor when another user owns it (nor a second
// name of one of ours): whoever may write the directory could have laid it
// there.  A directory only its owner writes is the user's own choice.
TEST_F(SinksTest, ADirectoryOthersWriteGivesNoLinkAndNoFileOfAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to a second user needs root";
    }
    const uid_t nobody = 65534;
    std::string ours = dir_ + "/ours.txt";
    enum Kind { LinkOfTheirs, LinkOfOurs, FileOfTheirs, SecondNameOfOurs, FileOfOurs };
    struct Case {
        const char *what;
        mode_t dirMode;
        Kind kind;
        bool opened;
    } cases[] = {
        {"their link, dir 0777", 0777, LinkOfTheirs, false},
        {"their link, dir 1777", 01777, LinkOfTheirs, false},
        {"our link, dir 0777", 0777, LinkOfOurs, false},
        {"their file, dir 0777", 0777, FileOfTheirs, false},
        {"their file, dir 0770", 0770, FileOfTheirs, false},
        {"their file, dir 1777", 01777, FileOfTheirs, false},
        {"a second name of ours, dir 0777", 0777, SecondNameOfOurs, false},
        {"our file, dir 0777", 0777, FileOfOurs, true},
        {"our link, dir 0755", 0755, LinkOfOurs, true},
        {"their file, dir 0755", 0755, FileOfTheirs, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string ww = dir_ + "/ww" + std::to_string(n++), name = ww + "/QELM.LOG";
        ASSERT_EQ(mkdir(ww.c_str(), 0700), 0);
        ASSERT_EQ(chmod(ww.c_str(), c.dirMode), 0);
        WriteFile(ours, "precious\n");
        switch (c.kind) {
        case LinkOfTheirs:
        case LinkOfOurs:
            ASSERT_EQ(symlink(ours.c_str(), name.c_str()), 0);
            if (c.kind == LinkOfTheirs) {
                ASSERT_EQ(lchown(name.c_str(), nobody, nobody), 0);
            }
            break;
        case FileOfTheirs:
            WriteFile(name, "theirs\n");
            ASSERT_EQ(chown(name.c_str(), nobody, nobody), 0);
            ASSERT_EQ(chmod(name.c_str(), 0666), 0);
            break;
        case SecondNameOfOurs:
            ASSERT_EQ(link(ours.c_str(), name.c_str()), 0);
            break;
        case FileOfOurs:
            WriteFile(name, "");
            break;
        }
        std::string before = ReadFile(name);
        SetLogFileName(name.c_str());
        USHORT rc = OpenLogFile(hwndList_);
        WriteLogLine("written");
        CloseLogFile();
        ASSERT_TRUE(OutputTestWaitWrites(10000));
        if (c.opened) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(ReadFile(name), "written\r\n");
        } else {
            EXPECT_EQ(rc, 1);
            std::vector<BoxShown> boxes = Boxes();
            ASSERT_FALSE(boxes.empty());
            EXPECT_EQ(boxes.back().text, "Error 5 opening " + Upper(name) + ".  Try a new name.");
            EXPECT_EQ(ReadFile(name), before);
            EXPECT_EQ(ReadFile(ours), "precious\n");
        }
        ASSERT_TRUE(OutputTestWaitBoxes(10000));
    }
}

// A log file the logger makes is the user's alone, whatever the umask and
// the directory: the second user cannot read it.
TEST_F(SinksTest, ACreatedLogFileIsReadableByItsOwnerAlone)
{
    if (geteuid() != 0 || system("command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "running as a second user needs root and setpriv";
    }
    std::string ww = dir_ + "/ww", name = ww + "/new.log", beside = ww + "/beside.txt";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ww.c_str(), 0700), 0);
    ASSERT_EQ(chmod(ww.c_str(), 01777), 0);
    WriteFile(beside, "open to all\n");
    ASSERT_EQ(chmod(beside.c_str(), 0644), 0);
    ASSERT_TRUE(NobodyReads(beside)) << "the second user cannot reach the directory: the test shows nothing";

    mode_t old = umask(022);
    SetLogFileName(name.c_str());
    USHORT rc = OpenLogFile(hwndList_);
    umask(old);
    ASSERT_EQ(rc, 0);
    WriteLogLine("private");
    CloseLogFile();
    struct stat st;
    ASSERT_EQ(stat((ww + "/NEW.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(NobodyReads(ww + "/NEW.LOG"));
}

TEST_F(SinksTest, FailedWritesAreToldOncePerRun)
{
    OutputSettings.truncateLog = 0;
    FullLogFile full(logPath_);
    OutputSettings.logToFile = 1;
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    for (int i = 0; i < 5; i++)
        EmitLine("lost line");
    ASSERT_TRUE(OutputTestWaitBoxes(10000));
    std::vector<BoxShown> boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Error 112 writing " + Upper(logPath_) + ".  Lines are being lost.");
    EXPECT_EQ(boxes[0].caption, "LOG FILE ERROR");
    EXPECT_EQ(boxes[0].owner, std::to_string(hwndFrame_));

    // A new open starts a new run.
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    EmitLine("lost again");
    EmitLine("and again");
    ASSERT_TRUE(OutputTestWaitBoxes(10000));
    EXPECT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Items().size(), 7u) << "the screen lines still arrive";
}

// Two writers and a thread that truncates and reopens: every line in the
// file is whole, and each writer's lines keep their order.  The meddler
// goes again only once a line was written since its last round: the lock
// is not fair, and a thread that takes it back at once could keep the
// writers from it for minutes on a busy machine.
TEST_F(SinksTest, ConcurrentWritersAndReopensKeepLinesWhole)
{
    OutputSettings.screenScroll = 0;
    OutputSettings.logToFile = 1;
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    auto writer = [&](char tag) {
        for (int i = 0; i < 3000; i++) {
            std::string line = std::string(1, tag) + "-" + std::to_string(i) + "-" + std::string(40, tag);
            WriteLogLine(line.c_str());
            written++;
        }
    };
    std::thread a(writer, 'A'), b(writer, 'B');
    std::thread meddler([&] {
        for (int seen = -1; !done.load();) {
            if (written.load() == seen) {
                std::this_thread::yield();
                continue;
            }
            seen = written.load();
            TruncateLogFile();
            OpenLogFile(hwndFrame_);
        }
    });
    a.join();
    b.join();
    done = true;
    meddler.join();
    std::string lastLine = "A-3000-" + std::string(40, 'A');
    WriteLogLine(lastLine.c_str());
    CloseLogFile();

    std::istringstream in(LogBytes());
    std::string line;
    int last[2] = {-1, -1};
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << "line without CR LF: " << line;
        line.pop_back();
        char tag = line[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << line;
        size_t dash = line.find('-', 2);
        ASSERT_NE(dash, std::string::npos) << line;
        int seq = std::stoi(line.substr(2, dash - 2));
        ASSERT_EQ(line.substr(dash + 1), std::string(40, tag)) << line;
        ASSERT_GT(seq, last[tag - 'A']) << "out of order: " << line;
        last[tag - 'A'] = seq;
        count++;
    }
    EXPECT_GE(count, 1);
    EXPECT_EQ(last[0], 3000) << "the last line written is in the file";
    EXPECT_EQ(LogBytes().find('\0'), std::string::npos);
}

} // namespace
} // namespace qelm_test

namespace qelm_test {
namespace {

// What a service's sayLine was given, in order.
std::mutex g_saidLock;
std::vector<std::pair<USHORT, std::string>> g_said;

VOID CaptureSay(USHORT level, PCSZ line)
{
    std::lock_guard<std::mutex> guard(g_saidLock);
    g_said.emplace_back(level, line);
}

class ReopenTest : public OutputTest {
protected:
    void TearDown() override
    {
        OutputWindows.sayLine = NULL;
        OutputTest::TearDown();
    }
    std::string Read(const std::string &path)
    {
        EXPECT_TRUE(OutputTestWaitWrites(10000));
        return ReadFile(path);
    }
};

// Log rotation's two ways: moved away and made anew by the next open (the
// record half made when the reopen comes goes whole to the new file), and
// copied and cut under the open file (the next line lands at its start).
TEST_F(ReopenTest, ReopenFollowsTheNameAndKeepsRecordsWhole)
{
    OutputSettings.truncateLog = 0;
    OutputSettings.logToFile = 1;
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    WriteLogLine("before");
    BeginLogRecord();
    WriteLogLine("record, first line");
    ASSERT_EQ(rename(logPath_.c_str(), (logPath_ + ".1").c_str()), 0);
    EXPECT_EQ(ReopenLogFile(), 0);
    WriteLogLine("record, second line");
    EndLogRecord();
    EXPECT_EQ(Read(logPath_ + ".1"), "before\r\n");
    EXPECT_EQ(Read(logPath_), "record, first line\r\nrecord, second line\r\n");

    // Copied and cut: no reopen needed for the position, no hole.
    ASSERT_EQ(truncate(logPath_.c_str(), 0), 0);
    WriteLogLine("after the cut");
    EXPECT_EQ(Read(logPath_), "after the cut\r\n");

    // The reopen keeps the content even with truncateLog on.
    OutputSettings.truncateLog = 1;
    EXPECT_EQ(ReopenLogFile(), 0);
    WriteLogLine("kept");
    EXPECT_EQ(Read(logPath_), "after the cut\r\nkept\r\n");
}

TEST_F(ReopenTest, NothingOpenIsNothingToReopen)
{
    EXPECT_EQ(ReopenLogFile(), 0);
    EXPECT_NE(access(logPath_.c_str(), F_OK), 0) << "the reopen made a file nobody wrote to";
}

// A service has no boxes: a failed reopen is one error line, said once for
// the run of opens that fail (every line tries again), and said anew after
// a good write.
TEST_F(ReopenTest, AServiceSaysAFailedReopenOncePerRun)
{
    {
        std::lock_guard<std::mutex> guard(g_saidLock);
        g_said.clear();
    }
    OutputWindows.sayLine = CaptureSay;
    OutputSettings.logToFile = 1;
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    SetLogFileName((sub + "/x.log").c_str());
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    WriteLogLine("one");
    std::string moved = dir_ + "/moved";
    ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
    EXPECT_EQ(ReopenLogFile(), 1);
    for (int i = 0; i < 3; i++)
        WriteLogLine("lost");
    ASSERT_TRUE(OutputTestWaitBoxes(10000));
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    WriteLogLine("back");
    ASSERT_EQ(rename(sub.c_str(), (dir_ + "/gone").c_str()), 0);
    EXPECT_EQ(ReopenLogFile(), 1);
    ASSERT_TRUE(OutputTestWaitBoxes(10000));

    std::string text = "Error 3 opening " + Upper(sub + "/x.log") + ".  Try a new name.";
    std::lock_guard<std::mutex> guard(g_saidLock);
    ASSERT_EQ(g_said.size(), 2u);
    for (const auto &said : g_said) {
        EXPECT_EQ(said.first, SAY_ERROR);
        EXPECT_EQ(said.second, text);
    }
    EXPECT_TRUE(Boxes().empty()) << "a service showed a box";
    EXPECT_EQ(ReadFile(moved + "/X.LOG"), "one\r\n");
    EXPECT_EQ(ReadFile(dir_ + "/gone/X.LOG"), "back\r\n");
}

} // namespace
} // namespace qelm_test
