// The log file's writes on a thread of their own: the reader hands its
// gathered lines over and goes on, waiting only when the writer is a whole
// buffer behind; every other file call waits for the write in flight, so no
// line is lost, reordered or written to a file opened after it.
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "gather_fixture.h"

namespace qelm_test {
namespace {

class WriterTest : public GatherTest {
protected:
    // n lines of about 100 bytes, tagged: n = 400 is more than the reader
    // writes by itself.
    static std::vector<std::string> Batch(char tag, int n)
    {
        std::vector<std::string> lines;
        for (int i = 0; i < n; i++)
            lines.push_back(std::string(1, tag) + std::to_string(i) + std::string(100, tag));
        return lines;
    }
    static void Write(const std::vector<std::string> &lines)
    {
        for (const std::string &l : lines)
            WriteLogLine(l.c_str());
    }
};

// Equal bytes, or where they part: files here run to megabytes.
::testing::AssertionResult SameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were wanted, differing from byte " << at << ": \""
                                         << got.substr(at, 40) << "\" for \"" << want.substr(at, 40) << "\"";
}

template <typename... V>
std::vector<std::string> Join(const std::vector<std::string> &first, const V &...rest)
{
    std::vector<std::string> all = first;
    (all.insert(all.end(), rest.begin(), rest.end()), ...);
    return all;
}

// A disk that does not answer: the reader's flushes return while the write
// is held; the lines it gathers meanwhile wait, up to a whole buffer, and
// then the reader waits too rather than lose lines or grow without bound.
TEST_F(WriterTest, TheReaderWaitsOnlyWhenAWholeBufferBehind)
{
    const std::vector<std::string> a = Batch('a', 400), b = Batch('b', 400), c = Batch('c', 11000);
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    OutputTestHoldWrites(TRUE);
    {
        BlockingStep flushes(true, [&] {
            Write(a);
            FlushLogLines();
            Write(b);
            FlushLogLines();
        });
        EXPECT_TRUE(flushes.DoneWithin(10000)) << "a flush waited for the write in flight";
    }
    EXPECT_TRUE(SameBytes(ReadFile(logPath_), "")) << "a held write reached the file";
    BlockingStep overflow(true, [&] {
        Write(c); // more than the buffer holds
        FlushLogLines();
    });
    EXPECT_FALSE(overflow.DoneWithin(300)) << "a whole buffer behind, the reader went on";
    OutputTestHoldWrites(FALSE);
    EXPECT_TRUE(overflow.DoneWithin(10000));
    EXPECT_TRUE(SameBytes(LogBytes(), AsFile(Join(a, b, c))));
    EXPECT_TRUE(Boxes().empty());
}

// What the main thread does to the file while a write of the reader's is in
// flight waits for that write, then finds the lines where line-by-line
// writing would have put them: in the old file, before its own.
TEST_F(WriterTest, FileCallsWaitForTheWriteInFlight)
{
    const std::string other = dir_ + "/OTHER.LOG";
    const std::string a = AsFile(Batch('a', 400));
    struct Case {
        const char *name;
        std::function<void()> mainStep;
        std::string afterMain, runLog, otherLog; // afterMain: run.log once the call returned
    } cases[] = {
        {"a line of the main thread", [] { WriteLogLine("main"); }, a + "gathered\r\nmain\r\n",
         a + "gathered\r\nmain\r\nafter\r\n", ""},
        {"a close", [] { CloseLogFile(); }, a + "gathered\r\n", "after\r\n", ""},
        {"a truncation", [] { TruncateLogFile(); }, "", "after\r\n", ""},
        {"an open of another file",
         [&] {
             SetLogFileName(other.c_str());
             OpenLogFile(hwndFrame_);
         },
         a + "gathered\r\n", a + "gathered\r\n", "after\r\n"},
        {"the exit's close", [] { CloseLogFileAtExit(); }, a + "gathered\r\n", a + "gathered\r\n", ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Afresh();
        unlink(other.c_str());
        ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
        OutputTestHoldWrites(TRUE);
        reader_.Run([] {
            Write(Batch('a', 400));
            FlushLogLines();
            WriteLogLine("gathered");
        });
        {
            BlockingStep call(false, c.mainStep);
            EXPECT_FALSE(call.DoneWithin(200)) << "the call went on beside the write in flight";
            OutputTestHoldWrites(FALSE);
            EXPECT_TRUE(call.DoneWithin(10000));
        }
        EXPECT_TRUE(SameBytes(LogBytes(), c.afterMain));
        reader_.Run([] {
            WriteLogLine("after");
            FlushLogLines();
        });
        CloseLogFile();
        EXPECT_TRUE(SameBytes(LogBytes(), c.runLog));
        EXPECT_TRUE(SameBytes(ReadFile(other), c.otherLog));
    }
    EXPECT_TRUE(Boxes().empty());
}

// Records flowing from the reader, small and large, flushed in bursts of
// every size, while the main thread renames the file and closes it (the next
// line reopens it, appending): the files read in the order they were opened
// hold every record once, whole and in order, each in the file that was open
// when it ended.
TEST_F(WriterTest, SwitchesWhileRecordsFlowLoseAndMisplaceNothing)
{
    OutputSettings.truncateLog = 0;
    const int kRecords = 10000;
    ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
    std::atomic<int> ended{0}; // records whose EndLogRecord returned
    struct File {
        std::string path;
        int endedBefore, endedAfter; // at the start and the end of its open
    };
    std::vector<File> files = {{logPath_, 0, 0}};
    {
        BlockingStep reader(true, [&] {
            unsigned burst = 1;
            for (int i = 0; i < kRecords; i++) {
                std::string n = "r" + std::to_string(i);
                BeginLogRecord();
                WriteLogLine((n + " id").c_str());
                WriteLogLine((n + " " + std::string((size_t)(i * 7919) % 3000, 'x')).c_str());
                EndLogRecord();
                ended = i + 1;
                if (--burst == 0) {
                    FlushLogLines();
                    burst = 1 + (unsigned)(i * 2654435761u) % 64;
                }
            }
            FlushLogLines();
        });
        for (int s = 0; !reader.DoneWithin(1); s++) {
            if (s % 3 == 2) {
                CloseLogFile();
                continue;
            }
            std::string path = dir_ + "/F" + std::to_string(s) + ".LOG";
            int before = ended;
            SetLogFileName(path.c_str());
            ASSERT_EQ(OpenLogFile(hwndFrame_), 0);
            files.push_back({path, before, ended});
        }
    }
    CloseLogFile();

    int next = 0;
    for (size_t f = 0; f < files.size(); f++) {
        SCOPED_TRACE(files[f].path);
        std::istringstream in(ReadFile(files[f].path));
        std::string id, text;
        while (std::getline(in, id)) {
            ASSERT_TRUE(std::getline(in, text)) << "a record cut after " << id;
            std::string n = "r" + std::to_string(next);
            ASSERT_EQ(id, n + " id\r") << "records lost, doubled or out of order";
            ASSERT_TRUE(SameBytes(text, n + " " + std::string((size_t)(next * 7919) % 3000, 'x') + "\r"));
            EXPECT_GE(next, files[f].endedBefore) << "ended before this file was opened";
            if (f + 1 < files.size()) {
                EXPECT_LE(next, files[f + 1].endedAfter) << "ended after the next file was open";
            }
            next++;
        }
    }
    EXPECT_EQ(next, kRecords);
    EXPECT_GT(files.size(), 2u) << "the records outran the switches";
    EXPECT_TRUE(Boxes().empty());
}

} // namespace
} // namespace qelm_test
