/*
 * What the view keeps beside each line of the real message area: the
 * record, its part and its sender, found through the item's serial, and
 * senders known again by user name and process id.
 */
#include <atomic>
#include <regex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <vector>

#include "app/view.h"
#include "output/testing.h"
#include "server/server.h"
#include "tests/app/app_fixture.h"

namespace app_test {
namespace {

class LineMetaTest : public AppTest {
protected:
    void SetUp() override {
        LineMetaResetForTest(); // a sender table filled by an earlier test in this process
        AppTest::SetUp();
    }
    // Formats a record as the reader would hand it over.
    void Record(const char *user, USHORT pid, USHORT tid, const std::string &text, USHORT slot = LINE_NO_SLOT) {
        BYTE buf[2048];
        USHORT n = EncodeRecord(buf, sizeof buf, user, pid, tid, text.c_str());
        ASSERT_GT(n, 0);
        if (slot != LINE_NO_SLOT)
            FormatNextRecordSlot(slot);
        FormatRecord(qelm_test::HeapRecord(buf, n), n);
    }
    LONG Count() { return SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMCOUNT, MPVOID, MPVOID)); }
    bool Meta(LONG index, LineMeta *m) {
        ULONG serial = LONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMSERIAL, MPFROMSHORT(index), MPVOID));
        return QueryLineMeta(serial, m);
    }
};

TEST_F(LineMetaTest, EachLineKnowsItsRecordPartAndSender) {
    OutputSettings.idLogging = 1;
    long long before = LineMetaNowMs();
    Record("alice", 0x1a, 3, std::string(300, 'x')); // identity, first, one more
    Record("bob", 0x2b, 4, "short", 17);
    Record("alice", 0x1a, 5, "again");
    OutputSettings.idLogging = 0;
    ConnectedUsersReport();

    struct Want {
        int part;
        const char *user;
        USHORT tid;
    } want[] = {
        {LINE_PART_IDENTITY, "alice", 3}, {LINE_PART_FIRST, "alice", 3}, {LINE_PART_MORE, "alice", 3},
        {LINE_PART_IDENTITY, "bob", 4},   {LINE_PART_FIRST, "bob", 4},   {LINE_PART_IDENTITY, "alice", 5},
        {LINE_PART_FIRST, "alice", 5},
    };
    ViewClient clients[VIEW_MAX_CLIENTS];
    USHORT nClients = QueryViewClients(clients, VIEW_MAX_CLIENTS);
    LineMeta m;
    ASSERT_TRUE(Meta(0, &m)); // Begin...
    EXPECT_EQ(m.record, 0u);
    EXPECT_EQ(m.client, LINE_NO_CLIENT);
    ULONG record = 0;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(Meta(1 + i, &m));
        EXPECT_EQ(m.part, want[i].part);
        EXPECT_EQ(m.threadId, want[i].tid);
        ASSERT_LT(m.client, nClients);
        EXPECT_STREQ(clients[m.client].userName, want[i].user);
        EXPECT_GE(m.arrivalMs, before);
        EXPECT_EQ(m.slot, want[i].tid == 4 ? 17 : LINE_NO_SLOT); // bob's record came on slot 17
        if (m.part == LINE_PART_IDENTITY)
            EXPECT_GT(m.record, record);
        else
            EXPECT_EQ(m.record, record);
        record = m.record;
    }
    // alice came twice with one process id: one sender, two records.
    ASSERT_TRUE(Meta(1, &m));
    EXPECT_EQ(clients[m.client].records, 2u);
    // The report's lines come from no record.
    for (LONG i = 8; i < Count(); i++) {
        ASSERT_TRUE(Meta(i, &m));
        EXPECT_EQ(m.record, 0u);
    }
}

// Once the area is full every line still finds its own entry: the ring is
// found by serial, not by index, while the oldest lines leave.
TEST_F(LineMetaTest, EntriesFollowTheirLinesThroughAFullArea) {
    for (int i = 0; i < 1000; i++)
        Record("u", (USHORT)(i % 7), 1, "line " + std::to_string(i));
    LONG n = Count();
    ASSERT_TRUE(n == 299 || n == 300);
    for (LONG i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        LineMeta m;
        ASSERT_TRUE(Meta(i, &m));
        char text[64];
        WinSendMsg(appState.hwndList, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof text), MPFROMP(text));
        int k = atoi(text + 5);
        EXPECT_EQ(m.processId, k % 7) << text;
    }
}

// The reader formats records while the main thread appends lines of its
// own (the Connected Users report does) and two forwarders theirs, each
// from its own thread: each item still finds its own entry, and the lines
// of no record none from a record.  The list takes every line straight
// from its thread, so the reader starts once each of the others has a line
// in, or it could be done before they append any.
TEST_F(LineMetaTest, ThreadsAppendingAtOnceKeepEveryLineWithItsEntry) {
    const int kForwarders = 2;
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        HAB hab2 = WinInitialize(0);
        HMQ hmq2 = WinCreateMsgQueue(hab2, 0);
        while (started < 1 + kForwarders)
            std::this_thread::yield();
        for (int i = 0; i < 2000; i++)
            Record("r", 7, 1, "record " + std::to_string(i));
        WinDestroyMsgQueue(hmq2);
        WinTerminate(hab2);
        done = true;
    });
    std::vector<std::thread> forwarders;
    for (int k = 0; k < kForwarders; k++)
        forwarders.emplace_back([&, k] {
            HAB hab2 = WinInitialize(0);
            HMQ hmq2 = WinCreateMsgQueue(hab2, 0);
            for (int n = 0; !done; n++) {
                AppendLine(appState.hwndList, ("own fwd" + std::to_string(k) + " " + std::to_string(n)).c_str());
                if (n == 0)
                    started++;
            }
            WinDestroyMsgQueue(hmq2);
            WinTerminate(hab2);
        });
    int own = 0;
    while (!done) {
        AppendLine(appState.hwndList, ("own main " + std::to_string(own++)).c_str());
        if (own == 1)
            started++;
        QMSG qmsg;
        while (WinPeekMsg(appState.hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE))
            WinDispatchMsg(appState.hab, &qmsg);
    }
    reader.join();
    for (auto &t : forwarders)
        t.join();
    for (LONG i = 0; i < Count(); i++) {
        char text[64];
        WinSendMsg(appState.hwndList, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof text), MPFROMP(text));
        LineMeta m;
        ASSERT_TRUE(Meta(i, &m)) << text;
        if (strncmp(text, "own ", 4) == 0)
            EXPECT_EQ(m.record, 0u) << text;
        else
            EXPECT_EQ(m.processId, 7) << text;
    }
}

// A sender's entry is given to a newcomer only once no line that names it
// is left: until then the lines shown keep their sender's name, colour and
// hidden state, however many senders come and go meanwhile.
TEST_F(LineMetaTest, ASenderEntryIsNotReusedWhileLinesNameIt) {
    Record("keeper", 1, 1, "kept on screen");
    LONG line = Count() - 1;
    LineMeta m;
    ASSERT_TRUE(Meta(line, &m));
    const USHORT keeper = m.client;
    ASSERT_NE(keeper, LINE_NO_CLIENT);
    SetViewClientHidden(keeper, TRUE);
    ViewClient before;
    ASSERT_TRUE(QueryViewClient(keeper, &before));

    // The table fills with senders that send no line; a minute later each is
    // idle, the keeper (the oldest of all) too.
    long long now = LineMetaNowMs();
    for (USHORT pid = 2; pid <= VIEW_MAX_CLIENTS; pid++)
        ASSERT_NE(LineMetaClient("passer", pid, now), LINE_NO_CLIENT) << pid;
    long long later = now + 2 * 60000;
    USHORT newcomer = LineMetaClient("newcomer", 999, later);
    ASSERT_NE(newcomer, LINE_NO_CLIENT) << "idle entries with no line were there to take";
    EXPECT_NE(newcomer, keeper);

    ASSERT_TRUE(Meta(line, &m));
    ASSERT_EQ(m.client, keeper);
    ViewClient now_;
    ASSERT_TRUE(QueryViewClient(keeper, &now_));
    EXPECT_STREQ(now_.userName, "keeper");
    EXPECT_EQ(now_.processId, 1);
    EXPECT_EQ(ViewClientColour(&now_), ViewClientColour(&before));
    EXPECT_TRUE(FilterHidesRecordLine(&m)) << "the hidden sender's line came back";

    // Once the keeper's line is gone from every entry (a ring's worth of
    // lines later) its entry is free for the next newcomer.
    for (int i = 0; i < LINE_META_RING; i++)
        AppendLine(appState.hwndList, "own line");
    USHORT next = VIEW_MAX_CLIENTS;
    for (USHORT pid = 1000; next != keeper && pid < 1000 + VIEW_MAX_CLIENTS; pid++)
        next = LineMetaClient("another", pid, later + 1);
    EXPECT_EQ(next, keeper);
    ASSERT_TRUE(QueryViewClient(keeper, &now_));
    EXPECT_FALSE(now_.hidden) << "a newcomer starts shown";
}

// With every entry named by a line still kept, a newcomer gets none rather
// than another sender's: its lines carry no sender, the others keep theirs.
TEST_F(LineMetaTest, ANewcomerGetsNoEntryWhileEveryEntryIsNamedByALine) {
    for (USHORT pid = 1; pid <= VIEW_MAX_CLIENTS; pid++)
        Record("sender", pid, 1, "one line");
    long long later = LineMetaNowMs() + 2 * 60000;
    EXPECT_EQ(LineMetaClient("newcomer", 999, later), LINE_NO_CLIENT);
    LineMeta m;
    ASSERT_TRUE(Meta(Count() - 1, &m));
    ViewClient c;
    ASSERT_TRUE(QueryViewClient(m.client, &c));
    EXPECT_EQ(c.processId, VIEW_MAX_CLIENTS);
}

// A user hidden whole hides its processes to come from their first line (a
// shell loop's next pids), not just those known; dropping the rule leaves
// the flags as they are and shows the next newcomers.
TEST_F(LineMetaTest, AUserHiddenWholeHidesItsNewcomersFromTheirFirstLine) {
    auto lastLine = [&](LineMeta *m) { return Meta(Count() - 1, m) && m->client != LINE_NO_CLIENT; };
    LineMeta m;
    Record("loop", 1, 1, "known before");
    ASSERT_TRUE(lastLine(&m));
    const USHORT known = m.client;
    Record("other", 2, 1, "another user");
    ASSERT_TRUE(lastLine(&m));
    const USHORT other = m.client;

    ASSERT_TRUE(SetViewUserHidden("loop", TRUE));
    EXPECT_TRUE(ViewClientHidden(known)) << "the user's sender known now";
    EXPECT_FALSE(ViewClientHidden(other));
    for (USHORT pid = 10; pid < 30; pid++) {
        Record("loop", pid, 1, "next process");
        ASSERT_TRUE(lastLine(&m));
        EXPECT_TRUE(FilterHidesRecordLine(&m)) << "pid " << pid << " shown";
    }
    Record("loopy", 40, 1, "a longer name is another user");
    ASSERT_TRUE(lastLine(&m));
    EXPECT_FALSE(FilterHidesRecordLine(&m));

    ASSERT_TRUE(SetViewUserHidden("loop", FALSE));
    EXPECT_TRUE(ViewClientHidden(known)) << "the rule's end changed a flag";
    Record("loop", 50, 1, "after the rule");
    ASSERT_TRUE(lastLine(&m));
    EXPECT_FALSE(FilterHidesRecordLine(&m));
}

// A loop fast enough to fill the table within a minute: its next
// processes get no entry, and their lines stay hidden all the same until
// no user is hidden whole.
TEST_F(LineMetaTest, AHiddenUsersNewcomerWithNoEntryFreeIsHiddenStill) {
    long long now = LineMetaNowMs();
    for (USHORT pid = 1; pid <= VIEW_MAX_CLIENTS; pid++)
        ASSERT_NE(LineMetaClient("loop", pid, now), LINE_NO_CLIENT) << pid;
    ASSERT_TRUE(SetViewUserHidden("loop", TRUE));
    LineMeta m;
    Record("loop", 999, 1, "no entry free");
    ASSERT_TRUE(Meta(Count() - 1, &m));
    EXPECT_EQ(m.client, LINE_HIDDEN_CLIENT);
    EXPECT_TRUE(FilterHidesRecordLine(&m));
    Record("shown", 998, 1, "another user, no entry free");
    LineMeta other;
    ASSERT_TRUE(Meta(Count() - 1, &other));
    EXPECT_EQ(other.client, LINE_NO_CLIENT);
    EXPECT_FALSE(FilterHidesRecordLine(&other));
    ViewClient c;
    EXPECT_FALSE(QueryViewClient(m.client, &c));

    ASSERT_TRUE(SetViewUserHidden("loop", FALSE));
    EXPECT_FALSE(FilterHidesRecordLine(&m)) << "hidden with no user hidden whole";
}

TEST_F(LineMetaTest, HiddenUserRulesAreBoundedAndNullDropsThemAll) {
    char name[16];
    for (int i = 0; i < VIEW_MAX_HIDDEN_USERS; i++) {
        snprintf(name, sizeof name, "user%d", i);
        ASSERT_TRUE(SetViewUserHidden(name, TRUE)) << name;
    }
    EXPECT_TRUE(SetViewUserHidden("user0", TRUE)) << "a rule there already is no new one";
    EXPECT_FALSE(SetViewUserHidden("one too many", TRUE));
    ASSERT_TRUE(SetViewUserHidden(NULL, FALSE));
    EXPECT_TRUE(SetViewUserHidden("one too many", TRUE));
    LineMeta m;
    Record("user3", 7, 1, "its rule was dropped");
    ASSERT_TRUE(Meta(Count() - 1, &m));
    EXPECT_FALSE(FilterHidesRecordLine(&m));
}

// A line keeps the time its record carried (a syslog message's), and the
// time column shows it with Sender's Time on: in the logger's zone, the
// arrival marked where a record carried none, every row of the column one
// width; the logger's own lines and the deltas keep the arrival.
TEST_F(LineMetaTest, TheTimeColumnShowsTheTimeARecordCarried) {
    const char *zone = getenv("TZ");
    std::string was = zone ? zone : "";
    setenv("TZ", "XST-2", 1); // two hours east, no summer time
    tzset();
    RecordOrigin own = {};
    own.hasTime = TRUE;
    own.sentMs = 1577836800250LL; // 2020-01-01T00:00:00.250Z
    own.sentMicros = 250000;
    own.severity = 6;
    own.peer = "h1";
    RecordOrigin none = own;
    none.hasTime = FALSE;
    LONG begin = Count();
    const RecordOrigin *origins[] = {&own, &none, NULL};
    for (const RecordOrigin *o : origins) {
        if (o != NULL)
            FormatNextRecordOrigin(o);
        Record("s", 1, 0, std::string(260, 'y')); // two lines: the second carries no time
    }
    ASSERT_EQ(Count(), begin + 6);
    LineMeta m;
    ASSERT_TRUE(Meta(begin, &m));
    EXPECT_EQ(m.sentMs, own.sentMs);
    ASSERT_TRUE(Meta(begin + 2, &m));
    EXPECT_EQ(m.sentMs, LINE_NO_TIME);
    ASSERT_TRUE(Meta(begin + 4, &m));
    EXPECT_EQ(m.sentMs, LINE_NO_TIME);

    auto column = [&](LONG index) {
        LineMeta e;
        EXPECT_TRUE(Meta(index, &e));
        ULONG serial = LONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMSERIAL, MPFROMSHORT(index), MPVOID));
        CHAR buf[32];
        ViewTimeColumn(serial, &e, buf, sizeof buf);
        return std::string(buf);
    };
    const std::string arrival = "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d";
    struct Case {
        USHORT timestamps;
        BOOL sent;
        const char *rows[6]; // own first, its second; none, second; pipe, second
    } cases[] = {
        {VIEW_TIME_CLOCK, TRUE, {"02:00:00.250  ", "              ", "A~ ", "              ", "A~ ", "              "}},
        {VIEW_TIME_CLOCK, FALSE, {"A ", "             ", "A ", "             ", "A ", "             "}},
        {VIEW_TIME_DELTA, TRUE, {"D", "           ", "D", "           ", "D", "           "}},
        {VIEW_TIME_OFF, TRUE, {"", "", "", "", "", ""}},
    };
    for (const Case &c : cases) {
        ViewState.timestamps = c.timestamps;
        ViewState.sentTime = c.sent;
        for (int i = 0; i < 6; i++) {
            SCOPED_TRACE(testing::Message() << "mode " << c.timestamps << " sent " << c.sent << " row " << i);
            std::string got = column(begin + i), want = c.rows[i];
            if (want[0] == 'A') {
                EXPECT_TRUE(std::regex_match(got, std::regex(arrival + want.substr(1)))) << got;
            } else if (want == "D") {
                EXPECT_TRUE(std::regex_match(got, std::regex(" *\\+\\d+\\.\\d\\d\\d "))) << got;
                EXPECT_EQ(got.size(), 11u);
            } else {
                EXPECT_EQ(got, want);
            }
        }
    }
    // The logger's own lines are no record: their time unmarked.
    ViewState.timestamps = VIEW_TIME_CLOCK;
    ViewState.sentTime = TRUE;
    EXPECT_TRUE(std::regex_match(column(0), std::regex(arrival + "  "))) << column(0); // Begin...
    ViewState.timestamps = VIEW_TIME_OFF;
    ViewState.sentTime = FALSE;
    if (zone)
        setenv("TZ", was.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
} // namespace app_test
