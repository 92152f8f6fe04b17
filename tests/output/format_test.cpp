// The formatter: records in, lines out on both sinks, every wrapping rule.
#include <stdlib.h>
#include <string.h>

#include "output_fixture.h"
#include "record/record.h"

namespace qelm_test {
namespace {

// Feeds encoded records to FormatRecord and compares the lines that reach the message area, and in
// most cases the log file, with tables of expected text. Format does both comparisons for
// well-formed records; the malformed ones are checked against the message area alone. Settings,
// list and log file are shared state, so each table case clears the list and resets the output
// before it formats. The last test skips the formatter and pins the byte layout that EncodeRecord
// and DecodeRecord agree on.
std::string Rep(char c, size_t n) { return std::string(n, c); }
// Starts every continuation line and counts towards the 255 limit, which leaves 245 characters for
// text.
const std::string kIndent(10, ' ');

class FormatTest : public OutputTest {
protected:
    void SetUp() override
    {
        OutputTest::SetUp();
        OutputSettings.logToFile = 1;
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
    }
    // Formats the bytes and returns the lines; the file must hold the same.
    std::vector<std::string> Format(const std::string &bytes)
    {
        FormatRecord(HeapRecord(bytes), (USHORT)bytes.size());
        std::vector<std::string> lines = Items();
        CloseLogFile();
        EXPECT_EQ(LogBytes(), AsFile(lines)) << "the file differs from the message area";
        return lines;
    }
    // The same with an empty area and log file first: one case of a table.
    std::vector<std::string> FormatAfresh(const std::string &text)
    {
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
        OutputResetForTest();
        OutputSettings.logToFile = 1;
        SetLogFileName(logPath_.c_str());
        return Format(Record("u", 1, 2, text));
    }
};

std::string Words120()
{
    // Each word has four letters, so spaces fall at 4, 9, 14 and so on, and the whole is 120 * 4 +
    // 119 = 599 characters.
    std::string s;
    for (int i = 0; i < 120; i++)
        s += (i ? " " : "") + std::string("w") + (char)('a' + i % 26) + "rd";
    return s;
}

// n lines "line 0" ... joined with LF, and the lines they become: every
// later one indented.  The formatter hands lines on in batches: all must
// come, in order, on both sinks.
std::string NumberedLines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
    return s;
}
std::vector<std::string> NumberedLinesWrapped(int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back((i ? kIndent : "") + "line " + std::to_string(i));
    return v;
}

// The text is only the message part of a record. The lines hold no identity line, as idLogging is
// not switched on for these cases.
struct WrapCase {
    const char *what;
    std::string text;
    std::vector<std::string> lines;
};

TEST_F(FormatTest, WrapsEveryRule)
{
    const std::string words = Words120();
    const std::vector<WrapCase> cases = {
        {"empty", "", {""}},
        {"CR LF only", "\r\n", {""}},
        {"spaces only", "    ", {""}},
        {"trailing mix trimmed", "hello \r\n \n", {"hello"}},
        {"leading spaces kept", "  hi", {"  hi"}},
        {"tabs and controls copied", "a\tb\x01" "c\xb0", {"a\tb\x01" "c\xb0"}},
        {"300 without space", Rep('x', 300), {Rep('x', 255), kIndent + Rep('x', 45)}},
        {"exactly 255", Rep('x', 255), {Rep('x', 255)}},
        {"continuation budget 245", Rep('x', 501), {Rep('x', 255), kIndent + Rep('x', 245), kIndent + "x"}},
        {"CR LF CR LF", "a\r\n\r\nb", {"a", kIndent, kIndent + "b"}},
        {"LF LF", "a\n\nb", {"a", kIndent + "b"}},
        {"lone CR", "a\rb", {"a", kIndent + "b"}},
        {"full line then CR LF trimmed", Rep('y', 255) + "\r\n", {Rep('y', 255)}},
        {"full line then CR LF x", Rep('y', 255) + "\r\nx", {Rep('y', 255), kIndent, kIndent + "x"}},
        {"break step takes one space", Rep('y', 255) + " z", {Rep('y', 255), kIndent + "z"}},
        {"second space starts next line", Rep('y', 255) + "  z", {Rep('y', 255), kIndent + " z"}},
        {"cut at last space", Rep('a', 250) + " " + Rep('b', 9), {Rep('a', 250), kIndent + Rep('b', 9)}},
        {"two spaces: cut at the last", Rep('a', 100) + "  " + Rep('b', 200),
         {Rep('a', 100) + " ", kIndent + Rep('b', 200)}},
        {"leading space then long word", " " + Rep('x', 300), {"", kIndent + Rep('x', 245), kIndent + Rep('x', 55)}},
        {"cut on a continuation line", Rep('x', 255) + " " + Rep('x', 240) + " " + Rep('y', 10),
         {Rep('x', 255), kIndent + Rep('x', 240), kIndent + Rep('y', 10)}},
        {"120 words", words, {words.substr(0, 254), kIndent + words.substr(255, 244), kIndent + words.substr(500)}},
        {"more lines than the formatter holds at once", NumberedLines(70), NumberedLinesWrapped(70)},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got = FormatAfresh(c.text);
        EXPECT_EQ(got, c.lines);
        for (const std::string &l : got)
            EXPECT_LE(l.size(), 255u);
    }
    // The 120 words give lines of 254, 254 and 109 characters.
    EXPECT_EQ(words.size(), 599u);
}

// A cut without a space never splits a well-formed UTF-8 character: it
// moves to the character's start.  Bytes that are not well-formed UTF-8 at
// the cut are cut where they always were (the "old" rows: the formatter's
// result before it knew UTF-8).
TEST_F(FormatTest, CutKeepsUtf8CharactersWhole)
{
    const std::string e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";
    std::string tenE;
    for (int i = 0; i < 10; i++)
        tenE += e2;
    const std::vector<WrapCase> cases = {
        // Well-formed characters straddling byte 255 of the first line.
        {"2 bytes at 254", Rep('x', 254) + e2 + "y", {Rep('x', 254), kIndent + e2 + "y"}},
        {"3 bytes at 253", Rep('x', 253) + e3 + "y", {Rep('x', 253), kIndent + e3 + "y"}},
        {"3 bytes at 254", Rep('x', 254) + e3, {Rep('x', 254), kIndent + e3}},
        {"4 bytes at 252", Rep('x', 252) + e4 + "y", {Rep('x', 252), kIndent + e4 + "y"}},
        {"4 bytes at 254", Rep('x', 254) + e4, {Rep('x', 254), kIndent + e4}},
        {"2-byte text throughout", [&] { std::string t; for (int i = 0; i < 200; i++) t += e2; return t; }(),
         {[&] { std::string t; for (int i = 0; i < 127; i++) t += e2; return t; }(),
          kIndent + [&] { std::string t; for (int i = 0; i < 73; i++) t += e2; return t; }()}},
        // ... and byte 245 of a later line.
        {"2 bytes at 244 of a later line", Rep('x', 255) + Rep('y', 244) + e2 + "z",
         {Rep('x', 255), kIndent + Rep('y', 244), kIndent + e2 + "z"}},
        {"4 bytes at 243 of a later line", Rep('x', 255) + Rep('y', 243) + e4,
         {Rep('x', 255), kIndent + Rep('y', 243), kIndent + e4}},
        // Unchanged: no character straddles, or a space comes first.
        {"character starts at the cut", Rep('x', 255) + e2, {Rep('x', 255), kIndent + e2}},
        {"cut at a space just before", Rep('x', 250) + " " + tenE, {Rep('x', 250), kIndent + tenE}},
        // Unchanged: not well-formed UTF-8 at the cut (old result).
        {"old: overlong lead", Rep('x', 254) + "\xC0\xAF", {Rep('x', 254) + "\xC0", kIndent + "\xAF"}},
        {"old: lead without its last byte", Rep('x', 254) + "\xE2\x82z",
         {Rep('x', 254) + "\xE2", kIndent + "\x82z"}},
        {"old: surrogate", Rep('x', 254) + "\xED\xA0\x80", {Rep('x', 254) + "\xED", kIndent + "\xA0\x80"}},
        {"old: lone continuation bytes", Rep('x', 254) + "\x80\x80\x80",
         {Rep('x', 254) + "\x80", kIndent + "\x80\x80"}},
        {"old: cut off by the end of the text", Rep('x', 254) + "\xE2\x82",
         {Rep('x', 254) + "\xE2", kIndent + "\x82"}},
        {"old: Latin-1", Rep('x', 254) + "\xE9\xE9", {Rep('x', 254) + "\xE9", kIndent + "\xE9"}},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FormatAfresh(c.text), c.lines);
    }
}

TEST_F(FormatTest, IdentityLine)
{
    // The identity line is cut, not wrapped: "*** User " takes 9 characters, so 246 of the 300
    // remain and the process and thread fields are lost.
    const std::string longName = Rep('n', 300);
    // Both ids are lowercase hex, padded with spaces to four places, so 0x0A0D prints as " a0d".
    // CR and LF in the name each become one space, which keeps the identity on a single line.
    struct {
        const char *what;
        std::string name;
        USHORT pid, tid;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"fields", "alice", 0x1A, 3, "hi", {"*** User alice Process   1a Thread    3", "hi"}},
        {"empty name", "", 0x1A, 3, "hi", {"*** User  Process   1a Thread    3", "hi"}},
        {"four digits", "bob", 0xBEEF, 0x0A0D, "hi", {"*** User bob Process beef Thread  a0d", "hi"}},
        {"empty text", "alice", 1, 1, "", {"*** User alice Process    1 Thread    1", ""}},
        {"line ends in the name become spaces", "a\r\nb\rc\n", 1, 2, "t",
         {"*** User a  b c  Process    1 Thread    2", "t"}},
        {"long name cut at 255", longName, 1, 2, "t",
         {("*** User " + longName + " Process    1 Thread    2").substr(0, 255), "t"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
        OutputResetForTest();
        OutputSettings.logToFile = 1;
        OutputSettings.idLogging = 1;
        SetLogFileName(logPath_.c_str());
        EXPECT_EQ(Format(Record(c.name, c.pid, c.tid, c.text)), c.lines);
    }
}

// Messages whose zero bytes do not lie within the bytes received.
TEST_F(FormatTest, MalformedRecords)
{
    // Ten bytes: the name and its zero, four identity bytes, then "hi" and its zero. Without the
    // last zero the text simply ends at the given length, whereas a missing name end or a short
    // identity yields no lines.
    const std::string good = Record("ab", 0x0123, 2, "hi");
    struct {
        const char *what;
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {
        {"no zero byte at all", "abc", {}},
        {"identity cut short", std::string("ab\0\x23\x01\x02", 6), {}},
        {"text without its zero byte", good.substr(0, good.size() - 1), {"hi"}},
        {"only the name's zero", std::string("\0", 1), {}},
        {"bytes behind the text ignored", good + "junk", {"hi"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
        OutputResetForTest();
        OutputSettings.logToFile = 1;
        SetLogFileName(logPath_.c_str());
        FormatRecord(HeapRecord(c.bytes), (USHORT)c.bytes.size());
        EXPECT_EQ(Items(), c.lines);
    }

    // A length shorter than the block: nothing past it is read.
    std::string bytes = Record("ab", 1, 2, "hello");
    WinSendMsg(hwndList_, LM_DELETEALL, MPVOID, MPVOID);
    // The record has 13 bytes and its text starts at 7. A length of 10 leaves three characters of
    // "hello", though the rest is still in the block.
    FormatRecord(HeapRecord(bytes), (USHORT)(bytes.size() - 3));
    EXPECT_EQ(Items(), std::vector<std::string>{"hel"});
}

TEST(RecordLayout, DecodesByZeroBytes)
{
    // The worked example: ab, 0x0123, 0x0002, "hi" and a line feed.
    BYTE buf[RECORD_BUFFER_SIZE];
    USHORT n = EncodeRecord(buf, sizeof buf, "ab", 0x0123, 0x0002, "hi\n");
    const BYTE expected[] = {0x61, 0x62, 0x00, 0x23, 0x01, 0x02, 0x00, 0x68, 0x69, 0x0A, 0x00};
    // Must stop the test on a mismatch, because memcmp below reads n bytes from both arrays.
    ASSERT_EQ(n, sizeof expected);
    EXPECT_EQ(memcmp(buf, expected, n), 0);

    LogRecordFields f;
    ASSERT_EQ(DecodeRecord(buf, n, &f), RECORD_OK);
    EXPECT_STREQ(f.userName, "ab");
    EXPECT_EQ(f.processId, 0x0123);
    EXPECT_EQ(f.threadId, 0x0002);
    // textEnd points just past the last character, so the closing zero is left out. The line feed
    // stays, as trimming is the formatter's work.
    EXPECT_EQ(std::string(f.text, f.textEnd), "hi\n");

    // Identity bytes of 0x00, 0x0A, 0x0D are taken by position, not scanned.
    n = EncodeRecord(buf, sizeof buf, "", 0x000A, 0x0D00, "");
    ASSERT_EQ(n, 6);
    ASSERT_EQ(DecodeRecord(buf, n, &f), RECORD_OK);
    EXPECT_STREQ(f.userName, "");
    EXPECT_EQ(f.processId, 0x000A);
    EXPECT_EQ(f.threadId, 0x0D00);
    EXPECT_EQ(f.text, f.textEnd);

    // The buffer still holds the six-byte record. Four bytes cover the name's zero and only three
    // of the identity; five complete the identity but miss the text's zero.
    EXPECT_EQ(DecodeRecord(buf, 0, &f), RECORD_NO_NAME_END);
    EXPECT_EQ(DecodeRecord(buf, 4, &f), RECORD_NO_IDENTITY);
    EXPECT_EQ(DecodeRecord(buf, 5, &f), RECORD_NO_TEXT_END);
    // This needs 5 + 4 + 4 = 13 bytes. A record that does not fit gives 0 rather than a shortened
    // one.
    EXPECT_EQ(EncodeRecord(buf, 10, "abcd", 1, 1, "xyz"), 0) << "does not fit";
}

} // namespace
} // namespace qelm_test
