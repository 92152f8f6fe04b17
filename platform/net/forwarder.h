/*
 * One forwarding URL's queue and sender thread.  The record path only
 * appends to the queue (Enqueue) and goes on; the sender thread connects,
 * sends in batches and reconnects with exponential backoff and jitter.
 *
 * The queue is one FIFO in two parts: the spool file holds its older part,
 * memory its newer part.  When memory passes its bound, its oldest
 * messages move to the spool; when the spool passes its bound, the spool's
 * oldest are dropped and counted.  The sender takes from the spool first,
 * so the order of every message is kept, across reconnects and restarts.
 *
 * The move to the spool is the spill thread's (one per forwarder with a
 * spool): the record path only wakes it, so the record path never writes
 * the file nor waits for a write, and memory stays bounded while the
 * sender is stuck in a send.  Records on their way to the spool are
 * older than memory's and newer than the spool's: the sender waits for
 * them to land before it takes from memory again.  While the receiver is
 * away (no connection), all of memory goes to the spool within about
 * kAwayGather, so that a kill loses at most that much: memory holds
 * records only in front of a connected receiver.
 *
 * Sent is not delivered: messages the transport took are kept, in order,
 * until it confirms them (transport.h).  When a connection is lost, those
 * and the batch in hand go to the front of the spool (without a spool, to
 * the front of memory's part) and are sent again on the next connection.
 * The pause between attempts is reset only by a connection that carried
 * batches for kSteady; a receiver that takes connections and closes them
 * without delivering shows as down, as Closes.
 *
 * Threads: Enqueue and Status on any thread, Start and Stop on one (the
 * main thread); the sender thread owns the transport.  m_lock guards the
 * queue and the counters and is never held across I/O; m_spoolLock guards
 * the spool file.  Lock order: m_spoolLock, then m_lock.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/forward_url.h"
#include "platform/net/spool.h"
#include "platform/net/syslog_message.h"
#include "platform/net/transport.h"

namespace qelm::net {

// How a receiver is doing, worst last.
enum class ForwardState {
    Up,       // delivering, and keeping up
    Waiting,  // connected, but behind: nothing confirmed for over a second
              // while messages are out, or more queued than a second brings
    Closes,   // it takes connections and closes them before anything is delivered
    Down,     // no connection
};

struct ForwarderStatus {
    ForwardState state = ForwardState::Up;
    int64_t seconds = 0;       // Waiting, Closes, Down: since when, in seconds
    uint64_t queued = 0;       // in memory, in hand, sent but unconfirmed, and in the spool
    uint64_t unconfirmed = 0;  // of those, sent but not yet confirmed
    uint64_t dropped = 0;      // dropped in this run
    uint64_t delivered = 0;    // confirmed in this run, the drop notices too (udp: the datagrams the kernel took)
    uint64_t sendErrors = 0;   // udp: sends the kernel refused in this run (those messages are lost)
};

// What the sender thread tells the system side, which words it.
struct ForwarderEvent {
    enum Kind { WentDown, Back, Dropped };
    explicit ForwarderEvent(Kind k) noexcept : kind(k) {}
    Kind kind;
    bool closes = false;       // WentDown: the receiver closes the connections it takes
    std::string reason;        // WentDown: the transport's reason
    int64_t seconds = 0;       // Back: how long it was away
    uint64_t dropped = 0;      // Dropped: all dropped in this run
};

class Forwarder {
public:
    // Called on the sender thread, without the lock, at the start and the
    // end of an outage and for new drops (at most every few seconds).
    using Notify = void (*)(const ForwardTarget& target, const ForwarderEvent& event);

    Forwarder(const ForwardTarget& target, std::string hostname, unsigned processId);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // Opens this URL's spool file in dir (before Start); false with the
    // reason.  Without a spool (spool=0, or the file held by another
    // process) messages past memory are dropped.
    bool OpenSpool(const std::string& dir, std::string& err) noexcept;
    void Start(Notify notify);
    // The record path: appends the record's fields (as a pending record,
    // EncodePending) to memory's newest block and returns at once; the
    // message is built on the sender thread.
    void Enqueue(const SyslogFields& fields) noexcept;
    // The same for one thread at a time that hands records on in runs (the
    // reader, a wake-up's records): Collect appends to a block of that
    // thread's own, without the lock, and Publish appends the block to the
    // queue, at the end of a run or when the block is full.  Collected
    // records are not in the queue, nor in Status, until published.
    void Collect(const SyslogFields& fields) noexcept;
    void Publish() noexcept;
    // Waits until deadline for the queue to drain (every message confirmed),
    // then interrupts the sender and puts what is left into the spool, in
    // order: the unconfirmed, the batch in hand, memory.  Without a spool
    // what is left is counted as dropped.  Enqueue drops afterwards.
    void Stop(std::chrono::steady_clock::time_point deadline) noexcept;
    ForwarderStatus Status() noexcept;
    const ForwardTarget& target() const noexcept { return m_target; }

    // The spool file's name for a URL: scheme, host and port.
    static std::string SpoolName(const ForwardTarget& t);

private:
    // Memory's records in blocks of up to kBlockRecords: the record path
    // appends to the newest, the sender and the spill thread take whole
    // blocks, so that a record costs the lock only an append.
    struct PendingBlock {
        std::string data;  // each record: its length (4 bytes, host order) and the record
        size_t head = 0;   // where the oldest record left begins
        uint32_t count = 0;
    };

    void Run() noexcept;
    bool TakeBatch(std::unique_lock<std::mutex>& lock) noexcept;
    void MarkSent(std::unique_lock<std::mutex>& lock, size_t taken) noexcept;
    bool Confirm(std::unique_lock<std::mutex>& lock, int waitMs, std::string& err) noexcept;
    void Lost(std::unique_lock<std::mutex>& lock, const std::string& err) noexcept;
    bool Reconnect(std::unique_lock<std::mutex>& lock) noexcept;
    void SendDropNotice(std::unique_lock<std::mutex>& lock) noexcept;
    void MarkDown(std::unique_lock<std::mutex>& lock, bool closes, const std::string& err) noexcept;
    void AnnounceDrops(std::unique_lock<std::mutex>& lock) noexcept;
    void Tell(std::unique_lock<std::mutex>& lock, const ForwarderEvent& e) noexcept;
    bool Drained() const noexcept;
    uint64_t Queued() const noexcept;
    bool Behind(std::chrono::steady_clock::time_point now, int64_t& seconds) noexcept;
    std::string Build(std::string_view pending) const;
    void BuildBlocks(const std::vector<PendingBlock>& blocks, std::vector<std::string>& out) const;
    std::string FreshBlockData() noexcept;
    void TakeBlock(std::vector<PendingBlock>& into) noexcept;
    void Recycle(std::vector<PendingBlock>& blocks) noexcept;
    void Spill() noexcept;
    void Appended(std::unique_lock<std::mutex>& lock) noexcept;
    static void AppendPending(PendingBlock& b, const SyslogFields& fields);
    void StopSpill() noexcept;
    bool SpoolEmpty() const noexcept { return m_spoolCount == 0 && m_spilling == 0; }

    ForwardTarget m_target;
    std::string m_hostname;
    unsigned m_processId;
    Notify m_notify = nullptr;
    std::unique_ptr<Transport> m_transport;  // the sender thread's
    std::thread m_thread;
    std::thread m_spiller;                   // moves memory's oldest to the spool

    std::mutex m_spoolLock;                  // guards m_spool; taken before m_lock
    Spool m_spool;                           // the older part of the queue

    std::mutex m_lock;                       // guards everything below
    std::condition_variable m_wake;          // the sender: work, a spill landed, or stop
    std::condition_variable m_idle;          // Stop: the queue drained, or the thread ended
    std::condition_variable m_spillWake;     // the spill thread: memory past its bound, or stop
    std::condition_variable m_room;          // the record path at the hard bound: a spill landed
    std::deque<PendingBlock> m_memory;       // the newer part of the queue: pending records
    uint64_t m_memoryBytes = 0;              // their bytes, lengths included
    uint64_t m_memoryCount = 0;              // and how many
    std::vector<std::string> m_freeBlocks;   // block buffers handed back for reuse, so that
                                             // the record path seldom allocates
    bool m_spoolOpen = false;                // m_spool.IsOpen(), read without m_spoolLock
    uint64_t m_spoolCount = 0;               // m_spool.Count() as of the last change
    size_t m_spilling = 0;                   // taken from memory, not yet in the spool
    bool m_spillAsked = false;               // the spill thread was woken and has not begun
    bool m_spillStop = false;                // the spill thread is to end
    bool m_spillRunning = false;             // the spill thread takes spills
    bool m_senderWaiting = false;            // the sender sleeps on m_wake
    bool m_stopping = false;                 // Stop has begun: drain, then end
    bool m_abandon = false;                  // Stop gave up waiting: end now
    bool m_ended = false;                    // the sender thread has returned
    uint64_t m_dropped = 0;                  // dropped in this run
    uint64_t m_droppedTold = 0;              // of those, told to the receiver
    uint64_t m_droppedShown = 0;             // of those, shown by Notify
    uint64_t m_delivered = 0;                // confirmed in this run
    uint64_t m_sendErrors = 0;               // the transport's refused sends in this run
    uint64_t m_sendLost = 0;                 // messages it lost so (confirmed all the same: nothing waits)
    std::chrono::steady_clock::time_point m_downSince{}; // when the outage began
    ForwardState m_state = ForwardState::Up; // Up, Closes or Down (Waiting is Status's)
    bool m_away = false;                     // no connection: memory goes to the spool
    uint64_t m_enqueued = 0;                 // records ever queued, for the rate
    struct Sample {
        std::chrono::steady_clock::time_point at;
        uint64_t enqueued;
    };
    Sample m_samples[16] = {};               // Status's: m_enqueued now and then, for the rate
    size_t m_sampleNext = 0;
    std::chrono::steady_clock::time_point m_behindSince{}; // epoch: not behind
    std::chrono::steady_clock::time_point m_lastProgress{}; // a confirmation, or a send into nothing out

    // Sent and not yet confirmed, oldest first: the sender's; the counts
    // are under m_lock for Status.
    std::deque<std::string> m_sent;
    uint64_t m_sentCount = 0;
    uint64_t m_sentBytes = 0;
    uint64_t m_requeueing = 0;               // on their way back to the spool's front
    // The sender's own: this connection's, and the backoff.
    std::chrono::steady_clock::time_point m_connSince{};
    uint64_t m_connSent = 0;                 // messages sent on this connection
    uint64_t m_connConfirmed = 0;            // of those, confirmed
    std::chrono::milliseconds m_pause{0};    // the next pause between attempts
    bool m_pauseFirst = false;               // pause before the next attempt

    // The batch being sent, as messages: the front of the queue until committed.
    std::vector<std::string> m_batch;
    std::vector<uint32_t> m_batchSizes;      // spool entry lengths, when from the spool
    SpoolMark m_batchMark;
    bool m_batchFromSpool = false;
    size_t m_batchCount = 0;                 // records in the batch, for Status (under m_lock)
    PendingBlock m_collected;                // the collecting thread's: its run so far
    std::vector<PendingBlock> m_taken;       // the sender's: the blocks of a batch from memory
    std::vector<PendingBlock> m_spillTaken;  // the spill thread's: blocks on their way
    std::vector<std::string> m_spillBuilt;   // the spill thread's: their messages
};

} // namespace qelm::net
