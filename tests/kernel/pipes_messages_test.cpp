/*
 * Message-mode reads on a pipe instance over a real SEQPACKET connection:
 * boundaries, ERROR_MORE_DATA and the rest, ERROR_NO_DATA, the end of a
 * connection after its data, empty messages, disconnect and reconnect, and the message that
 * is too long for the wire.
 */
#include <string>
#include <vector>

#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

constexpr const char* kPipe = "\\PIPE\\QELM\\TEST\\MSG";

class PipeMessages : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        c = ConnectOne(dir, kPipe, nullptr, 0);
    }
    void TearDown() override {
        if (c.client >= 0) close(c.client);
        DosClose(c.hp);
        RuntimeDirTest::TearDown();
    }
    // Reads with a request of cb; the message arrived is already queued.
    std::pair<USHORT, std::string> Read(USHORT cb) {
        std::vector<char> b(cb + 1);
        USHORT got = 0xFFFF;
        USHORT rc = DosRead(c.hp, b.data(), cb, &got);
        return {rc, std::string(b.data(), got)};
    }
    Connected c;
};

TEST_F(PipeMessages, EachReadReturnsOneMessageAndALongOneComesInParts) {
    SendMsg(c.client, "first");
    SendMsg(c.client, "second message");
    SendMsg(c.client, "x");
    struct Step {
        USHORT cb;
        USHORT rc;
        const char* bytes;
    } steps[] = {
        {100, NO_ERROR, "first"},          // a big request still stops at the boundary
        {6, ERROR_MORE_DATA, "second"},    // the request filled, the rest kept
        {4, ERROR_MORE_DATA, " mes"},
        {100, NO_ERROR, "sage"},           // the rest, and nothing of the next
        {1, NO_ERROR, "x"},                // exactly the message's length
        {100, ERROR_NO_DATA, ""},          // non-blocking: nothing waits
    };
    for (const Step& s : steps) {
        auto [rc, bytes] = Read(s.cb);
        EXPECT_EQ(rc, s.rc) << "request " << s.cb << " expecting " << s.bytes;
        EXPECT_EQ(bytes, s.bytes);
    }
}

TEST_F(PipeMessages, ClosedClientEndsWithZeroBytesAfterItsData) {
    SendMsg(c.client, "last words");
    close(c.client);
    c.client = -1;
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string("last words")));
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string()));
}

TEST_F(PipeMessages, EmptyMessagesAreSkippedWhereverTheyComeAndNeverEndTheConnection) {
    // An empty message cannot be told from the end by its receive alone;
    // however they fall into batches, they carry nothing and the client
    // stays connected until it really closes.
    using Result = std::pair<USHORT, std::string>;
    const Result none{ERROR_NO_DATA, ""};
    struct Step {
        std::vector<std::string> send;
        std::vector<Result> reads;
    } steps[] = {
        {{""}, {none}},                                                // alone in its batch
        {{"a", "", "b"}, {{NO_ERROR, "a"}, {NO_ERROR, "b"}, none}},   // between data
        {{"", "", "c", ""}, {{NO_ERROR, "c"}, none}},                   // before and behind data
        {{std::vector<std::string>(100, "")}, {none}},                   // more than one batch of them
        {{"d"}, {{NO_ERROR, "d"}, none}},
    };
    for (const Step& st : steps) {
        for (const std::string& m : st.send) SendMsg(c.client, m);
        for (const Result& want : st.reads) EXPECT_EQ(Read(100), want) << "after " << st.send.size() << " sends";
    }
    // Empty messages right before the close: the end comes after the data.
    SendMsg(c.client, "");
    SendMsg(c.client, "e");
    SendMsg(c.client, "");
    close(c.client);
    c.client = -1;
    EXPECT_EQ(Read(100), Result(NO_ERROR, "e"));
    EXPECT_EQ(Read(100), Result(NO_ERROR, ""));  // the end
}

TEST_F(PipeMessages, DisconnectDiscardsDataAndTheInstanceTakesTheNextClient) {
    SendMsg(c.client, "unread");
    ASSERT_EQ(DosDisConnectNmPipe(c.hp), NO_ERROR);
    EXPECT_EQ(Read(100).first, ERROR_PIPE_NOT_CONNECTED);
    // The old client learns that it is gone.
    char b;
    EXPECT_LE(recv(c.client, &b, 1, 0), 0);
    close(c.client);

    ASSERT_EQ(DosSetNmPHandState(c.hp, NP_WAIT | NP_READMODE_MESSAGE), NO_ERROR);
    std::thread t([&] { c.client = RawConnect(dir, "QELM/TEST/MSG"); });
    EXPECT_EQ(DosConnectNmPipe(c.hp), NO_ERROR);
    t.join();
    ASSERT_GE(c.client, 0);
    SendMsg(c.client, "fresh");
    // Blocking mode with data there returns it at once.
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string("fresh")));
}

TEST_F(PipeMessages, BlockingReadWaitsForTheMessage) {
    ASSERT_EQ(DosSetNmPHandState(c.hp, NP_WAIT | NP_READMODE_MESSAGE), NO_ERROR);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the read start waiting
        SendMsg(c.client, "late");
    });
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string("late")));
    sender.join();
}

TEST_F(PipeMessages, DisconnectWakesABlockingRead) {
    ASSERT_EQ(DosSetNmPHandState(c.hp, NP_WAIT | NP_READMODE_MESSAGE), NO_ERROR);
    std::pair<USHORT, std::string> r;
    std::thread reader([&] { r = Read(100); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DosDisConnectNmPipe(c.hp);
    reader.join();
    EXPECT_EQ(r.first, ERROR_PIPE_NOT_CONNECTED);
}

TEST_F(PipeMessages, MessageLongerThanTheWireAllowsEndsTheConnection) {
    SendMsg(c.client, "kept");
    SendMsg(c.client, std::string(65535, 'm'));  // the longest allowed
    SendMsg(c.client, std::string(65536, 'o'));  // one more: the connection ends here
    auto [rc1, a] = Read(100);
    EXPECT_EQ(a, "kept");
    std::vector<char> big(65535);
    USHORT got = 0;
    EXPECT_EQ(DosRead(c.hp, big.data(), 65535, &got), NO_ERROR);
    EXPECT_EQ(got, 65535);
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string()));  // seen as a close
    char b;
    EXPECT_LE(recv(c.client, &b, 1, MSG_DONTWAIT), 0);
}

TEST_F(PipeMessages, ByteReadModeIgnoresBoundaries) {
    ASSERT_EQ(DosSetNmPHandState(c.hp, NP_NOWAIT | NP_READMODE_BYTE), NO_ERROR);
    SendMsg(c.client, "ab");
    SendMsg(c.client, "cde");
    auto [rc, bytes] = Read(4);
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(bytes, "abcd");
    EXPECT_EQ(Read(4).second, "e");
}

// Every message waiting, taken in one call: the batch's strings, and its rc.
std::pair<USHORT, std::vector<std::string>> TakeBatch(HPIPE hp, PIPEBATCH* b) {
    USHORT rc = DosReadNmPipeBatch(hp, b);
    ULONG told = b->cMessages;
    std::vector<std::string> got;
    const BYTE* p = nullptr;
    USHORT n = 0;
    while (DosNextNmPipeMessage(b, &p, &n)) got.emplace_back(reinterpret_cast<const char*>(p), n);
    EXPECT_EQ(told, got.size()) << "the count the take gave";
    EXPECT_EQ(b->cMessages, 0u);
    return {rc, got};
}

TEST_F(PipeMessages, BatchTakesEveryMessageInOrderAndLeavesNothingBehind) {
    using Strings = std::vector<std::string>;
    HeldBatch held;
    PIPEBATCH& b = held.b;
    SendMsg(c.client, "first");
    SendMsg(c.client, "second message");
    SendMsg(c.client, "x");
    // A read that began the first message: the take starts with its rest.
    EXPECT_EQ(Read(3), std::make_pair(USHORT(ERROR_MORE_DATA), std::string("fir")));
    EXPECT_EQ(TakeBatch(c.hp, &b), std::make_pair(USHORT(NO_ERROR), Strings{"st", "second message", "x"}));
    EXPECT_EQ(TakeBatch(c.hp, &b), std::make_pair(USHORT(ERROR_NO_DATA), Strings{}));
    EXPECT_EQ(Read(100).first, ERROR_NO_DATA);  // the take left nothing for a read either
    // The store that went back into the instance holds only what came since.
    for (int round = 0; round < 3; ++round) {
        Strings sent;
        for (int i = 0; i <= round; ++i) sent.push_back("r" + std::to_string(round) + "m" + std::to_string(i));
        for (const std::string& m : sent) SendMsg(c.client, m);
        EXPECT_EQ(TakeBatch(c.hp, &b), std::make_pair(USHORT(NO_ERROR), sent)) << "round " << round;
    }
    SendMsg(c.client, "read by a plain read");
    EXPECT_EQ(Read(100), std::make_pair(USHORT(NO_ERROR), std::string("read by a plain read")));
    SendMsg(c.client, "last words");
    close(c.client);
    c.client = -1;
    EXPECT_EQ(TakeBatch(c.hp, &b), std::make_pair(USHORT(NO_ERROR), Strings{"last words"}));
    EXPECT_EQ(TakeBatch(c.hp, &b), std::make_pair(USHORT(NO_ERROR), Strings{}));  // the end: no error
    EXPECT_EQ(TakeBatch(0x7FFF, &b), std::make_pair(USHORT(ERROR_INVALID_HANDLE), Strings{}));
    EXPECT_EQ(DosReadNmPipeBatch(c.hp, nullptr), ERROR_INVALID_PARAMETER);
}

} // namespace
