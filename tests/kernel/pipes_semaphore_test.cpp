/*
 * The pipe semaphore and the state query, over real sockets: what wakes a
 * waiting DosSemRequest, what the query lists and in which order of events
 * (data before close), a small buffer that never overflows, fairness across
 * many instances, back-pressure on a flooding client, and the shutdown
 * paths that must not leave a thread hanging.
 */
#include <algorithm>
#include <atomic>
#include <deque>
#include <cstring>
#include <future>
#include <map>
#include <vector>

#include "platform/kernel/pipes.h"
#include "platform/kernel/pipes_lock.h"
#include "tests/kernel/pipes_fixture_test.h"

using namespace qelm::test;

namespace {

constexpr const char* kPipe = "\\PIPE\\QELM\\TEST\\SEM";
constexpr const char* kSem = "\\SEM\\QELM\\TEST\\SEM";

struct Rec {
    int status, key, avail;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rec& r) {
    return o << "{" << r.status << "," << r.key << "," << r.avail << "}";
}

class PipeSem : public RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &sem, kSem), NO_ERROR);
    }
    void TearDown() override {
        for (auto& c : conns) {
            if (c.client >= 0) close(c.client);
            DosClose(c.hp);
        }
        if (sem) DosCloseSem(sem);
        RuntimeDirTest::TearDown();
    }
    Connected& Add(USHORT key) {
        conns.push_back(ConnectOne(dir, kPipe, sem, key));
        return conns.back();
    }
    // The records before the end record; fails if the end record is missing
    // or anything lies beyond cb.
    std::vector<Rec> Query(USHORT cb = 1200) {
        std::vector<unsigned char> b(cb + 64, 0xEE);
        EXPECT_EQ(DosQNmPipeSemState(sem, reinterpret_cast<PPIPESEMSTATE>(b.data()), cb), NO_ERROR);
        for (size_t i = cb; i < b.size(); ++i) EXPECT_EQ(b[i], 0xEE) << "written beyond the buffer at " << i;
        std::vector<Rec> out;
        for (size_t at = 0; at + 6 <= cb; at += 6) {
            if (b[at] == NPSS_EOI) return out;
            out.push_back({b[at], b[at + 2] | b[at + 3] << 8, b[at + 4] | b[at + 5] << 8});
        }
        ADD_FAILURE() << "no end record within " << cb << " bytes";
        return out;
    }
    std::string ReadOne(HPIPE hp, USHORT cb = 512) {
        std::vector<char> b(cb);
        USHORT got = 0;
        USHORT rc = DosRead(hp, b.data(), cb, &got);
        EXPECT_TRUE(rc == NO_ERROR || rc == ERROR_MORE_DATA) << rc;
        return std::string(b.data(), got);
    }
    // Starts a waiting DosSemRequest; the future holds its result.
    std::future<USHORT> Waiter() {
        return std::async(std::launch::async, [this] { return DosSemRequest(sem, SEM_INDEFINITE_WAIT); });
    }
    HSEM sem = nullptr;
    std::deque<Connected> conns;  // stable references as it grows
};

TEST_F(PipeSem, WaiterWakesOnDataOnCloseAndOnClear) {
    Connected& c = Add(7);
    ASSERT_EQ(DosSemRequest(sem, 0), NO_ERROR);  // created clear: the first request passes
    struct Trigger {
        const char* what;
        std::function<void()> fire;
    } triggers[] = {
        {"data", [&] { SendMsg(c.client, "hello"); }},
        {"close", [&] { shutdown(c.client, SHUT_WR); }},
        {"clear", [&] { DosSemClear(sem); }},
    };
    for (const Trigger& t : triggers) {
        // Nothing pending: a request times out rather than passing.
        ASSERT_EQ(DosSemRequest(sem, 0), ERROR_SEM_TIMEOUT) << t.what;
        auto w = Waiter();
        EXPECT_EQ(w.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout) << t.what;
        t.fire();
        ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready) << t.what;
        EXPECT_EQ(w.get(), NO_ERROR) << t.what;
        // Consume what woke it, so that the next trigger starts from set.
        for (const Rec& r : Query())
            if (r.status == NPSS_RDATA) ReadOne(c.hp);
    }
}

TEST_F(PipeSem, DataIsListedWithItsCountAndTheCloseOnlyOnceItIsRead) {
    Connected& c = Add(3);
    SendMsg(c.client, std::string(10, 'a'));
    SendMsg(c.client, std::string(20, 'b'));
    SendMsg(c.client, std::string(30, 'c'));
    close(c.client);
    c.client = -1;
    // 10+2 + 20+2 + 30+2: the count the reader steps down by length + 2,
    // once all three are buffered (the layer receives on threads of its own).
    ASSERT_TRUE(WaitFor([&] { return Query() == std::vector<Rec>({{NPSS_RDATA, 3, 66}}); }));
    EXPECT_EQ(ReadOne(c.hp, 66), std::string(10, 'a'));
    EXPECT_EQ(Query(), std::vector<Rec>({{NPSS_RDATA, 3, 54}}));
    EXPECT_EQ(ReadOne(c.hp, 52), std::string(20, 'b'));
    EXPECT_EQ(ReadOne(c.hp, 30), std::string(30, 'c'));
    EXPECT_EQ(Query(), std::vector<Rec>({{NPSS_CLOSE, 3, 0}}));
    EXPECT_EQ(Query(), std::vector<Rec>());  // a close is told once
    EXPECT_EQ(DosSemRequest(sem, 0), NO_ERROR);  // the created-clear flag
    EXPECT_EQ(DosSemRequest(sem, 0), ERROR_SEM_TIMEOUT);  // nothing left to wake for
}

TEST_F(PipeSem, PartlyReadMessageCountsItsRest) {
    Connected& c = Add(1);
    SendMsg(c.client, std::string(100, 'x'));
    EXPECT_EQ(Query(), std::vector<Rec>({{NPSS_RDATA, 1, 102}}));
    std::vector<char> b(40);
    USHORT got = 0;
    EXPECT_EQ(DosRead(c.hp, b.data(), 40, &got), ERROR_MORE_DATA);
    EXPECT_EQ(Query(), std::vector<Rec>({{NPSS_RDATA, 1, 62}}));
}

TEST_F(PipeSem, ManyInstancesAllListedAndTheEndRecordAlwaysFits) {
    constexpr int kInstances = 40;
    for (int k = 0; k < kInstances; ++k) Add(static_cast<USHORT>(k));
    for (int k = 0; k < kInstances; ++k) SendMsg(conns[k].client, "m" + std::to_string(k));
    for (int k = 0; k < kInstances; k += 2) close(conns[k].client), conns[k].client = -1;
    // All buffered first (the layer receives on threads of its own); a data
    // record is listed before its close, so this tells no close yet.
    ASSERT_TRUE(WaitFor([&] { return Query(1200).size() == size_t(kInstances); }));

    // Room for four events and the end record per query: every event must
    // turn up within a fair number of queries, and no close before the data
    // of its instance has been read.
    std::map<int, bool> dataRead, closed;
    for (int q = 0; q < 4 * kInstances && closed.size() < kInstances / 2; ++q)
        for (const Rec& r : Query(30)) {
            if (r.status == NPSS_RDATA) {
                EXPECT_FALSE(dataRead[r.key]) << "data listed again after it was read: " << r.key;
                EXPECT_EQ(ReadOne(conns[r.key].hp), "m" + std::to_string(r.key));
                dataRead[r.key] = true;
            } else {
                EXPECT_EQ(r.status, NPSS_CLOSE);
                EXPECT_TRUE(dataRead[r.key]) << "close listed before the data of " << r.key;
                EXPECT_FALSE(closed[r.key]) << "close listed twice: " << r.key;
                EXPECT_EQ(r.key % 2, 0);
                closed[r.key] = true;
            }
        }
    EXPECT_EQ(dataRead.size(), size_t(kInstances));
    EXPECT_EQ(closed.size(), size_t(kInstances / 2));
    EXPECT_EQ(Query(1200), std::vector<Rec>());
    // Events beyond the room wait: with one record's room and two events,
    // each query lists one and the end record stays in place.
    SendMsg(conns[1].client, "a");
    SendMsg(conns[3].client, "b");
    // Both buffered first: the layer receives on threads of its own.
    ASSERT_TRUE(WaitFor([&] { return Query(1200).size() == 2; }));
    std::vector<Rec> first = Query(12), second = Query(12);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].key, second[0].key) << "the same instance twice while another waits";
    // A buffer with room for the end record alone gets just that.
    EXPECT_EQ(Query(6), std::vector<Rec>());
    EXPECT_EQ(Query(11), std::vector<Rec>());
}

TEST_F(PipeSem, FloodingClientIsHeldBackAndLosesNothing) {
    Connected& flood = Add(0);
    Connected& quiet = Add(1);
    constexpr int kMessages = 20000;  // 2 MB: far more than a buffer holds
    NumberedSender sender(flood.client, kMessages);
    // With nobody reading, the sender stalls once the kernel's buffers and
    // the instance's bounded buffer are full.
    int last = -1;
    ASSERT_TRUE(WaitFor([&] {
        Query();
        int now = sender.sent();
        bool still = now == last;
        last = now;
        return still && now > 0;
    }));
    EXPECT_LT(sender.sent(), kMessages);
    {
        auto inst = qelm::kernel::HandleGetAs<qelm::kernel::PipeInstance>(flood.hp);
        std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
        EXPECT_LE(inst->buf.bytes(), qelm::kernel::kInstanceBufferLimit + 64 * 1024);
    }
    // The quiet client is listed beside the flood and gets read.
    SendMsg(quiet.client, "me too");
    bool quietRead = false;
    int next = 0;
    while (next < kMessages) {
        ASSERT_EQ(DosSemRequest(sem, 5000), NO_ERROR) << "stalled at " << next;
        for (const Rec& r : Query()) {
            if (r.status != NPSS_RDATA) continue;
            if (r.key == 1) {
                EXPECT_EQ(ReadOne(quiet.hp), "me too");
                quietRead = true;
                continue;
            }
            for (int n = r.avail; n > 2; n -= 102) {
                std::string m = ReadOne(flood.hp);
                ASSERT_EQ(m.size(), 100u);
                int seq;
                memcpy(&seq, m.data(), sizeof seq);
                ASSERT_EQ(seq, next) << "lost or reordered";
                ++next;
            }
        }
    }
    sender.join();
    EXPECT_TRUE(quietRead);
}

TEST_F(PipeSem, FloodTakenInBatchesResumesTheClientAndLosesNothing) {
    // A take empties the buffer at once: the held-back socket must be read
    // again, or the sender stays stalled and the waits below time out.
    Connected& flood = Add(0);
    constexpr int kMessages = 20000;
    NumberedSender sender(flood.client, kMessages);
    HeldBatch held;
    PIPEBATCH& b = held.b;
    int last = -1;
    ASSERT_TRUE(WaitFor([&] {
        int now = sender.sent();
        bool still = now == last;
        last = now;
        return still && now > 0;
    }));
    ASSERT_LT(sender.sent(), kMessages) << "the flood was never held back";
    int next = 0;
    size_t most = 0;
    while (next < kMessages) {
        ASSERT_EQ(DosSemRequest(sem, 5000), NO_ERROR) << "stalled at " << next;
        for (const Rec& r : Query()) {
            if (r.status != NPSS_RDATA) continue;
            ASSERT_EQ(DosReadNmPipeBatch(flood.hp, &b), NO_ERROR);
            size_t bytes = 0;
            const BYTE* p;
            USHORT n;
            while (DosNextNmPipeMessage(&b, &p, &n)) {
                ASSERT_EQ(n, 100u);
                int seq;
                memcpy(&seq, p, sizeof seq);
                ASSERT_EQ(seq, next) << "lost or reordered";
                ++next;
                bytes += n;
            }
            most = std::max(most, bytes);
        }
    }
    sender.join();
    // Never more in one take than the bound and one receive's overshoot.
    EXPECT_LE(most, qelm::kernel::kInstanceBufferLimit + 64 * 1024);
}

TEST_F(PipeSem, EveryRoundOfDataWakesTheWaiterAgain) {
    // One wake is written while none is unread; each round must write anew
    // once the waiter has read the last, or a waiter sleeps through data.
    Connected& c = Add(2);
    ASSERT_EQ(DosSemRequest(sem, 0), NO_ERROR);  // created clear
    HeldBatch held;
    PIPEBATCH& b = held.b;
    for (int round = 0; round < 200; ++round) {
        auto w = Waiter();
        // Asleep first (mostly), then two sends: the second comes while a
        // wake is already written.
        w.wait_for(std::chrono::milliseconds(5));
        SendMsg(c.client, "one");
        SendMsg(c.client, "two");
        if (w.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            DosSemClear(sem);  // lets the waiter go, so that the failure ends the test
            FAIL() << "the waiter slept through round " << round;
        }
        ASSERT_EQ(w.get(), NO_ERROR);
        int taken = 0;
        ASSERT_TRUE(WaitFor([&] {
            if (DosReadNmPipeBatch(c.hp, &b) == NO_ERROR) taken += static_cast<int>(b.cMessages);
            return taken == 2;
        })) << "round " << round;
        ASSERT_EQ(DosSemRequest(sem, 0), ERROR_SEM_TIMEOUT) << "round " << round;
    }
}

TEST_F(PipeSem, ASocketWhoseWakeWentToTheWaiterIsNotLeftUnseen) {
    // The kernel wakes one thread for a readable socket: the watching
    // waiter, not the pump.  If the waiter then returns for something else
    // (here the clear flag) without taking from that socket, and later
    // sleeps without watching (the pumps flooded), nobody would look at it.
    Connected& a = Add(0);
    Connected& b = Add(1);
    ASSERT_EQ(DosSemRequest(sem, 0), NO_ERROR);  // created clear
    std::shared_ptr<qelm::kernel::SysSem> s = qelm::kernel::SysSemFind(sem);
    ASSERT_TRUE(s);
    auto w = Waiter();
    ASSERT_EQ(w.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
        SendMsg(a.client, "to the waiter");  // wakes the waiter, which now waits for the lock
        s->clearFlag = true;
        SendMsg(b.client, "to the pump");
    }
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(w.get(), NO_ERROR);
    std::map<int, std::string> got;
    HeldBatch held;
    auto takeListed = [&] {
        for (const Rec& r : Query()) {
            if (r.status != NPSS_RDATA) continue;
            ASSERT_EQ(DosReadNmPipeBatch(r.key == 0 ? a.hp : b.hp, &held.b), NO_ERROR);
            const BYTE* p;
            USHORT n;
            while (DosNextNmPipeMessage(&held.b, &p, &n)) got[r.key] += std::string(reinterpret_cast<const char*>(p), n);
        }
    };
    takeListed();
    {
        // As after a flood: the next sleeps leave the sockets to the pumps.
        std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
        s->pumpBusy[0] = s->pumpBusy[1] = true;
    }
    // Like the reader: a query only after the semaphore says there is data.
    for (int i = 0; i < 20 && got.size() < 2; ++i)
        if (DosSemRequest(sem, 100) == NO_ERROR) takeListed();
    EXPECT_EQ(got[0], "to the waiter");
    EXPECT_EQ(got[1], "to the pump");
}

TEST_F(PipeSem, AnEmptyMessageIsNoCloseForThePump) {
    Connected& c = Add(4);
    SendMsg(c.client, "");
    SendMsg(c.client, "x");
    ASSERT_TRUE(WaitFor([&] { return Query() == std::vector<Rec>({{NPSS_RDATA, 4, 3}}); }));
    // The empty one alone, received by the pump before anything follows.
    SendMsg(c.client, "");
    auto inst = qelm::kernel::HandleGetAs<qelm::kernel::PipeInstance>(c.hp);
    ASSERT_TRUE(WaitFor([&] {  // the pump has received it
        std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
        pollfd p{inst->conn ? inst->conn->fd : -1, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    })) << "the socket stayed readable: taken for the end";
    EXPECT_EQ(ReadOne(c.hp), "x");
    EXPECT_EQ(Query(), std::vector<Rec>()) << "an empty message was taken for the close";
    SendMsg(c.client, "y");
    ASSERT_TRUE(WaitFor([&] { return Query() == std::vector<Rec>({{NPSS_RDATA, 4, 3}}); }));
    EXPECT_EQ(ReadOne(c.hp), "y");
}

TEST_F(PipeSem, ShortMessagesCountTheirHeadersAgainstTheBound) {
    Connected& c = Add(0);
    // One-byte messages with nobody reading: the bound must stop the pump
    // at a count that pays for each message's header, not at 64 Ki of them.
    auto stalled = [&] {
        pollfd p{c.client, POLLOUT, 0};
        return poll(&p, 1, 300) == 0;
    };
    for (;;) {
        if (send(c.client, "m", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        if (stalled()) break;
    }
    auto inst = qelm::kernel::HandleGetAs<qelm::kernel::PipeInstance>(c.hp);
    std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
    constexpr size_t kCost = 1 + 4;  // the byte and the length kept before it
    EXPECT_LE(inst->buf.count(), (qelm::kernel::kInstanceBufferLimit + qelm::kernel::kBatch * kCost) / kCost);
    EXPECT_GT(inst->buf.count(), 0u);
}

// However long the messages, a flooded instance holds its bound and at most
// one message more, not a whole receive of them (64 of the longest are 4 MiB,
// and the kernel queues that many for one client): 200 such clients would
// hold the logger's memory to ransom.  What is held back is all read later,
// in order.
TEST_F(PipeSem, AFloodOfAnyLengthIsHeldWithinTheBoundAndOneMessage) {
    for (size_t len : {size_t(100), size_t(4096), size_t(qelm::kernel::kMaxMessage)}) {
        SCOPED_TRACE(len);
        Connected& c = Add(static_cast<USHORT>(conns.size()));
        auto inst = qelm::kernel::HandleGetAs<qelm::kernel::PipeInstance>(c.hp);
        auto held = [&] {
            std::lock_guard<std::mutex> g(qelm::kernel::PipeLock());
            return inst->held();
        };
        std::string m(len, 'f');
        int sent = 0;
        ASSERT_TRUE(WaitFor([&] {
            for (;;) {
                memcpy(m.data(), &sent, sizeof sent);
                if (send(c.client, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(m.size())) break;
                ++sent;
            }
            return held() >= qelm::kernel::kInstanceBufferLimit;
        })) << "the instance never filled";
        EXPECT_LE(held(), qelm::kernel::kInstanceBufferLimit + len + qelm::kernel::MessageBuffer::kHeader);

        HeldBatch batch;
        int next = 0;
        while (next < sent) {
            USHORT rc = DosReadNmPipeBatch(c.hp, &batch.b);
            if (rc == ERROR_NO_DATA) {
                ASSERT_TRUE(WaitFor([&] { return held() > 0; })) << "stalled at " << next << " of " << sent;
                continue;
            }
            ASSERT_EQ(rc, NO_ERROR);
            const BYTE* p;
            USHORT n;
            while (DosNextNmPipeMessage(&batch.b, &p, &n)) {
                ASSERT_EQ(n, len);
                int seq;
                memcpy(&seq, p, sizeof seq);
                ASSERT_EQ(seq, next) << "lost or reordered";
                ++next;
            }
        }
    }
}

// A client whose records grow longer from one receive to the next passes
// its instance's bound by a whole receive (64 of the longest: 4 MiB).  What
// the semaphore's instances hold together still stops near its own bound,
// and reading brings back every instance held back for it: nothing is lost.
TEST_F(PipeSem, RecordsGrowingLongerAreHeldWithinTheTotalAndAllRead) {
    namespace k = qelm::kernel;
    constexpr int kClients = 16;  // 16 receives of 4 MiB: twice the total
    for (int i = 0; i < kClients; ++i) {
        // A send buffer that queues a whole receive of the longest records.
        int sndbuf = 4 << 20;
        ASSERT_EQ(setsockopt(Add(static_cast<USHORT>(i)).client, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
    }
    auto instOf = [&](int i) { return k::HandleGetAs<k::PipeInstance>(conns[size_t(i)].hp); };
    // One short record each, taken alone: the next receive expects short ones.
    for (int i = 0; i < kClients; ++i) SendMsg(conns[size_t(i)].client, std::string(100, 's'));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(k::PipeLock());
        for (int i = 0; i < kClients; ++i)
            if (instOf(i)->buf.count() != 1 || instOf(i)->pumping) return false;
        return true;
    }));
    // Then a run of the longest records, all queued before the pumps look.
    std::vector<int> sent(kClients, 0);
    std::string big(k::kMaxMessage, 'b');
    {
        std::lock_guard<std::mutex> g(k::PipeLock());
        for (int i = 0; i < kClients; ++i)
            for (int n = 1; n <= int(k::kBatch); ++n) {
                memcpy(big.data(), &n, sizeof n);
                if (send(conns[size_t(i)].client, big.data(), big.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                    ssize_t(big.size()))
                    break;
                sent[size_t(i)] = n;
            }
    }
    ASSERT_EQ(sent[0], int(k::kBatch)) << "the kernel queued too few records to pass a bound";
    size_t total = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(k::PipeLock());
        total = 0;
        bool still = true;
        for (int i = 0; i < kClients; ++i) {
            auto inst = instOf(i);
            total += inst->held();
            still = still && !inst->armed && !inst->pumping;
        }
        return still;
    })) << "receiving never stopped";
    // Each pump's last turn may have begun below the total.
    EXPECT_LE(total, k::kSemHeldLimit + k::kPumps * k::kBatch * (k::kMaxMessage + 4) +
                         kClients * (k::kMaxMessage + 4));

    // A client of short records that comes now is held back for the total,
    // though its own instance is nearly empty, until the others are read.
    Connected& quiet = Add(kClients);
    auto quietInst = k::HandleGetAs<k::PipeInstance>(quiet.hp);
    for (int n = 0; n < 10; ++n) SendMsg(quiet.client, "quiet " + std::to_string(n));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(k::PipeLock());
        return quietInst->sem->heldBack && !quietInst->armed && !quietInst->pumping;
    }));
    {
        std::lock_guard<std::mutex> g(k::PipeLock());
        EXPECT_LT(quietInst->buf.count(), 10u) << "not held back";
    }

    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        HeldBatch batch;
        int next = 0;  // the short record, then 1, 2, ...
        while (next <= sent[size_t(i)]) {
            USHORT rc = DosReadNmPipeBatch(conns[size_t(i)].hp, &batch.b);
            if (rc == ERROR_NO_DATA) {
                ASSERT_TRUE(WaitFor([&] {
                    std::lock_guard<std::mutex> g(k::PipeLock());
                    return !instOf(i)->buf.empty();
                })) << "stalled at " << next << " of " << sent[size_t(i)];
                continue;
            }
            ASSERT_EQ(rc, NO_ERROR);
            const BYTE* p;
            USHORT n;
            while (DosNextNmPipeMessage(&batch.b, &p, &n)) {
                if (next == 0) {
                    EXPECT_EQ(n, 100u);
                } else {
                    ASSERT_EQ(n, k::kMaxMessage);
                    int seq;
                    memcpy(&seq, p, sizeof seq);
                    ASSERT_EQ(seq, next) << "lost or reordered";
                }
                ++next;
            }
        }
    }
    // Its records all come in by the pumps once the total is down again.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> g(k::PipeLock());
        return quietInst->buf.count() == 10;
    })) << "the held-back instance was never resumed";
}

TEST_F(PipeSem, ClosingTheSemaphoreWakesTheWaiterWithAnError) {
    Add(0);
    ASSERT_EQ(DosSemRequest(sem, 0), NO_ERROR);
    auto w = Waiter();
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_EQ(DosCloseSem(sem), NO_ERROR);
    HSEM closed = sem;
    sem = nullptr;
    ASSERT_EQ(w.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(w.get(), NO_ERROR);
    // The old handle is refused, never taken for a RAM semaphore's address.
    EXPECT_NE(DosSemRequest(closed, 0), NO_ERROR);
    EXPECT_NE(DosQNmPipeSemState(closed, nullptr, 0), NO_ERROR);
}

TEST_F(PipeSem, ClosingTheSemaphoreDuringAPumpTurnLeavesTheInstanceReadable) {
    // The pumps are busy on a client that keeps sending when the semaphore
    // closes; its instance must still give every message to plain reads.
    constexpr int kRuns = 30, kMessages = 3000;
    for (int run = 0; run < kRuns; ++run) {
        HSYSSEM s = nullptr;
        ASSERT_EQ(DosCreateSem(CSEM_PUBLIC, &s, "\\SEM\\QELM\\TEST\\CLOSING"), NO_ERROR);
        Connected c = ConnectOne(dir, kPipe, s, 1);
        std::atomic<int> sent{0};
        std::thread sender([&] {
            char m[100] = {};
            for (int i = 0; i < kMessages; ++i) {
                memcpy(m, &i, sizeof i);
                if (send(c.client, m, sizeof m, MSG_NOSIGNAL) != sizeof m) return;
                sent.store(i + 1);
            }
        });
        // A varying moment within the flow (the bound holds the sender
        // back at about 1 000 messages when nobody reads).
        EXPECT_TRUE(WaitFor([&] { return sent.load() > 100 + run % 10 * 40; }));
        EXPECT_EQ(DosCloseSem(s), NO_ERROR);
        int next = 0;
        bool stuck = !WaitFor([&] {
            for (;;) {
                char b[128];
                USHORT got = 0;
                USHORT rc = DosRead(c.hp, b, sizeof b, &got);
                if (rc != NO_ERROR || got == 0) return next == kMessages;
                int seq;
                memcpy(&seq, b, sizeof seq);
                EXPECT_EQ(seq, next) << "run " << run;
                ++next;
            }
        });
        if (stuck) shutdown(c.client, SHUT_RDWR);  // free the sender
        sender.join();
        EXPECT_FALSE(stuck) << "run " << run << ": the instance gave nothing more after " << next;
        close(c.client);
        DosClose(c.hp);
        if (stuck) break;
    }
}

TEST_F(PipeSem, ClosingAWaitingInstanceEndsItsConnectWithAnError) {
    HPIPE hp = 0;
    ASSERT_EQ(DosMakeNmPipe(kPipe, &hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0), NO_ERROR);
    auto connect = std::async(std::launch::async, [&] { return DosConnectNmPipe(hp); });
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    DosClose(hp);
    ASSERT_EQ(connect.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(connect.get(), NO_ERROR);
}

} // namespace
