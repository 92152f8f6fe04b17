// The RFC 5424 message of a record, the two framings and the URL forms,
// byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/net/forward_url.h"
#include "platform/net/syslog_message.h"

using namespace qelm::net;

namespace {

// Compares, byte for byte, what forwarding writes for a record, and checks how its URL is read.
// Tables of cases go through AppendSyslogMessage, for a client's own record and for a relayed
// syslog message; the relayed cases then pass through EncodePending and AppendPendingMessage as
// well, and must come out the same. Shorter tests cover the drop notice, the two framings and the
// facility names. The last three give URLs and size strings to ParseForwardUrl and ParseSize and
// check the values read or the reason for a refusal.
struct MessageCase {
    const char* what;
    SyslogFields fields;
    std::string expected;
};

// Fixes time, host, process, thread and slot so that a case differs only in what it passes. The
// severity is left at the struct's default, which the expected PRI shows to be 6: facility 1 gives
// 1 * 8 + 6 = 14.
SyslogFields Fields(std::string_view user, std::string_view text, int facility = 1,
                    int32_t offset = 0)
{
    SyslogFields f;
    f.facility = facility;
    f.seconds = 1798194634; // 2026-12-25T10:30:34Z
    f.micros = 42;
    // Seconds east of UTC. The seconds above stay UTC and only the printed time moves: with 5 *
    // 3600 + 1800, 10:30:34 is written as 16:00:34 followed by +05:30.
    f.utcOffset = offset;
    f.hostname = "box";
    f.userName = user;
    f.processId = 4660;
    f.threadId = 2;
    // Thread and slot have no header field, so they are expected as the tid and slot parameters of
    // the structured data, while the process id is the PROCID.
    f.slot = 17;
    f.text = text;
    return f;
}

TEST(SyslogMessage, HeaderStructuredDataAndText)
{
    // Longer than the 48 characters RFC 5424 allows an APP-NAME: the header must hold 48 of them,
    // the user parameter all 60.
    static const std::string kLongName(60, 'n');
    const std::string sd = "[qelm@32473 user=\"";
    // The user name appears twice under different rules. In APP-NAME a space and the byte 0xE9
    // become underscores and an empty name becomes "-"; in the user parameter the bytes stay, with
    // a backslash put before a quote, a closing bracket and a backslash. An empty text leaves no
    // space after the structured data. Facility 23 gives a PRI of 23 * 8 + 6 = 190.
    const MessageCase cases[] = {
        {"plain", Fields("ab", "hi"),
         "<14>1 2026-12-25T10:30:34.000042+00:00 box ab 4660 - " + sd +
             "ab\" tid=\"2\" slot=\"17\"] hi"},
        {"local7, offset east", Fields("ab", "hi", 23, 5 * 3600 + 1800),
         "<190>1 2026-12-25T16:00:34.000042+05:30 box ab 4660 - " + sd +
             "ab\" tid=\"2\" slot=\"17\"] hi"},
        {"offset west", Fields("ab", "hi", 1, -3 * 3600),
         "<14>1 2026-12-25T07:30:34.000042-03:00 box ab 4660 - " + sd +
             "ab\" tid=\"2\" slot=\"17\"] hi"},
        {"empty name and text", Fields("", ""),
         "<14>1 2026-12-25T10:30:34.000042+00:00 box - 4660 - " + sd + "\" tid=\"2\" slot=\"17\"]"},
        {"name with space, quote, bracket, backslash, byte 0xE9", Fields("a b\"]\\\xE9", "x"),
         "<14>1 2026-12-25T10:30:34.000042+00:00 box a_b\"]\\_ 4660 - " + sd +
             "a b\\\"\\]\\\\\xE9\" tid=\"2\" slot=\"17\"] x"},
        {"text keeps its own bytes", Fields("u", "a\r\nb\xFF]\""),
         "<14>1 2026-12-25T10:30:34.000042+00:00 box u 4660 - " + sd +
             "u\" tid=\"2\" slot=\"17\"] a\r\nb\xFF]\""},
        {"APP-NAME cut at 48", Fields(kLongName, "t"),
         "<14>1 2026-12-25T10:30:34.000042+00:00 box " + std::string(48, 'n') + " 4660 - " + sd +
             std::string(60, 'n') + "\" tid=\"2\" slot=\"17\"] t"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendSyslogMessage(c.fields, out);
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

// A syslog message passed on keeps the header it came with, through the
// pending record the queue holds, as the sender builds it.
TEST(SyslogMessage, RelayedMessageKeepsItsOwnHeader)
{
    static const std::string kLongProc(140, '7');
    // Severity and offset are columns of their own because they belong to the record's
    // SyslogFields, not to the SyslogRelay.
    struct RelayCase {
        const char* what;
        SyslogRelay relay;
        int severity;
        int32_t offset;
        std::string text;
        std::string expected;
    };
    // Facility 16 is the default here while the record below is built with 1, so an expected PRI
    // of 16 * 8 + 6 = 134 shows that the relayed facility wins.
    auto relay = [](std::string_view host, std::string_view app, std::string_view proc, std::string_view msgId,
                    std::string_view sd, int facility = 16, bool hasTime = true, bool bom = false) {
        SyslogRelay r;
        r.facility = facility;
        // When false, the timestamp is written as "-", even though the record itself still has its
        // seconds set.
        r.hasTime = hasTime;
        r.hostname = host;
        r.appName = app;
        r.procId = proc;
        r.msgId = msgId;
        r.structuredData = sd;
        r.bom = bom;
        return r;
    };
    // 32 characters is the longest SD-ID the grammar allows, so this one stays structured data;
    // the one of 33 below moves into the text.
    static const std::string kId32 = "[" + std::string(32, 'i') + "]";
    // Empty relay fields must come out as "-", not be filled from the record or the receiver's
    // settings. The PRI joins the relay's facility with the record's severity: 16 * 8 + 3 = 131 in
    // the first row, 4 * 8 + 7 = 39 in the last.
    const RelayCase cases[] = {
        {"every field its own, facility not the URL's", relay("web1", "nginx", "812", "ID47", "[a@1 k=\"v\\]\"][b@2]"),
         3, 2 * 3600, "disk full",
         "<131>1 2026-12-25T12:30:34.000042+02:00 web1 nginx 812 ID47 [a@1 k=\"v\\]\"][b@2] disk full"},
        {"nil fields stay nil, no own time", relay("", "", "", "", "", 1, false), 5, 0, "x",
         "<13>1 - box - - - - x"},
        {"PROCID not a number, kept as written", relay("h", "cron", "abc-9", "-", ""), 6, -5 * 3600, "",
         "<134>1 2026-12-25T05:30:34.000042-05:00 h cron abc-9 - -"},
        {"the BOM goes with the text", relay("h", "a", "1", "m", "", 16, true, true), 6, 0, "\xC3\xA9t\xC3\xA9",
         "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m - \xEF\xBB\xBF\xC3\xA9t\xC3\xA9"},
        // Structured data the input took but a strict receiver would not:
        // a ']' in a value is escaped; an element not of the grammar
        // leaves SD nil and leads the text, whole.
        {"an unescaped ] in a value escaped", relay("h", "a", "1", "m", "[x@1 k=\"a]b\" j=\"\\\"\"]"), 6, 0, "t",
         "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m [x@1 k=\"a\\]b\" j=\"\\\"\"] t"},
        {"a parameter with no value, no text", relay("h", "a", "1", "m", "[x@1 y][z@2]"), 6, 0, "",
         "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m - [x@1 y][z@2]"},
        {"not of the grammar, after the BOM", relay("h", "a", "1", "m", "[x@1 y=z]", 16, true, true), 6, 0, "t",
         "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m - \xEF\xBB\xBF[x@1 y=z] t"},
        {"an SD-ID of 32 is one", relay("h", "a", "1", "m", kId32), 6, 0, "t",
         "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m " + kId32 + " t"},
        {"a BSD TAG with a space made printable, PROCID cut at 128",
         relay("h", "my tag", kLongProc, "", "", 4), 7, 0, "t",
         "<39>1 2026-12-25T10:30:34.000042+00:00 h my_tag " + std::string(128, '7') + " - - t"},
    };
    for (const auto& c : cases) {
        // The user name, process id, thread and slot set here must not show in the output: a
        // relayed message has its own APP-NAME and PROCID and gets no qelm element.
        SyslogFields f = Fields("ignored-user", c.text, 1, c.offset);
        // The relay is held by pointer, so it must outlive both encodings below; the cases array
        // does.
        f.relay = &c.relay;
        f.severity = c.severity;
        std::string direct, pending, built;
        AppendSyslogMessage(f, direct);
        EXPECT_EQ(direct, c.expected) << c.what;
        EncodePending(f, pending);
        // Facility 1 and host "box" are what a client's record would take. A relayed one must
        // ignore them, so a nil host stays "-" after the queue too.
        ASSERT_TRUE(AppendPendingMessage(pending, 1, "box", built)) << c.what;
        EXPECT_EQ(built, c.expected) << c.what << ": through the queue";
        // A pending record cut anywhere is refused, never read past.
        for (size_t n = 0; n + c.text.size() < pending.size(); n += 7) {
            // The loop bound makes each cut remove more bytes than the text is long, so it reaches
            // into what lies besides the text. The bound is written as a sum because a subtraction
            // of unsigned sizes could wrap.
            std::string out;
            EXPECT_FALSE(AppendPendingMessage(std::string_view(pending).substr(0, n), 1, "box", out))
                << c.what << " cut at " << n;
        }
    }
    // Each other form the input takes that a strict receiver refuses.
    static const std::string kId33 = "[" + std::string(33, 'i') + "]";
    // Each form fails the grammar in one place, such as a missing quote, a doubled space, a tab or
    // an SD-ID one character too long. Nothing may be lost: "[]" must give "- [] t", nil
    // structured data with the element at the head of the text.
    for (std::string_view sd : {std::string_view("[]"), std::string_view("[x@1 y=z]"),
                                std::string_view("[x@1  y=\"1\"]"), std::string_view("[x@1\ty=\"1\"]"),
                                std::string_view("[x\n]"), std::string_view("[x@1 y=\"1\" ]"),
                                std::string_view("[x=1 y=\"1\"]"), std::string_view("[x@1 \"y\"=\"1\"]"),
                                std::string_view(kId33)}) {
        SyslogRelay r = relay("h", "a", "1", "m", sd);
        SyslogFields f = Fields("ignored-user", "t", 1, 0);
        f.relay = &r;
        std::string out;
        AppendSyslogMessage(f, out);
        EXPECT_EQ(out, "<134>1 2026-12-25T10:30:34.000042+00:00 h a 1 m - " + std::string(sd) + " t") << sd;
    }

    // A client's record beside them is as before.
    std::string pending, built;
    // No relay is set, so this record takes the facility and host given to AppendPendingMessage,
    // and the bytes equal those of the "plain" case above.
    EncodePending(Fields("ab", "hi"), pending);
    ASSERT_TRUE(AppendPendingMessage(pending, 1, "box", built));
    EXPECT_EQ(built, "<14>1 2026-12-25T10:30:34.000042+00:00 box ab 4660 - [qelm@32473 user=\"ab\" tid=\"2\" "
                     "slot=\"17\"] hi");
}

TEST(SyslogMessage, DropNoticeIsAWarningOfItsOwn)
{
    std::string out;
    // Severity 4 is warning, so facility 16 gives 16 * 8 + 4 = 132. The count 3512 must appear
    // both as the dropped parameter and in the text.
    AppendDropNotice(16, 1798194634, 5, 0, "box", 99, 3512, out);
    EXPECT_EQ(out, "<132>1 2026-12-25T10:30:34.000005+00:00 box qelm 99 - "
                   "[qelm@32473 dropped=\"3512\"] 3512 messages were dropped: the receiver was "
                   "away and both queue bounds were full");
}

TEST(SyslogMessage, Framings)
{
    // Octet counting leaves the body alone and puts its length in bytes first: "a\r\nb\n" is 5.
    // Line framing ends a message at LF, so a line end inside must be rewritten as # and three
    // octal digits, CR as #015 and LF as #012; left as it is, it would split the message. An empty
    // message still makes a frame.
    const struct {
        std::string msg, octets, line;
    } cases[] = {
        {"abc", "3 abc", "abc\n"},
        {"", "0 ", "\n"},
        {"a\r\nb\n", "5 a\r\nb\n", "a#015#012b#012\n"},
        {std::string(1000, 'x'), "1000 " + std::string(1000, 'x'), std::string(1000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        std::string o, l;
        AppendOctetCounted(c.msg, o);
        AppendLineFramed(c.msg, l);
        EXPECT_EQ(o, c.octets);
        EXPECT_EQ(l, c.line);
    }
}

TEST(SyslogMessage, FacilityNames)
{
    // Zero is a real facility, so a name that is not known gives -1. Names match in lower case
    // only.
    EXPECT_EQ(FacilityByName("kern"), 0);
    EXPECT_EQ(FacilityByName("user"), 1);
    EXPECT_EQ(FacilityByName("local0"), 16);
    EXPECT_EQ(FacilityByName("local7"), 23);
    EXPECT_EQ(FacilityByName("USER"), -1);
    EXPECT_EQ(FacilityByName(""), -1);
}

TEST(ForwardUrl, Accepted)
{
    // One target serves all the URLs in turn, so values left by an earlier one must not show
    // through: udp expects a spool of 0 after a relp URL asked for 2G.
    ForwardTarget t;
    std::string err;
    ASSERT_TRUE(ParseForwardUrl("tcp://logs.example:514", t, err)) << err;
    EXPECT_EQ(t.scheme, Scheme::Tcp);
    EXPECT_EQ(t.host, "logs.example");
    EXPECT_EQ(t.port, "514");
    EXPECT_FALSE(t.lineFraming);
    EXPECT_EQ(t.facility, 1);
    // The URL names neither bound, so these are the defaults, 8 MiB of memory and 1 GiB of spool.
    EXPECT_EQ(t.memoryBound, 8ull << 20);
    EXPECT_EQ(t.spoolBound, 1ull << 30);

    ASSERT_TRUE(ParseForwardUrl("tcp://[::1]:6000/?framing=lf&facility=local4&memory=64k&spool=0&retry=500",
                                t, err))
        << err;
    // The brackets only keep the address's colons apart from the port's and are not part of the
    // host.
    EXPECT_EQ(t.host, "::1");
    EXPECT_EQ(t.port, "6000");
    EXPECT_TRUE(t.lineFraming);
    EXPECT_EQ(t.facility, 20);
    EXPECT_EQ(t.memoryBound, 64ull << 10);
    EXPECT_EQ(t.spoolBound, 0u);
    EXPECT_EQ(t.retryMaxMs, 500u);

    ASSERT_TRUE(ParseForwardUrl("relp://10.0.0.1:2514?spool=2G", t, err)) << err;
    EXPECT_EQ(t.scheme, Scheme::Relp);
    EXPECT_EQ(t.spoolBound, 2ull << 30);
    EXPECT_EQ(t.answerTimeoutS, 90u);
    ASSERT_TRUE(ParseForwardUrl("relp://10.0.0.1:2514?timeout=5", t, err)) << err;
    EXPECT_EQ(t.answerTimeoutS, 5u);

    ASSERT_TRUE(ParseForwardUrl("tls://h:6514", t, err)) << err;
    EXPECT_EQ(t.scheme, Scheme::Tls);
    EXPECT_EQ(t.caFile, "");

    ASSERT_TRUE(ParseForwardUrl("udp://h:514", t, err)) << err;
    EXPECT_EQ(t.scheme, Scheme::Udp);
    EXPECT_EQ(t.maxDatagram, 2048u);
    EXPECT_EQ(t.spoolBound, 0u) << "a datagram waits for nobody";
    // Both ends of the accepted range; 479 and 65508 are refused in the next test.
    for (unsigned max : {480u, 65507u}) {
        ASSERT_TRUE(ParseForwardUrl("udp://[::1]:514?max=" + std::to_string(max) + "&facility=local1&memory=1M",
                                    t, err))
            << err;
        EXPECT_EQ(t.maxDatagram, max);
        EXPECT_EQ(t.facility, 17);
    }
}

TEST(ForwardUrl, RefusedWithTheReason)
{
    // The reason is a part of the error text, not all of it. Options depend on the scheme: max is
    // for udp, framing for tcp, timeout for relp and ca for tls, and elsewhere each is unknown.
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"unix:/dev/log", "must start with"},
        {"udp://h:514?max=479", "max must be 480 to 65507"},
        {"udp://h:514?max=65508", "max must be 480 to 65507"},
        {"udp://h:514?spool=1M", "udp keeps no spool"},
        {"udp://h:514?framing=lf", "unknown option: framing"},
        {"udp://h:514?timeout=5", "unknown option: timeout"},
        {"udp://h:514?ca=/dev/null", "unknown option: ca"},
        {"tcp://h:514?max=1000", "unknown option: max"},
        {"TCP://h:514", "must start with"},
        {"tcp://h", "no :PORT"},
        {"tcp://:514", "no host"},
        {"tcp://h:", "port"},
        {"tcp://h:0", "port"},
        {"tcp://h:65536", "port"},
        {"tcp://h:51x", "port"},
        {"tcp://::1:514", "brackets"},
        {"tcp://[::1]514", "[ADDRESS]:PORT"},
        {"tcp://h:514?framing", "without a value"},
        {"tcp://h:514?framing=crlf", "framing"},
        {"tcp://h:514?ca=/dev/null", "unknown option: ca"},
        {"relp://h:514?framing=lf", "unknown option: framing"},
        {"tcp://h:514?memory=0", "memory"},
        {"tcp://h:514?spool=1T", "spool"},
        {"tcp://h:514?retry=5", "retry"},
        {"relp://h:514?timeout=0", "timeout must be 1 to 3600"},
        {"relp://h:514?timeout=3601", "timeout must be 1 to 3600"},
        {"tcp://h:514?timeout=5", "unknown option: timeout"},
        {"tcp://h:514?facility=Local0", "facility"},
        {"tls://h:514?ca=/nonexistent/ca.pem", "ca file cannot be read"},
        {"tls://h:514?cert=/dev/null", "together"},
        {"tls://h:514?cert=/etc/passwd&key=/nonexistent", "key file cannot be read"},
        {"tcp://127.0.0.1\nEVIL LINE:15514", "control character"},
        {"tcp://127.0.0.1:15514?facility=mail\r", "control character"},
        {"tcp://h:514\x7f", "control character"},
        {"tcp://h:514?facility=local0&facility=mail", "option given twice: facility"},
        {"tcp://h:514?spool=0&memory=1M&spool=1M", "option given twice: spool"},
        {"tcp://user:pw@h:514", "user name or password"},
        {"relp://user@h:514", "user name or password"},
        {"tcp://[::1]", "[ADDRESS]:PORT"},
        {"tcp://[]:514", "no host"},
    };
    for (const auto& c : cases) {
        ForwardTarget t;
        std::string err;
        EXPECT_FALSE(ParseForwardUrl(c.url, t, err)) << c.url;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.url << ": " << err;
        // Position 0 means that the error starts with this prefix.
        EXPECT_EQ(err.find("cannot forward to "), 0u) << err;
        // One of the URLs contains a line feed; the error about it must still be a single line.
        EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
}

TEST(ForwardUrl, Sizes)
{
    // Suffixes k, M and G are powers of 1024 in either case, so "4k" is 4096. The twenty nines
    // exceed 64 bits and must be refused, not wrapped. The bytes column counts only where ok is
    // true.
    const struct {
        const char* s;
        bool ok;
        uint64_t bytes;
    } cases[] = {{"4096", true, 4096}, {"4k", true, 4096}, {"16M", true, 16ull << 20},
                 {"1g", true, 1ull << 30}, {"", false, 0}, {"k", false, 0},
                 {"1.5M", false, 0}, {"-1", false, 0}, {"99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        uint64_t b = 0;
        EXPECT_EQ(ParseSize(c.s, b), c.ok) << c.s;
        if (c.ok) {
            EXPECT_EQ(b, c.bytes) << c.s;
        }
    }
}

} // namespace
