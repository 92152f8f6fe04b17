// Lines gathered on one thread (the reader's wake-up) and written together:
// the file's bytes and order stay what line-by-line writing gives, whatever
// the other thread does to the file meanwhile, and failures are still told.
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string.h>
#include <mutex>
#include <thread>

#include "gather_fixture.h"

namespace qelm_test {
namespace {

TEST_F(GatherTest, LinesWaitForTheFlushAndKeepTheirOrder)
{
    WriteFile(logPath_, std::string(500, 'Z'));  // a longer old file: cut at the first write
    reader_.Run([] {
        EmitLine("one");
        EmitLine("");
        EmitLine("three");
    });
    EXPECT_EQ(LogBytes(), std::string(500, 'Z')) << "nothing written before the flush";
    reader_.Run([] { FlushLogLines(); });
    EXPECT_EQ(LogBytes(), "one\r\n\r\nthree\r\n");

    // More than the gathering buffer holds, and a line longer than all of it:
    // every line whole, in order.
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; i++)
        lines.push_back(std::to_string(i) + std::string(60, 'a' + i % 26));
    lines.insert(lines.begin() + 1500, std::string(70000, 'L'));
    reader_.Run([&] {
        for (const std::string &l : lines)
            WriteLogLine(l.c_str());
        FlushLogLines();
    });
    CloseLogFile();
    EXPECT_EQ(LogBytes(), "one\r\n\r\nthree\r\n" + AsFile(lines));
}

// What the main thread does to the file while the reader holds gathered
// lines: the lines land where line-by-line writing would have put them.
TEST_F(GatherTest, OtherThreadsFileCallsComeAfterTheGatheredLines)
{
    std::string other = dir_ + "/OTHER.LOG";
    struct Case {
        const char *name;
        std::function<void()> mainStep;
        std::string afterMain, runLog, otherLog;
    } cases[] = {
        {"a line of the main thread", [] { WriteLogLine("main"); }, "gathered\r\nmain\r\n",
         "gathered\r\nmain\r\nafter\r\n", ""},
        // The reopen on demand cuts the file, as it always does.
        {"a close", [] { CloseLogFile(); }, "gathered\r\n", "after\r\n", ""},
        {"a truncation", [] { TruncateLogFile(); }, "", "after\r\n", ""},
        {"an open of another file",
         [&] {
             SetLogFileName(other.c_str());
             OpenLogFile(hwndFrame_);
         },
         "gathered\r\n", "gathered\r\n", "after\r\n"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Afresh();
        unlink(other.c_str());
        ASSERT_EQ(OpenLogFile(hwndFrame_), 0);

        reader_.Run([] { EmitLine("gathered"); });
        c.mainStep();
        EXPECT_EQ(LogBytes(), c.afterMain);
        reader_.Run([] {
            EmitLine("after");
            FlushLogLines();
        });
        CloseLogFile();
        EXPECT_EQ(LogBytes(), c.runLog);
        EXPECT_EQ(ReadFile(other), c.otherLog);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(GatherTest, AFailedFlushIsToldOncePerRun)
{
    struct Case {
        const char *name;
        std::vector<std::string> lines; // of one wake-up
    } cases[] = {
        {"written by the reader", {"lost", "lost too"}},
        // More than the reader writes itself.
        {"written by the writer thread", std::vector<std::string>(400, std::string(100, 'w'))},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Afresh();
        OutputSettings.truncateLog = 0;
        FullLogFile full(logPath_);
        ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
        size_t before = Boxes().size();
        reader_.Run([&] {
            for (int wake = 0; wake < 3; wake++) {
                for (const std::string &l : c.lines)
                    EmitLine(l.c_str());
                FlushLogLines();
            }
        });
        ASSERT_TRUE(OutputTestWaitBoxes(10000)); // the box has a thread of its own
        std::vector<BoxShown> boxes = Boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back().text, "Error 112 writing " + Upper(logPath_) + ".  Lines are being lost.");
        EXPECT_EQ(boxes.back().owner, std::to_string(hwndFrame_));

        // Lines still gathered when the file is closed fail there, in a new run.
        ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
        reader_.Run([] { EmitLine("lost at the close"); });
        CloseLogFile();
        ASSERT_TRUE(OutputTestWaitBoxes(10000));
        EXPECT_EQ(Boxes().size(), before + 2);
    }
}

// The reader flushes before every sleep; with nothing gathered it must not
// wait for the log file's lock, which another thread may hold across a slow
// file call: records would stop for as long.
TEST_F(GatherTest, AFlushWithNothingGatheredTakesNoLock)
{
    std::atomic<bool> flushed{false};
    OutputTestHoldLock(TRUE);
    std::thread reader([&] {
        GatherLogLines();
        FlushLogLines();
        flushed = true;
    });
    for (int i = 0; i < 6000 && !flushed; i++) // only a wait that never ends reaches 60 s
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool waited = !flushed;
    OutputTestHoldLock(FALSE);
    reader.join();
    EXPECT_FALSE(waited) << "the empty flush waited for the lock";
}

// A write that the file system takes only in part (a file size limit here,
// a disk filling up in practice): the file keeps only whole lines, the user
// is told once, and the next good write starts a line of its own instead of
// finishing the torn one.
TEST_F(GatherTest, AShortWriteLeavesOnlyWholeLines)
{
    const std::string line30(30, 'a'); // 32 bytes in the file
    const std::string longLine(70000, 'L');
    const std::vector<std::string> fillerLines(32, std::string(30, 'f'));
    const std::string filler = AsFile(fillerLines); // room below the limit for the box log too
    const rlim_t full = filler.size();
    struct Case {
        const char *name;
        bool gathered; // the reader's flush: all lines in one write
        std::vector<std::string> lines;
        rlim_t room;   // bytes the file may still grow by
        std::string kept;
    } cases[] = {
        {"line by line", false, {line30, line30, line30, line30}, 100, AsFile({line30, line30, line30})},
        {"gathered, one write", true, {line30, line30, line30, line30}, 100, AsFile({line30, line30, line30})},
        // More than the reader writes itself: the writer thread's write.
        {"gathered, by the writer", true, std::vector<std::string>(400, std::string(100, 'w')), 102 * 150 + 50,
         AsFile(std::vector<std::string>(150, std::string(100, 'w')))},
        {"a line longer than the buffer", false, {line30, longLine}, 1000, AsFile({line30})},
        {"only its CR LF cut off", false, {line30, longLine}, 32 + 70000 + 1, AsFile({line30})},
    };
    size_t boxes = 0;
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Afresh();
        auto emit = [&](const std::vector<std::string> &lines) {
            auto all = [&] {
                for (const std::string &l : lines)
                    EmitLine(l.c_str());
                FlushLogLines();
            };
            if (c.gathered)
                reader_.Run(all);
            else
                all();
        };
        auto after = [&] { // what follows the filler
            std::string bytes = LogBytes();
            EXPECT_EQ(bytes.compare(0, filler.size(), filler), 0);
            return bytes.size() < filler.size() ? bytes : bytes.substr(filler.size());
        };
        emit(fillerLines);
        ASSERT_EQ(LogBytes(), filler);
        {
            FileSizeLimit limit(full + c.room);
            emit(c.lines);
            ASSERT_TRUE(OutputTestWaitBoxes(10000));
            EXPECT_EQ(after(), c.kept);
        }
        emit({"next"});
        CloseLogFile();
        EXPECT_EQ(after(), c.kept + "next\r\n");
        std::vector<BoxShown> shown = Boxes();
        ASSERT_EQ(shown.size(), ++boxes) << "one box for the failure";
        EXPECT_EQ(shown.back().text, "Error 112 writing " + Upper(logPath_) + ".  Lines are being lost.");
    }
}

// A record's lines (its identity line, its text) reach the file together or
// not at all, whatever the main thread does while the reader is between them.
TEST_F(GatherTest, ARecordsLinesStayTogether)
{
    struct Case {
        const char *name;
        std::function<void()> mainStep;
        std::string afterMain, runLog;
    } cases[] = {
        {"the exit's close drops the half-made record", [] { CloseLogFileAtExit(); }, "r1 id\r\nr1 text\r\n",
         "r1 id\r\nr1 text\r\n"},
        {"a line of the main thread goes before it", [] { WriteLogLine("main"); },
         "r1 id\r\nr1 text\r\nmain\r\n", "r1 id\r\nr1 text\r\nmain\r\nr2 id\r\nr2 text\r\n"},
        {"a close: the record goes to the file reopened", [] { CloseLogFile(); }, "r1 id\r\nr1 text\r\n",
         "r2 id\r\nr2 text\r\n"},
        {"a truncation: the record lands after the cut", [] { TruncateLogFile(); }, "",
         "r2 id\r\nr2 text\r\n"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Afresh();
        ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
        reader_.Run([] {
            BeginLogRecord();
            EmitLine("r1 id");
            EmitLine("r1 text");
            EndLogRecord();
            BeginLogRecord();
            EmitLine("r2 id");
        });
        c.mainStep();
        EXPECT_EQ(LogBytes(), c.afterMain);
        reader_.Run([] {
            EmitLine("r2 text");
            EndLogRecord();
            FlushLogLines();
        });
        CloseLogFile();
        EXPECT_EQ(LogBytes(), c.runLog);
    }
}

// The same through the formatter, against the shutdown's close at a moment
// of chance: the file ends with a whole record, never an identity line
// without its text.
TEST_F(GatherTest, TheExitCloseNeverSplitsARecord)
{
    OutputSettings.idLogging = 1;
    const std::string rec = Record("u", 0x1234, 0x0042, "the text of a record");
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        Afresh();
        OutputSettings.idLogging = 1;
        std::atomic<bool> started{false};
        std::thread formatter([&] {
            GatherLogLines();
            for (int i = 0; i < 20000; i++) {
                FormatRecord(HeapRecord(rec), (USHORT)rec.size());
                if (i % 3 == 0)
                    FlushLogLines();
                started = true;
            }
            FlushLogLines();
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        CloseLogFileAtExit();
        formatter.join();
        std::istringstream in(LogBytes());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            const char *want = n % 2 == 0 ? "*** User u Process 1234 Thread   42\r" : "the text of a record\r";
            ASSERT_EQ(line, want) << "line " << n;
            n++;
        }
        ASSERT_EQ(n % 2, 0) << "an identity line without its text";
    }
}

// The exit's close writes what the reader gathered; nothing after it does.
TEST_F(GatherTest, ExitCloseWritesTheGatheredLines)
{
    reader_.Run([] { EmitLine("last record"); });
    CloseLogFileAtExit();
    reader_.Run([] {
        EmitLine("too late");
        FlushLogLines();
    });
    EXPECT_EQ(LogBytes(), "last record\r\n");
}

} // namespace
} // namespace qelm_test
