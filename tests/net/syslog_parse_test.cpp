// Reading syslog messages of both forms, field by field, and the stream
// framer, byte by byte and in one piece.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/net/syslog_parse.h"

using namespace qelm::net;
using namespace std::string_literals;

namespace {

// Checks how incoming syslog is read: SyslogFramer splits a stream into messages, ParseSyslog
// takes a message apart into fields, and SyslogProcessId turns a PROCID into a number. A BSD stamp
// names neither year nor zone, so the fixture sets TZ and the tests give the context a fixed
// present time; otherwise the expected seconds would vary with machine and day. The table of
// messages is read with a fresh and a kept context, and the table of streams is fed whole and in
// single bytes, with equal results required.
constexpr int64_t kNow = 1799002931; // 2027-01-03T19:02:11Z

// TZ belongs to the whole process, so it is put back after each test. A test may therefore switch
// to another zone without undoing it.
class SyslogParse : public ::testing::Test {
protected:
    // The BSD stamp is local time: read it in UTC here.
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        // Copied because the pointer from getenv need not stay valid once setenv changes the
        // variable.
        saved_ = tz ? tz : "";
        // Kept apart from the saved text because an unset TZ and an empty one mean different
        // zones.
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; changing the environment alone need not do that.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool hadTz_ = false;
};

// The text and expectHostname go in, the rest is expected back. The seconds are UTC, with the
// stamp's offset beside them: 19:02:11+01:00 is 18:02:11Z, 3600 less than kNow.
struct ParseCase {
    const char* what;
    std::string in;
    bool expectHostname;
    bool parsed;
    SyslogForm form;
    int facility, severity;
    bool hasTime;
    int64_t seconds;
    int32_t micros, offset;
    const char *host, *app, *procId, *msgId, *sd, *msg;
    bool bom;
};

TEST_F(SyslogParse, FieldsOfBothForms)
{
    // The PRI splits into facility and severity: 165 is 20 * 8 + 5. The highest is 23 * 8 + 7 =
    // 191, so <192> is no PRI and stays in the text. In the broken RFC 5424 header the "x" stands
    // where structured data must be "-" or start with a bracket, so the message is read again as
    // BSD and its version "1" becomes the TAG.
    const ParseCase cases[] = {
        {"RFC 5424 whole", "<13>1 2027-01-03T19:02:11.483211+01:00 box alice 4711 ID47 "
                           "[timeQuality tzKnown=\"1\" isSynced=\"0\"] hello",
         true, true, SyslogForm::Rfc5424, 1, 5, true, 1798999331, 483211, 3600, "box", "alice",
         "4711", "ID47", "[timeQuality tzKnown=\"1\" isSynced=\"0\"]", "hello", false},
        {"RFC 5424 every field nil, BOM", "<165>1 - - - - - - \xEF\xBB\xBF" "caf\xC3\xA9", true,
         true, SyslogForm::Rfc5424, 20, 5, false, 0, 0, 0, "", "", "", "", "", "caf\xC3\xA9", true},
        {"RFC 5424 without MSG", "<14>1 2027-01-03T00:00:00Z h a - - -", true, true,
         SyslogForm::Rfc5424, 1, 6, true, 1798934400, 0, 0, "h", "a", "", "", "", "", false},
        {"RFC 5424 an empty APP-NAME is nil", "<13>1 2027-01-03T00:00:00Z vm  - - [x@1] hi", true,
         true, SyslogForm::Rfc5424, 1, 5, true, 1798934400, 0, 0, "vm", "", "", "", "[x@1]", "hi",
         false},
        {"RFC 5424 SD with an escaped bracket, two elements",
         "<14>1 - h a - - [x@1 k=\"a\\]b\"][y@2] m", true, true, SyslogForm::Rfc5424, 1, 6, false,
         0, 0, 0, "h", "a", "", "", "[x@1 k=\"a\\]b\"][y@2]", "m", false},
        {"RFC 5424 a one-digit fraction, zone west", "<14>1 2027-01-03T14:02:11.5-05:00 h a - - -",
         true, true, SyslogForm::Rfc5424, 1, 6, true, 1799002931, 500000, -18000, "h", "a", "", "",
         "", "", false},
        {"BSD from a local socket: no host", "<13>Jan  3 19:02:11 myprog[42]: hi there", false,
         true, SyslogForm::Rfc3164, 1, 5, true, 1799002931, 0, 0, "", "myprog", "42", "", "",
         "hi there", false},
        {"BSD over the network", "<34>Oct 11 22:14:15 mymachine su: 'su root' failed", true, true,
         SyslogForm::Rfc3164, 4, 2, true, 1791756855, 0, 0, "mymachine", "su", "", "", "",
         "'su root' failed", false},
        {"BSD, the TAG right after the stamp", "<13>Jan  3 19:02:11 app[7]: m", true, true,
         SyslogForm::Rfc3164, 1, 5, true, 1799002931, 0, 0, "", "app", "7", "", "", "m", false},
        {"BSD with an RFC 3339 stamp", "<13>2027-01-03T19:02:11.25Z host app[7]: m", true, true,
         SyslogForm::Rfc3164, 1, 5, true, 1799002931, 250000, 0, "host", "app", "7", "", "", "m",
         false},
        {"BSD, a TAG without its colon", "<13>Jan  3 19:02:11 host app message", true, true,
         SyslogForm::Rfc3164, 1, 5, true, 1799002931, 0, 0, "host", "app", "", "", "", "message",
         false},
        {"BSD, last year's December", "<13>Dec 31 23:59:59 h a: m", true, true,
         SyslogForm::Rfc3164, 1, 5, true, 1798761599, 0, 0, "h", "a", "", "", "", "m", false},
        {"no PRI, a stamp: user.notice", "Jan  3 19:02:11 host app: m", true, true,
         SyslogForm::Rfc3164, 1, 5, true, 1799002931, 0, 0, "host", "app", "", "", "", "m", false},
        {"PRI only: the rest is TAG and MSG", "<11>tag: text", true, true, SyslogForm::Rfc3164, 1,
         3, false, 0, 0, 0, "", "tag", "", "", "", "text", false},
        {"a broken RFC 5424 header is read as BSD", "<13>1 - h a - - x msg", true, true,
         SyslogForm::Rfc3164, 1, 5, false, 0, 0, 0, "", "1", "", "", "", "- h a - - x msg", false},
        {"plain text: not syslog", "just some text", true, false, SyslogForm::Raw, 1, 5, false, 0,
         0, 0, "", "", "", "", "", "just some text", false},
        {"PRI out of range is no PRI", "<192>hello", true, false, SyslogForm::Raw, 1, 5, false, 0,
         0, 0, "", "", "", "", "", "<192>hello", false},
        {"empty", "", true, false, SyslogForm::Raw, 1, 5, false, 0, 0, 0, "", "", "", "", "", "",
         false},
    };
    // Each case read with a fresh context and with one kept across them all,
    // as the input keeps it: what it remembers of the zone changes nothing.
    SyslogParseContext kept;
    for (const auto& c : cases) {
        for (bool keep : {false, true}) {
            SyslogParseContext fresh;
            SyslogParseContext& ctx = keep ? kept : fresh;
            // False for a local socket, where no host follows the stamp. Even when true, a word
            // such as "app[7]:" right after the stamp is taken as the TAG and the host stays
            // empty.
            ctx.expectHostname = c.expectHostname;
            // Decides the year of a BSD stamp. With the present at 3 January 2027, Jan 3 falls in
            // 2027, but Oct 11 and Dec 31 fall in 2026, not months ahead.
            ctx.nowSeconds = kNow;
            SyslogParsed p;
            // A false return still fills the result: form Raw, facility 1, severity 5 and the
            // whole input as the message.
            EXPECT_EQ(ParseSyslog(c.in, ctx, p), c.parsed) << c.what;
            EXPECT_EQ(p.form, c.form) << c.what;
            EXPECT_EQ(p.facility, c.facility) << c.what;
            EXPECT_EQ(p.severity, c.severity) << c.what;
            EXPECT_EQ(p.hasTime, c.hasTime) << c.what;
            if (c.hasTime) {
                EXPECT_EQ(p.seconds, c.seconds) << c.what;
                EXPECT_EQ(p.micros, c.micros) << c.what;
                EXPECT_EQ(p.utcOffset, c.offset) << c.what;
            }
            EXPECT_EQ(p.hostname, c.host) << c.what;
            EXPECT_EQ(p.appName, c.app) << c.what;
            EXPECT_EQ(p.procId, c.procId) << c.what;
            EXPECT_EQ(p.msgId, c.msgId) << c.what;
            EXPECT_EQ(p.structuredData, c.sd) << c.what;
            EXPECT_EQ(p.msg, c.msg) << c.what;
            EXPECT_EQ(p.bom, c.bom) << c.what;
        }
    }
}

// A kept context across a change to summer time: each stamp in the offset
// of its own hour, whatever the one before it was in.
TEST_F(SyslogParse, ZoneChangeWithAKeptContext)
{
    // Replaces the fixture's UTC for this test; TearDown restores the zone the process had.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    SyslogParseContext ctx;
    ctx.nowSeconds = 1806235200; // 2027-03-28T12:00:00Z, the day clocks go forward at 01:00Z
    // The rows alternate between winter and summer time, so an offset simply reused from the row
    // before would be an hour out. The clock goes from 01:59:59 straight to 03:00:00, which is why
    // the last two rows are one second apart, 1806195599 and 1806195600.
    const struct {
        const char* in;
        int64_t seconds;
        int32_t offset;
    } cases[] = {
        {"<13>Mar 28 01:30:00 h a: winter", 1806193800, 3600},
        {"<13>Mar 28 03:30:00 h a: summer", 1806197400, 7200},
        {"<13>Mar 28 01:59:59 h a: winter again", 1806195599, 3600},
        {"<13>Mar 28 03:00:00 h a: summer again", 1806195600, 7200},
    };
    for (const auto& c : cases) {
        SyslogParsed p;
        ASSERT_TRUE(ParseSyslog(c.in, ctx, p)) << c.in;
        EXPECT_EQ(p.seconds, c.seconds) << c.in;
        EXPECT_EQ(p.utcOffset, c.offset) << c.in;
    }
}

// Zero stands for "no usable number": empty, signed, followed by other characters, or above
// 4294967295, the largest value of 32 bits.
TEST(SyslogProcessIdTest, OnlyWholeNumbersThatFit)
{
    EXPECT_EQ(SyslogProcessId("4711"), 4711u);
    EXPECT_EQ(SyslogProcessId(""), 0u);
    EXPECT_EQ(SyslogProcessId("12a"), 0u);
    EXPECT_EQ(SyslogProcessId("-3"), 0u);
    EXPECT_EQ(SyslogProcessId("4294967295"), 4294967295u);
    EXPECT_EQ(SyslogProcessId("4294967296"), 0u);
}

// max is the longest message in bytes; cut counts the messages shortened to it, not the bytes
// lost.
struct FrameCase {
    const char* what;
    std::string in;
    size_t max;
    std::vector<std::string> out;
    uint64_t cut;
};

std::vector<std::string> Frames(const std::string& in, size_t max, bool byteAtATime,
                                uint64_t& cut)
{
    std::vector<std::string> got;
    SyslogFramer f(max);
    // Stores a copy of each message, so the result does not depend on how long the framer keeps
    // the viewed bytes.
    auto emit = [&](std::string_view m) { got.emplace_back(m); };
    // Single bytes put a call boundary at every position, inside a count, between CR and LF or
    // within a body, so the framer has to carry its state across calls.
    if (byteAtATime)
        for (char ch : in)
            f.Feed(std::string_view(&ch, 1), emit);
    else
        f.Feed(in, emit);
    // Hands over a last line that has no end yet, such as "<1>tail".
    f.Finish(emit);
    // Read only after Finish, so that a message handed over there is counted too.
    cut = f.cut();
    return got;
}

TEST(SyslogFramerTest, BothFramingsPerMessage)
{
    // Digits and a space announce a counted message, which may hold NUL; anything else is a line
    // ended by LF or NUL, with a CR before LF dropped. With a limit of 4, "6 abcdef" gives "abcd"
    // and the other two bytes are skipped, so the next message still starts at its "<1>".
    const FrameCase cases[] = {
        {"octet counted", "5 hello3 abc", 100, {"hello", "abc"}, 0},
        {"LF, CR LF and NUL ends", "<13>a\n<13>b\r\n<13>c\0\n"s, 100, {"<13>a", "<13>b", "<13>c"}, 0},
        {"mixed in one stream", "3 abc<1>x\n2 yz", 100, {"abc", "<1>x", "yz"}, 0},
        {"NUL alone ends a line frame", "<14>a: one\0<14>a: two\0"s, 100, {"<14>a: one", "<14>a: two"}, 0},
        {"a NUL inside counted octets is data", "3 a\0b<1>x\n"s, 100, {"a\0b"s, "<1>x"}, 0},
        {"empty frames say nothing", "\n\r\n<1>x\n", 100, {"<1>x"}, 0},
        {"digits without a space are a line", "12ab\n", 100, {"12ab"}, 0},
        {"a last line without its LF", "<1>a\n<1>tail", 100, {"<1>a", "<1>tail"}, 0},
        {"long frames cut and counted", "6 abcdef<1>xyzzy\n<1>ok\n", 4, {"abcd", "<1>x", "<1>o"}, 3},
        {"an exact fit is not cut", "4 abcd<1>x\n", 4, {"abcd", "<1>x"}, 0},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            uint64_t cut = 0;
            EXPECT_EQ(Frames(c.in, c.max, bytewise, cut), c.out) << c.what << " bytewise=" << bytewise;
            EXPECT_EQ(cut, c.cut) << c.what << " bytewise=" << bytewise;
        }
    }
}

TEST(SyslogFramerTest, HoldsNoMoreThanOneMessage)
{
    SyslogFramer f(64);
    size_t n = 0;
    std::string big(100000, 'x');
    f.Feed("<1>", [&](std::string_view) { n++; });
    f.Feed(big, [&](std::string_view) { n++; });
    // 100003 bytes have arrived without a line end, yet no more than 64 may be held: the excess
    // has to be dropped as it comes, not at the end.
    EXPECT_LE(f.held(), 64u);
    f.Feed("\n", [&](std::string_view m) { n++; EXPECT_EQ(m.size(), 64u); });
    // All three callbacks count into n, so 1 means that nothing was handed out before the LF
    // arrived.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(f.cut(), 1u);
}

} // namespace
