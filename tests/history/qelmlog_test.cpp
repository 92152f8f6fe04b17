/*
 * qelm-log against histories the real logger made (three runs of chosen
 * records), while the logger floods, and over segments damaged, torn or
 * in a refused directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "client/client.h"
#include "platform/kernel/history_cursor.h"
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_writer.h"
#include "platform/kernel/state_dir.h"
#include "tests/common/sys_util.h"
#include "tests/history/history_fixture.h"

namespace {

using namespace qelm::kernel;
using namespace qelm_history_test;

// The newest record's number in dir, 0 when there is none.
uint64_t Newest(const std::string& dir) {
    HistoryCursor c;
    std::string why;
    return c.Open(dir, why) && c.SeekNewest() ? c.Record().number : 0;
}

class QelmLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        base_ = qelm_test::UseRuntimeDir("qelm-hlq");
        dir_ = base_ + "/state/qelm/history";
        env_ = {"XDG_STATE_HOME=" + base_ + "/state"};
    }
    void TearDown() override { ClientClose(); }

    // One run of the logger that takes these records: (user, pid, text).
    struct Sent {
        const char* user;
        unsigned pid;
        const char* text;
    };
    void LoggerRun(std::initializer_list<Sent> records) {
        uint64_t before = Newest(dir_);
        pid_t logger = StartLogger(base_);
        ASSERT_TRUE(qelm_test::WaitFor([&] { return Newest(dir_) > before; }, 60000));  // its start
        ASSERT_TRUE(OpenClient());
        uint64_t started = Newest(dir_);
        for (const Sent& s : records) SendAs(s.user, s.pid, 1, s.text);
        ClientClose();
        ASSERT_TRUE(qelm_test::WaitFor([&] { return Newest(dir_) >= started + records.size(); }));
        StopLogger(logger);
    }
    // One segment written here, no logger: eve's start record, then these.
    void WriteEntries(const std::vector<HistoryEntry>& entries) {
        HistoryWriter w;
        HistoryEntry start;
        start.user = "eve";
        start.text = "qelm 0 started, pid 1";
        std::string why, say;
        ASSERT_TRUE(w.Open(dir_, 16ull << 20, start, why, say)) << why;
        for (const HistoryEntry& e : entries) ASSERT_TRUE(w.Append(e, say));
    }
    // The same with eve's records of these texts, arriving now.
    void WriteRecords(const std::vector<std::string>& texts) {
        std::vector<HistoryEntry> entries(texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            entries[i].user = "eve";
            entries[i].text = texts[i];
            entries[i].timeNs = HistoryNowNs();
        }
        WriteEntries(entries);
    }
    Ran Log(std::vector<std::string> args) {
        args.insert(args.begin(), QELM_LOG);
        return qelm_history_test::Run(args, env_);
    }

    std::string base_, dir_;
    std::vector<std::string> env_;
};

// The lines of out, without the runs' start records.
std::vector<std::string> ClientLines(const std::string& out) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl - at);
        if (line.rfind("qelm ", 0) != 0 || line.find(" started, pid ") == std::string::npos) lines.push_back(line);
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

// Waits until the wall clock is in a new second; returns that second.
time_t NextSecond() {
    time_t now = time(nullptr);
    qelm_test::WaitFor([&] { return time(nullptr) > now; });
    return time(nullptr);
}

TEST_F(QelmLogTest, SelectionsOverThreeRuns) {
    LoggerRun({{"alice", 100, "one apple"}, {"bob", 200, "two Banana"}});
    LoggerRun({{"alice", 100, "three cherry"}, {"carol", 300, "four apple pie\nsecond line\n"}});
    // A second boundary between the second run and the third, for the times.
    time_t gap = NextSecond();
    NextSecond();
    LoggerRun({{"bob", 200, "error: five 42"}, {"alice", 101, "six APPLE"}});

    char full[32], clock[16];
    struct tm tm;
    localtime_r(&gap, &tm);
    strftime(full, sizeof full, "%Y-%m-%d %H:%M:%S", &tm);
    strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    using L = std::vector<std::string>;
    struct Case {
        std::vector<std::string> args;
        L lines;
    } cases[] = {
        {{}, {"one apple", "two Banana", "three cherry", "four apple pie\xe2\x8f\x8esecond line", "error: five 42", "six APPLE"}},
        {{"-n", "2"}, {"error: five 42", "six APPLE"}},
        {{"-n", "1", "-u", "alice"}, {"six APPLE"}},
        {{"-n", "0"}, {}},
        {{"-u", "alice"}, {"one apple", "three cherry", "six APPLE"}},
        {{"-u", "alice", "--user", "carol"}, {"one apple", "three cherry", "four apple pie\xe2\x8f\x8esecond line", "six APPLE"}},
        {{"--pid", "200"}, {"two Banana", "error: five 42"}},
        {{"-g", "apple"}, {"one apple", "four apple pie\xe2\x8f\x8esecond line", "six APPLE"}},
        {{"--grep", "banana"}, {"two Banana"}},
        {{"-g", "re:^t"}, {"two Banana", "three cherry"}},
        {{"-g", "re:[0-9]+"}, {"error: five 42"}},
        {{"-g", "apple", "-u", "alice", "--pid", "101"}, {"six APPLE"}},
        {{"--run", "0"}, {"error: five 42", "six APPLE"}},
        {{"--run", "-1"}, {"three cherry", "four apple pie\xe2\x8f\x8esecond line"}},
        {{"--run", "1"}, {"one apple", "two Banana"}},
        {{"--run", "-1", "-n", "1"}, {"four apple pie\xe2\x8f\x8esecond line"}},
        {{"--run", "-5"}, {}},
        {{"--since", full}, {"error: five 42", "six APPLE"}},
        {{"--since", clock}, {"error: five 42", "six APPLE"}},
        {{"--until", full}, {"one apple", "two Banana", "three cherry", "four apple pie\xe2\x8f\x8esecond line"}},
        {{"--until", full, "-n", "1"}, {"four apple pie\xe2\x8f\x8esecond line"}},
        {{"--since", "-1d", "--pid", "300"}, {"four apple pie\xe2\x8f\x8esecond line"}},
        {{"--since", "yesterday", "-u", "bob"}, {"two Banana", "error: five 42"}},
        {{"--all-lines", "-g", "pie"}, {"four apple pie", "second line"}},
        {{"--level", "err"}, {"error: five 42"}},
        {{"--level", "warning", "-u", "alice"}, {}},
        {{"--level", "crit"}, {}},
        {{"-g", "nothing like it"}, {}},
    };
    for (const Case& k : cases) {
        std::string trace;
        for (const std::string& a : k.args) trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"-o", "raw"});
        Ran r = Log(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ClientLines(r.out), k.lines);
        EXPECT_EQ(r.err, "");
    }

    // The short form names the sender; the run starts are there.
    Ran s = Log({"-u", "carol", "--no-pager"});
    ASSERT_EQ(s.status, 0);
    std::vector<std::string> lines = ClientLines(s.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" carol[300/1]: four apple pie\xe2\x8f\x8esecond line"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], 'T');
    Ran all = Log({"-o", "raw"});
    EXPECT_EQ(ClientLines(all.out).size() + 3, std::count(all.out.begin(), all.out.end(), '\n'));

    // And the syslog form, as forwarding sends it.
    Ran sys = Log({"-o", "syslog", "-u", "bob", "-n", "1"});
    ASSERT_EQ(sys.status, 0);
    EXPECT_NE(sys.out.find(" bob 200 - [qelm@32473 user=\"bob\" tid=\"1\" slot=\""), std::string::npos) << sys.out;
    EXPECT_NE(sys.out.find("] error: five 42\n"), std::string::npos) << sys.out;
    EXPECT_EQ(sys.out.rfind("<11>1 ", 0), 0u) << sys.out;  // user.err
}

TEST_F(QelmLogTest, RefusedCommandLinesAndMissingHistory) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* said;
    } cases[] = {
        {{"-n", "x"}, 2, "-n needs a count"},
        {{"--since", "soon"}, 2, "not a time"},
        {{"--until", "25:00"}, 2, "not a time"},
        {{"-o", "xml"}, 2, "-o needs"},
        {{"-g", "re:("}, 2, "bad regular expression"},
        {{"--level", "loud"}, 2, "--level needs"},
        {{"--run", "last"}, 2, "--run needs"},
        {{"--time", "own"}, 2, "--time needs arrival or sent, not 'own'"},
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"-n"}, 2, "needs a value"},
        {{"stray"}, 2, "unexpected argument"},
        {{}, 1, "does not exist"},  // no logger ever ran here
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.empty() ? "" : k.args[0]);
        Ran r = Log(k.args);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(k.said), std::string::npos) << r.err;
    }
    Ran help = Log({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--follow"), std::string::npos);
}

// -f prints what a flooding client sends while it comes, then ends on
// SIGINT with status 0.
TEST_F(QelmLogTest, FollowWhileTheLoggerFloods) {
    LoggerRun({{"alice", 1, "before"}});
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t follower = fork();
    if (follower == 0) {
        putenv(const_cast<char*>(env_[0].c_str()));
        dup2(out[1], 1);
        close(out[0]);
        execl(QELM_LOG, "qelm-log", "-f", "-n", "1", "-o", "raw", (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string got;
    auto read = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    };
    // The last record first, then the logger starts again and floods.
    ASSERT_TRUE(qelm_test::WaitFor([&] {
        read();
        return got == "before\n";
    }));
    pid_t logger = StartLogger(base_);
    ASSERT_TRUE(OpenClient());
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; i++) ClientPrintf("flood %d", i);
    ClientClose();
    std::string last = "flood " + std::to_string(kFlood - 1) + "\n";
    EXPECT_TRUE(qelm_test::WaitFor([&] {
        read();
        return got.find(last) != std::string::npos;
    }, 60000));
    kill(follower, SIGINT);
    int status;
    waitpid(follower, &status, 0);
    read();
    close(out[0]);
    StopLogger(logger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines = ClientLines(got);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFlood) + 1) << got.substr(0, 200);
    EXPECT_EQ(lines[0], "before");
    for (int i = 0; i < kFlood; i++) ASSERT_EQ(lines[static_cast<size_t>(i) + 1], "flood " + std::to_string(i));
}

// Text that is UTF-8 and bytes that are not come out of -o json so that
// Python's json module gives every byte back.
TEST_F(QelmLogTest, JsonCarriesEveryByte) {
    const std::vector<std::string> texts = {
        "plain \"quoted\" \\ back",
        "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x99\x82",
        "bad \xff\xfe bytes",
        "cut \xc3",
        "surrogate \xed\xa0\x80 and overlong \xc0\xaf",
        "tab\tbell\x07 line\nend",
    };
    pid_t logger = StartLogger(base_);
    ASSERT_TRUE(OpenClient());
    for (const std::string& t : texts) SendAs("d\xc3\xa9" "bora", 7, 2, t);
    ClientClose();
    ASSERT_TRUE(qelm_test::WaitFor([&] { return Newest(dir_) >= texts.size() + 1; }));
    StopLogger(logger);

    std::string json = base_ + "/out.json";
    Ran r = Log({"-o", "json", "-u", "d\xc3\xa9" "bora"});
    ASSERT_EQ(r.status, 0) << r.err;
    qelm_test::WriteFile(json, r.out);
    Ran py = qelm_history_test::Run({"/usr/bin/python3", "-c",
                  "import json,sys\n"
                  "for line in open(sys.argv[1], encoding='utf-8'):\n"
                  "    o = json.loads(line)\n"
                  "    assert set(o) == {'time','sent','record','user','pid','tid','slot','peer','level','text'}, o\n"
                  "    assert o['pid'] == 7 and o['tid'] == 2 and o['peer'] is None and o['level'] is None\n"
                  "    assert o['sent'] is None\n"
                  "    assert isinstance(o['slot'], int) and isinstance(o['record'], int)\n"
                  "    print(o['user'].encode('utf-8', 'surrogateescape').hex(),\n"
                  "          o['text'].encode('utf-8', 'surrogateescape').hex())\n",
                  json});
    ASSERT_EQ(py.status, 0) << py.err;
    std::string want;
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    for (std::string t : texts) {
        // The client sends each line feed as CR LF (the wire's rule).
        for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 2)) t.insert(at, "\r");
        want += hex("d\xc3\xa9" "bora") + " " + hex(t) + "\n";
    }
    EXPECT_EQ(py.out, want);
}

// A record's own time in each form: json's "sent" as the sender wrote it
// (its offset), and --time sent in short's column and syslog's TIMESTAMP;
// without one, "sent" is null and --time sent prints the arrival, marked
// in short.  The arrival is in the reader's zone (two hours east here).
TEST_F(QelmLogTest, OwnTimeInEachForm) {
    struct Case {
        const char* text;
        int64_t sentNs;
        int32_t sentOffset;
        const char* shown;  // the time --time sent prints
    } cases[] = {
        {"no own time", kNoSentTime, 0, "2027-01-15T10:00:00.000000+02:00"},
        {"at plus five thirty", 1577860200250000000, 19800, "2020-01-01T12:00:00.250000+05:30"},
        {"before 1970", -86400500000000, -3600, "1969-12-30T22:59:59.500000-01:00"},
    };
    std::vector<HistoryEntry> entries;
    for (const Case& c : cases) {
        HistoryEntry e;
        e.user = "sys";
        e.pid = 7;
        e.text = c.text;
        e.timeNs = 1'800'000'000'000'000'000;  // 2027-01-15T08:00:00Z
        e.sentNs = c.sentNs;
        e.sentOffset = c.sentOffset;
        entries.push_back(e);
    }
    ASSERT_NO_FATAL_FAILURE(WriteEntries(entries));
    env_.push_back("TZ=XST-2");
    Ran json = Log({"-o", "json", "-u", "sys"});
    Ran shortForm = Log({"--time", "sent", "-u", "sys"});
    Ran syslog = Log({"--time", "sent", "-o", "syslog", "-u", "sys"});
    Ran arrival = Log({"--time", "arrival", "-u", "sys"});
    for (const Ran* r : {&json, &shortForm, &syslog, &arrival}) ASSERT_EQ(r->status, 0) << r->err;
    std::vector<std::string> j = ClientLines(json.out), sh = ClientLines(shortForm.out), sy = ClientLines(syslog.out),
                             ar = ClientLines(arrival.out);
    ASSERT_EQ(j.size(), std::size(cases));
    ASSERT_EQ(sh.size(), std::size(cases));
    ASSERT_EQ(sy.size(), std::size(cases));
    ASSERT_EQ(ar.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        bool own = c.sentNs != kNoSentTime;
        std::string sent = own ? "\"sent\":\"" + std::string(c.shown) + "\"" : "\"sent\":null";
        EXPECT_NE(j[i].find("\"time\":\"2027-01-15T10:00:00.000000+02:00\"," + sent + ","), std::string::npos) << j[i];
        EXPECT_EQ(sh[i], std::string(c.shown) + (own ? " " : "~ ") + "sys[7/0]: " + c.text);
        EXPECT_NE(sy[i].find(std::string(" ") + c.shown + " "), std::string::npos) << sy[i];
        EXPECT_EQ(ar[i], "2027-01-15T10:00:00.000000+02:00 sys[7/0]: " + std::string(c.text));
    }
}

// A segment with a damaged record and one torn at its end (the logger
// killed): what is whole is printed, the damage said once on stderr.
TEST_F(QelmLogTest, DamagedAndTornSegments) {
    ASSERT_NO_FATAL_FAILURE(WriteRecords({"whole 0", "whole 1", "whole 2", "whole 3", "whole 4"}));
    std::string path = HistorySegmentPath(dir_, 1);
    {
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(path, true, why));
        // The third record's text, then half a record behind the end.
        uint64_t off = kSegmentHeaderSize, padded;
        HistoryRecord r;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(m.RecordAt(off, m.CommittedEnd(), &r, &padded));
            off += padded;
        }
        m.Base()[off + kRecordHeaderSize + 3] ^= 0x20;
        m.Header()->flags = 0;
    }
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    RecordHeader torn{};
    torn.magic = kRecordMagic;
    torn.length = 300;
    {
        SegmentMap m;
        std::string why;
        ASSERT_TRUE(m.Open(path, true, why));
        memcpy(m.Base() + m.CommittedEnd(), &torn, sizeof torn);
    }
    // Read whole, and searched (which skips to the records that may match).
    // The damaged text reads "Whole 2": an expression run over the whole
    // segment lands on it, and it must still not be printed.
    for (auto [how, what] : {std::pair{"-u", "eve"}, {"-g", "WHOLE"}, {"-g", "re:.hole"}}) {
        SCOPED_TRACE(what);
        Ran r = Log({"-o", "raw", how, what});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ClientLines(r.out), (std::vector<std::string>{"whole 0", "whole 1", "whole 3", "whole 4"}));
        EXPECT_EQ(r.err, "qelm-log: 1 damaged record skipped\n");
    }
}

// A search runs over a segment's bytes, headers and all, and tests only the
// records where it lands: a match made of two records' bytes is none, and
// an expression that looks around its match (^ $ \b) sees one record's text.
TEST_F(QelmLogTest, SearchSeesEachRecordAlone) {
    const std::string five = "five xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx needle";
    ASSERT_NO_FATAL_FAILURE(WriteRecords({"one nee", "dle two", "three NeEdLe", "needle four", five, "a@b six"}));
    struct Case {
        const char* pattern;
        std::vector<std::string> want;
    } cases[] = {
        {"needle", {"three NeEdLe", "needle four", five}},
        {"re:nee\\C*dle", {"needle four", five}},
        {"re:^needle", {"needle four"}},
        {"re:needle$", {five}},
        {"re:\\bdle", {"dle two"}},
        {"re:(?i)needle", {"three NeEdLe", "needle four", five}},
        {"A@B", {"a@b six"}},
        {"a`b", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Ran r = Log({"-o", "raw", "-g", c.pattern});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ClientLines(r.out), c.want);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(QelmLogTest, RefusedDirectory) {
    ASSERT_TRUE(MakeDirs(dir_));
    chmod(dir_.c_str(), 0775);
    Ran r = Log({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "qelm-log: no history: history directory " + dir_ + " is writable by group or others\n");
}

// | head: the reader goes away, qelm-log ends at once and says nothing.
TEST_F(QelmLogTest, ReaderGoneEndsQuietly) {
    {
        HistoryWriter w;
        HistoryEntry e;
        e.user = "flo";
        std::string why, say;
        ASSERT_TRUE(w.Open(dir_, 64ull << 20, e, why, say)) << why;
        std::string text(200, 'x');
        e.text = text;
        for (int i = 0; i < 100000; i++) ASSERT_TRUE(w.Append(e, say));
    }
    std::string cmd = "XDG_STATE_HOME='" + base_ + "/state' '" QELM_LOG "' -o raw 2>'" + base_ +
                      "/err' | head -n 3 >/dev/null; echo ${PIPESTATUS[0]}";
    Ran r = qelm_history_test::Run({"/bin/bash", "-c", cmd});
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(qelm_test::ReadFile(base_ + "/err"), "");
}

// qelm-log into a reader that stopped reading (a pager at rest) while the
// bound removed every segment it had listed after the one it was on: once
// read again it goes on with the oldest kept, to the newest record.
TEST_F(QelmLogTest, StalledABoundBehindPrintsOnToTheNewest) {
    HistoryWriter w;
    HistoryEntry e;
    e.user = "flo";
    std::string why, say;
    ASSERT_TRUE(w.Open(dir_, 4ull << 20, e, why, say)) << why;  // 256 KiB segments
    int i = 0;
    auto append = [&] {
        char text[256];
        snprintf(text, sizeof text, "rec %07d %s", i++, std::string(190, 'x').c_str());
        e.text = text;
        return w.Append(e, say);
    };
    while (HistoryListSegments(dir_).size() < 6) ASSERT_TRUE(append());
    w.Flush();
    const std::string listed = HistoryListSegments(dir_).back().path;

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        for (const std::string& v : env_) putenv(const_cast<char*>(v.c_str()));
        execl(QELM_LOG, "qelm-log", "-o", "raw", "--no-pager", (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    // The pipe full: qelm-log waits in a write, its cursor at rest.
    const int room = fcntl(out[0], F_GETPIPE_SZ);
    ASSERT_TRUE(qelm_test::WaitFor([&] {
        int n = 0;
        return ioctl(out[0], FIONREAD, &n) == 0 && n >= room;
    }));
    while (access(listed.c_str(), F_OK) == 0) ASSERT_TRUE(append());
    w.Flush();

    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char last[32];
    snprintf(last, sizeof last, "rec %07d ", i - 1);
    size_t at = got.rfind("\nrec ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.substr(at + 1, strlen(last)), last) << got.size() << " bytes printed";
}

} // namespace
