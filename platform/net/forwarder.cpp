/*
 * The forwarder: one URL's queue and its sender thread (see forwarder.h).
 */
#include "platform/net/forwarder.h"

#include <pthread.h>
#include <signal.h>

#include <string.h>

#include <algorithm>
#include <random>

#include "platform/kernel/quiet_pipe.h"
#include "platform/net/syslog_message.h"

namespace qelm::net {

namespace {

constexpr size_t kBatchMessages = 256;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kIdleTick = std::chrono::seconds(1);       // drops are looked at this often
constexpr auto kAwayGather = std::chrono::milliseconds(50); // records gather this long, away, before a spill
constexpr auto kSteady = std::chrono::seconds(1);         // a connection delivering this long resets the pause
constexpr auto kBehind = std::chrono::seconds(1);         // nothing confirmed this long: Waiting
constexpr uint64_t kBehindFloor = 256;                    // fewer queued are never a backlog
constexpr int kConfirmWaitMs = 20;                        // for confirmations, nothing else to do
constexpr uint64_t kSentBytesLeast = 256 * 1024;          // out unconfirmed: at least this
constexpr auto kDropLineEvery = std::chrono::seconds(5);  // at most one drop line per this
constexpr auto kEndWait = std::chrono::milliseconds(250); // for the sender after Interrupt
constexpr auto kGather = std::chrono::microseconds(200);  // a batch's time to gather
constexpr size_t kGatherBelow = 64;                       // fewer waiting: gather first
constexpr uint32_t kBlockRecords = 256;                   // a block's records: one batch
constexpr size_t kBlockBytes = 32 * 1024;                 // a block is closed past this
constexpr size_t kFreeBlocks = 16;                        // block buffers kept for reuse
constexpr size_t kFreeBlockSize = 4 * kBlockBytes;        // larger ones are freed

/* The next record of a block from at, and where the one after begins. */
std::string_view NextPending(const std::string& data, size_t& at)
{
    uint32_t n;
    memcpy(&n, data.data() + at, sizeof n);
    std::string_view p(data.data() + at + sizeof n, n);
    at += sizeof n + n;
    return p;
}

} // namespace

Forwarder::Forwarder(const ForwardTarget& target, std::string hostname, unsigned processId)
    : m_target(target), m_hostname(std::move(hostname)), m_processId(processId)
{
}

Forwarder::~Forwarder()
{
    Stop(std::chrono::steady_clock::now());
}

std::string Forwarder::SpoolName(const ForwardTarget& t)
{
    static const char* const schemes[] = {"tcp", "tls", "relp", "udp"};
    std::string name = "forward-";
    name += schemes[(int)t.scheme];
    name += '-';
    for (char c : t.host)
        name += (isalnum((unsigned char)c) || c == '.' || c == '-') ? c : '_';
    name += '-';
    name += t.port;
    name += ".spool";
    return name;
}

bool Forwarder::OpenSpool(const std::string& dir, std::string& err) noexcept
{
    if (m_target.spoolBound == 0)
        return true;
    std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
    bool busy = false;
    if (m_spool.Open(dir + "/" + SpoolName(m_target), m_target.spoolBound, err, &busy)) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_spoolOpen = true;
        m_spoolCount = m_spool.Count();
        return true;
    }
    /* Another logger of this user holds it: a second copy, which ends by
     * itself when it finds the first running, must not be refused for it. */
    return busy;
}

void Forwarder::Start(Notify notify)
{
    m_notify = notify;
    m_transport = MakeTransport(m_target);
    if (m_spoolOpen) {
        m_spillRunning = true;
        m_spiller = std::thread([this] { Spill(); });
    }
    m_thread = std::thread([this] { Run(); });
}

std::string Forwarder::Build(std::string_view pending) const
{
    std::string msg;
    AppendPendingMessage(pending, m_target.facility, m_hostname, msg);
    return msg;
}

/* Every record of blocks, oldest first, as messages appended to out. */
void Forwarder::BuildBlocks(const std::vector<PendingBlock>& blocks,
                            std::vector<std::string>& out) const
{
    for (const auto& b : blocks)
        for (size_t at = b.head; at < b.data.size();)
            out.push_back(Build(NextPending(b.data, at)));
}

/* A block's buffer: a recycled one, or one grown once to a block's size
 * (not by doubling); lock held. */
std::string Forwarder::FreshBlockData() noexcept
{
    std::string data;
    if (!m_freeBlocks.empty()) {
        data = std::move(m_freeBlocks.back());
        m_freeBlocks.pop_back();
        data.clear();
    } else {
        data.reserve(kBlockBytes + kBlockBytes / 8);
    }
    return data;
}

/* Moves memory's oldest block to the end of into; lock held. */
void Forwarder::TakeBlock(std::vector<PendingBlock>& into) noexcept
{
    PendingBlock& b = m_memory.front();
    m_memoryBytes -= b.data.size() - b.head;
    m_memoryCount -= b.count;
    into.push_back(std::move(b));
    m_memory.pop_front();
}

/* Block buffers go back to the record path for reuse; lock held. */
void Forwarder::Recycle(std::vector<PendingBlock>& blocks) noexcept
{
    for (auto& b : blocks)
        if (m_freeBlocks.size() < kFreeBlocks && b.data.capacity() <= kFreeBlockSize)
            m_freeBlocks.push_back(std::move(b.data));
    blocks.clear();
}

void Forwarder::Enqueue(const SyslogFields& fields) noexcept
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_ended || m_abandon) {
        m_dropped++;
        return;
    }
    if (m_memory.empty() || m_memory.back().count >= kBlockRecords ||
        m_memory.back().data.size() >= kBlockBytes) {
        m_memory.emplace_back();
        m_memory.back().data = FreshBlockData();
    }
    PendingBlock& b = m_memory.back();
    size_t at = b.data.size();
    AppendPending(b, fields);
    m_memoryCount++;
    m_enqueued++;
    m_memoryBytes += b.data.size() - at;
    Appended(lock);
}

void Forwarder::AppendPending(PendingBlock& b, const SyslogFields& fields)
{
    size_t at = b.data.size();
    b.data.resize(at + sizeof(uint32_t));
    EncodePending(fields, b.data);
    uint32_t n = (uint32_t)(b.data.size() - at - sizeof n);
    memcpy(&b.data[at], &n, sizeof n);
    b.count++;
}

void Forwarder::Collect(const SyslogFields& fields) noexcept
{
    if (m_collected.data.capacity() == 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_collected.data = FreshBlockData();
    }
    AppendPending(m_collected, fields);
    if (m_collected.count >= kBlockRecords || m_collected.data.size() >= kBlockBytes)
        Publish();
}

void Forwarder::Publish() noexcept
{
    if (m_collected.count == 0)
        return;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_ended || m_abandon) {
        m_dropped += m_collected.count;
        m_collected.data.clear();
        m_collected.count = 0;
        return;
    }
    m_memoryCount += m_collected.count;
    m_enqueued += m_collected.count;
    m_memoryBytes += m_collected.data.size();
    /* A short run joins memory's newest block where it fits, so that
     * blocks stay full and memory holds about what it counts. */
    if (!m_memory.empty() && m_memory.back().count + m_collected.count <= kBlockRecords &&
        m_memory.back().data.size() + m_collected.data.size() <= kBlockBytes) {
        m_memory.back().data += m_collected.data;
        m_memory.back().count += m_collected.count;
        m_collected.data.clear();
        m_collected.count = 0;
    } else {
        m_memory.push_back(std::move(m_collected));
        m_collected = PendingBlock();
        m_collected.data = FreshBlockData();
    }
    Appended(lock);
}

/* After records were appended to memory; lock held. */
void Forwarder::Appended(std::unique_lock<std::mutex>& lock) noexcept
{
    /* Past the memory bound the oldest move to the spool, on the spill
     * thread; without a spool they are dropped here. */
    uint64_t bound = m_target.memoryBound;
    if (m_memoryBytes > bound) {
        if (m_spillRunning) {
            if (!m_spillAsked) {
                m_spillAsked = true;
                m_spillWake.notify_one();
            }
            /* The spill thread is still writing and memory grew a quarter
             * past its bound meanwhile (a disk slower than the records):
             * wait for it rather than lose records or let memory grow
             * without end. */
            const uint64_t hard = bound + bound / 4;
            if (m_memoryBytes > hard)
                m_room.wait(lock, [&] { return m_memoryBytes <= hard || !m_spillRunning; });
        } else if (!m_spoolOpen) {
            uint64_t goal = bound - bound / 16;
            while (m_memoryBytes > goal && !m_memory.empty()) {
                PendingBlock& old = m_memory.front();
                size_t was = old.head;
                NextPending(old.data, old.head);
                m_memoryBytes -= old.head - was;
                m_memoryCount--;
                m_dropped++;
                if (--old.count == 0) {
                    std::vector<PendingBlock> gone;
                    TakeBlock(gone);
                    Recycle(gone);
                }
            }
        }
    }
    /* Away, everything goes to the spool soon; one wake-up per spill. */
    if (m_away && m_spillRunning && !m_spillAsked) {
        m_spillAsked = true;
        m_spillWake.notify_one();
    }
    /* One wake-up per sleep of the sender: a wake per message would cost
     * the record path a system call each. */
    if (m_senderWaiting) {
        m_senderWaiting = false;
        m_wake.notify_one();
    }
}

/* Behind: nothing confirmed for kBehind while messages are out, or more
 * queued than the last second brought (and more than a few); seconds since
 * when.  Lock held; samples the rate as it goes. */
bool Forwarder::Behind(std::chrono::steady_clock::time_point now, int64_t& seconds) noexcept
{
    const size_t n = sizeof m_samples / sizeof m_samples[0];
    const Sample& last = m_samples[(m_sampleNext + n - 1) % n];
    if (last.at == std::chrono::steady_clock::time_point{} || now - last.at >= kBehind / 10) {
        m_samples[m_sampleNext] = {now, m_enqueued};
        m_sampleNext = (m_sampleNext + 1) % n;
    }
    uint64_t queued = Queued();
    /* The newest sample a second old or more: what came since is a
     * second's records. */
    const Sample* second = nullptr;
    for (const Sample& x : m_samples)
        if (x.at != std::chrono::steady_clock::time_point{} && now - x.at >= kBehind &&
            (second == nullptr || x.at > second->at))
            second = &x;
    bool backlog = second != nullptr && queued > kBehindFloor && queued > m_enqueued - second->enqueued;
    if (!backlog)
        m_behindSince = {};
    else if (m_behindSince == std::chrono::steady_clock::time_point{})
        m_behindSince = second->at;
    auto since = backlog ? m_behindSince : std::chrono::steady_clock::time_point::max();
    if (m_sentCount != 0 && now - m_lastProgress >= kBehind && m_lastProgress < since)
        since = m_lastProgress;
    if (since == std::chrono::steady_clock::time_point::max())
        return false;
    seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    return true;
}

/* Every record not yet delivered, wherever it is; lock held. */
uint64_t Forwarder::Queued() const noexcept
{
    return m_memoryCount + m_spoolCount + m_spilling + (m_batchFromSpool ? 0 : m_batchCount) +
           m_sentCount + m_requeueing;
}

ForwarderStatus Forwarder::Status() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    ForwarderStatus s;
    auto now = std::chrono::steady_clock::now();
    s.state = m_state;
    if (m_state != ForwardState::Up)
        s.seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_downSince).count();
    else if (Behind(now, s.seconds))
        s.state = ForwardState::Waiting;
    s.queued = Queued();
    s.unconfirmed = m_sentCount;
    s.dropped = m_dropped;
    s.delivered = m_delivered - std::min(m_delivered, m_sendLost);
    s.sendErrors = m_sendErrors;
    return s;
}

/* An event for the system side, told without the lock. */
void Forwarder::Tell(std::unique_lock<std::mutex>& lock, const ForwarderEvent& e) noexcept
{
    if (m_notify == nullptr)
        return;
    lock.unlock();
    m_notify(m_target, e);
    lock.lock();
}

/* The spill thread: when memory passes its bound, its oldest records go,
 * as messages, to the end of the spool, a sixteenth of the bound at a
 * time in one write; while the receiver is away, all of memory goes, what
 * gathered over kAwayGather at a time.  The lock is held only to take
 * them. */
void Forwarder::Spill() noexcept
{
    pthread_setname_np(pthread_self(), "qelm-fwd-spill");
    const uint64_t bound = m_target.memoryBound;
    const uint64_t goal = bound - bound / 16;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_spillWake.wait(lock, [&] {
            return m_spillStop || m_spillAsked || m_memoryBytes > bound || (m_away && m_memoryCount != 0);
        });
        if (m_spillStop)
            break;
        m_spillAsked = false;
        if (m_away && m_memoryBytes <= bound) {
            /* A write per record would cost a system call each: let a
             * short run gather first. */
            m_spillWake.wait_for(lock, kAwayGather, [&] { return m_spillStop; });
            if (m_spillStop)
                break;
        }
        const bool all = m_away;
        /* A sixteenth of the bound a round: what is being written stays
         * small beside memory, so the process holds about the bound. */
        size_t taking = 0;
        const uint64_t until = m_memoryBytes > bound / 16 ? m_memoryBytes - bound / 16 : 0;
        while (!m_memory.empty() && (all || (m_memoryBytes > goal && m_memoryBytes > until))) {
            taking += m_memory.front().count;
            TakeBlock(m_spillTaken);
        }
        m_spilling = taking;
        m_room.notify_all();
        if (m_spilling == 0)
            continue;
        lock.unlock();
        BuildBlocks(m_spillTaken, m_spillBuilt);
        {
            std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
            uint64_t dropped = m_spool.AppendAll(m_spillBuilt);
            lock.lock();
            m_dropped += dropped;
            m_spoolCount = m_spool.Count();
            m_spilling = 0;
        }
        m_spillBuilt.clear();
        Recycle(m_spillTaken);
        m_wake.notify_all(); /* the sender may wait for this spill to land */
        if (m_memoryBytes > goal)
            m_spillAsked = true; /* the next sixteenth at once */
    }
}

/* Ends the spill thread after the spill it is writing, if any. */
void Forwarder::StopSpill() noexcept
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_spillRunning)
            return;
        m_spillRunning = false;
        m_spillStop = true;
        m_spillWake.notify_all();
        m_room.notify_all();
    }
    m_spiller.join();
}

/* Fills m_batch from the front of the queue: the spool's part first.
 * Lock held on entry and on return; the spool is read and a batch from
 * memory moved into m_batch without it, so that the record path rarely
 * waits.  False when the queue is empty. */
bool Forwarder::TakeBatch(std::unique_lock<std::mutex>& lock) noexcept
{
    m_batch.clear();
    /* Records on their way to the spool are older than memory's. */
    if (m_spoolCount == 0 && m_spilling != 0)
        m_wake.wait(lock, [this] { return m_spilling == 0 || m_abandon; });
    m_batchFromSpool = m_spoolCount != 0;
    if (m_batchFromSpool) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
            m_spool.Peek(kBatchMessages, kBatchBytes, m_batch, m_batchMark, m_batchSizes);
        }
        lock.lock();
    } else if (!m_memory.empty()) {
        /* Whole blocks, the oldest first, as many as one batch holds (at
         * least one); built into messages without the lock. */
        size_t records = 0, bytes = 0;
        while (!m_memory.empty() &&
               (records == 0 || (records + m_memory.front().count <= kBatchMessages &&
                                 bytes + m_memory.front().data.size() <= kBatchBytes))) {
            records += m_memory.front().count;
            bytes += m_memory.front().data.size();
            TakeBlock(m_taken);
        }
        m_batchCount = records;
        lock.unlock();
        BuildBlocks(m_taken, m_batch);
        lock.lock();
        Recycle(m_taken);
    }
    m_batchCount = m_batch.size();
    return !m_batch.empty();
}

/* The first taken messages of the batch went out: they wait, in m_sent,
 * for the transport to confirm them.  Lock held on entry and on return. */
void Forwarder::MarkSent(std::unique_lock<std::mutex>& lock, size_t taken) noexcept
{
    if (taken == 0)
        return;
    if (m_batchFromSpool) {
        /* Out of the spool now; should the connection fail before they are
         * confirmed, they go back to its front. */
        lock.unlock();
        {
            std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
            m_spool.Commit(m_batchMark, m_batchSizes, taken);
            lock.lock();
            m_spoolCount = m_spool.Count();
        }
    }
    if (m_sentCount == 0)
        m_lastProgress = std::chrono::steady_clock::now();
    for (size_t i = 0; i < taken; i++) {
        m_sentBytes += m_batch[i].size();
        m_sent.push_back(std::move(m_batch[i]));
    }
    m_sentCount = m_sent.size();
    m_connSent += taken;
    if (m_batchFromSpool)
        m_batch.clear(); /* the rest is still in the spool: peeked again */
    else
        m_batch.erase(m_batch.begin(), m_batch.begin() + (ptrdiff_t)taken);
    m_batchCount = m_batch.size();
}

/* Asks the transport what it delivered, waiting up to waitMs; lock held
 * on entry and on return, released while asking.  False when the
 * connection is gone (err says why). */
bool Forwarder::Confirm(std::unique_lock<std::mutex>& lock, int waitMs, std::string& err) noexcept
{
    lock.unlock();
    size_t confirmed = 0;
    bool ok = m_transport->Confirm(waitMs, confirmed, err);
    lock.lock();
    confirmed = std::min(confirmed, m_sent.size());
    if (confirmed == 0)
        return ok;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < confirmed; i++) {
        m_sentBytes -= m_sent.front().size();
        m_sent.pop_front();
    }
    m_sentCount = m_sent.size();
    m_connConfirmed += confirmed;
    m_delivered += confirmed;
    m_lastProgress = now;
    if (m_state != ForwardState::Up) {
        ForwarderEvent e(ForwarderEvent::Back);
        e.seconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_downSince).count();
        m_state = ForwardState::Up;
        Tell(lock, e);
    }
    return ok;
}

/* The connection is gone: what it had not delivered goes to the front of
 * the queue, to go again on the next one.  Lock held. */
void Forwarder::Lost(std::unique_lock<std::mutex>& lock, const std::string& err) noexcept
{
    auto now = std::chrono::steady_clock::now();
    /* A connection that carried batches for a while resets the pause; one
     * that delivered nothing of what it carried, or ended at once, is a
     * receiver that closes what it takes. */
    bool closes = m_connConfirmed == 0 && (m_connSent != 0 || now - m_connSince < kSteady);
    bool steady = !closes && now - m_connSince >= kSteady;
    if (steady)
        m_pause = kFirstPause;
    m_pauseFirst = !steady;
    m_away = true;
    m_spillWake.notify_all();

    std::vector<std::string> front;
    front.reserve(m_sent.size() + (m_batchFromSpool ? 0 : m_batch.size()));
    for (auto& m : m_sent)
        front.push_back(std::move(m));
    m_sent.clear();
    m_sentBytes = 0;
    m_sentCount = 0;
    if (!m_batchFromSpool)
        for (auto& m : m_batch)
            front.push_back(std::move(m));
    m_batch.clear(); /* from the spool: still there */
    m_batchFromSpool = false;
    /* The batch is in front now: counted there alone while the lock is
     * let go for the prepend. */
    m_batchCount = 0;
    if (!front.empty() && m_spoolOpen) {
        /* Older than everything in the spool, and than memory. */
        m_requeueing = front.size();
        lock.unlock();
        {
            std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
            uint64_t dropped = m_spool.Prepend(front);
            lock.lock();
            m_dropped += dropped;
            m_spoolCount = m_spool.Count();
            m_requeueing = 0;
        }
    } else {
        m_batch = std::move(front); /* sent first on the next connection */
    }
    m_batchCount = m_batch.size();
    MarkDown(lock, closes, err);
}

/* The start of an outage: its time, and one event; lock held.  A receiver
 * that was down and now closes what it takes says so in the status. */
void Forwarder::MarkDown(std::unique_lock<std::mutex>& lock, bool closes, const std::string& err) noexcept
{
    ForwardState state = closes ? ForwardState::Closes : ForwardState::Down;
    if (m_state != ForwardState::Up) {
        if (closes)
            m_state = state;
        return;
    }
    m_state = state;
    m_downSince = std::chrono::steady_clock::now();
    ForwarderEvent e(ForwarderEvent::WentDown);
    e.closes = closes;
    e.reason = err;
    Tell(lock, e);
}

/* Nothing left anywhere; lock held. */
bool Forwarder::Drained() const noexcept
{
    return m_batch.empty() && m_sent.empty() && m_memoryCount == 0 && SpoolEmpty();
}

/* Connects, pausing with backoff before every attempt but a first one
 * (or one after a steady connection); lock held, released while
 * connecting and pausing.  False when the sender is to end. */
bool Forwarder::Reconnect(std::unique_lock<std::mutex>& lock) noexcept
{
    static thread_local std::minstd_rand jitter(std::random_device{}());
    const auto most = std::chrono::milliseconds(m_target.retryMaxMs);
    if (m_pause.count() == 0)
        m_pause = kFirstPause;
    for (;;) {
        if (m_abandon || (m_stopping && Drained()))
            return false;
        if (m_pauseFirst) {
            /* Half to all of the pause, so that many loggers do not return at once. */
            auto wait = m_pause / 2 + std::chrono::milliseconds(jitter() % (m_pause.count() / 2 + 1));
            m_wake.wait_for(lock, wait, [this] { return m_abandon; });
            m_pause = m_pause * 2 < most ? m_pause * 2 : most;
            if (m_abandon)
                return false;
        }
        m_pauseFirst = true;
        lock.unlock();
        std::string err;
        bool ok = m_transport->Connect(err);
        lock.lock();
        if (ok) {
            m_away = false;
            m_connSince = std::chrono::steady_clock::now();
            m_connSent = 0;
            m_connConfirmed = 0;
            return true;
        }
        m_away = true;
        m_spillWake.notify_all();
        MarkDown(lock, false, err);
        AnnounceDrops(lock);
    }
}

/* Tells the receiver how many messages it missed, in a message of its own
 * that goes out like the others; lock held. */
void Forwarder::SendDropNotice(std::unique_lock<std::mutex>&) noexcept
{
    uint64_t count = m_dropped - m_droppedTold;
    if (count == 0 || !m_batch.empty())
        return;
    SyslogClock now = SyslogNow();
    std::string notice;
    AppendDropNotice(m_target.facility, now.seconds, now.micros, now.utcOffset, m_hostname,
                     m_processId, count, notice);
    m_batch.push_back(std::move(notice));
    m_batchFromSpool = false;
    m_batchCount = 1;
    m_droppedTold += count;
}

/* One event for new drops, at most every few seconds; lock held. */
void Forwarder::AnnounceDrops(std::unique_lock<std::mutex>& lock) noexcept
{
    static thread_local std::chrono::steady_clock::time_point last{};
    auto now = std::chrono::steady_clock::now();
    if (m_dropped == m_droppedShown || now - last < kDropLineEvery)
        return;
    last = now;
    m_droppedShown = m_dropped;
    ForwarderEvent e(ForwarderEvent::Dropped);
    e.dropped = m_dropped;
    Tell(lock, e);
}

void Forwarder::Run() noexcept
{
    kernel::SigpipeBlockThread(); /* OpenSSL writes with write() */
    pthread_setname_np(pthread_self(), "qelm-fwd"); /* for top -H and the benchmark */

    /* Unconfirmed messages are held in memory, up to twice its bound: at
     * 50 ms each, 8M lets 320 MB/s through. */
    const uint64_t sentMost = std::max<uint64_t>(2 * m_target.memoryBound, kSentBytesLeast);
    std::unique_lock<std::mutex> lock(m_lock);
    bool connected = false;
    bool full = false; /* the transport took less than offered: its window is full */
    for (;;) {
        std::string err;
        if (!connected) {
            if (!Reconnect(lock))
                break;
            connected = true;
            full = false;
        }
        if (m_abandon)
            break;
        if (!m_sent.empty() && !Confirm(lock, 0, err)) {
            connected = false;
            Lost(lock, err);
            continue;
        }
        if (!m_sent.empty() && (full || m_sentBytes >= sentMost)) {
            if (!Confirm(lock, kConfirmWaitMs, err)) {
                connected = false;
                Lost(lock, err);
            }
            full = false; /* the next send finds out */
            continue;
        }
        if (m_dropped != m_droppedTold)
            SendDropNotice(lock);
        if (m_batch.empty() && !m_stopping && SpoolEmpty() && m_memoryCount != 0 &&
            m_memoryCount < kGatherBelow) {
            /* A few messages only: let more gather, so that the record
             * path meets the lock seldom and batches are not of one. */
            lock.unlock();
            std::this_thread::sleep_for(kGather);
            lock.lock();
        }
        if (m_batch.empty() && !TakeBatch(lock)) {
            if (!m_sent.empty()) {
                /* Nothing new: wait for what is out to be confirmed. */
                if (!Confirm(lock, kConfirmWaitMs, err)) {
                    connected = false;
                    Lost(lock, err);
                }
                continue;
            }
            if (m_stopping || m_abandon)
                break;
            AnnounceDrops(lock);
            m_senderWaiting = true;
            m_wake.wait_for(lock, kIdleTick);
            m_senderWaiting = false;
            continue;
        }
        lock.unlock();
        size_t taken = 0;
        bool ok = m_transport->Send(m_batch.data(), m_batch.size(), taken, err);
        uint64_t sendErrors = 0, lost = 0;
        m_transport->TakeSendErrors(sendErrors, lost);
        lock.lock();
        m_sendErrors += sendErrors;
        m_sendLost += lost;
        taken = std::min(taken, m_batch.size());
        full = ok && taken < m_batch.size();
        MarkSent(lock, taken);
        if (!ok) {
            connected = false;
            Lost(lock, err);
        }
    }
    /* Drained, or given up: a goodbye only to a connection with nothing
     * out (relp waits a moment for its answer). */
    lock.unlock();
    m_transport->Close();
    lock.lock();
    m_ended = true;
    m_idle.notify_all();
}

void Forwarder::Stop(std::chrono::steady_clock::time_point deadline) noexcept
{
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopping = true;
    m_wake.notify_all();
    m_idle.wait_until(lock, deadline, [this] { return m_ended; });
    if (!m_ended) {
        m_abandon = true;
        m_wake.notify_all();
        lock.unlock();
        m_transport->Interrupt();
        lock.lock();
        m_idle.wait_for(lock, kEndWait, [this] { return m_ended; });
    }
    lock.unlock();
    StopSpill();
    std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
    lock.lock();
    /* What was not confirmed waits in the spool for the next start, in
     * order: the unconfirmed and the batch in hand first (older than the
     * spool's entries), then memory.  A sender still inside a call (a name
     * being resolved) keeps its own: those are counted as lost. */
    if (m_ended) {
        std::vector<std::string> front;
        for (auto& m : m_sent)
            front.push_back(std::move(m));
        if (!m_batchFromSpool)
            for (auto& m : m_batch)
                front.push_back(std::move(m));
        m_sent.clear();
        m_batch.clear();
        if (!front.empty())
            m_dropped += m_spool.IsOpen() ? m_spool.Prepend(front) : front.size();
    } else {
        m_dropped += m_sentCount + (m_batchFromSpool ? 0 : m_batchCount);
    }
    m_sentCount = 0;
    m_batchCount = 0;
    std::vector<PendingBlock> left;
    while (!m_memory.empty())
        TakeBlock(left);
    std::vector<std::string> messages;
    BuildBlocks(left, messages);
    m_dropped += m_spool.IsOpen() ? m_spool.AppendAll(messages) : messages.size();
    m_spoolCount = m_spool.Count();
    m_abandon = true;
    bool ended = m_ended;
    lock.unlock();
    if (ended)
        m_thread.join();
    else
        m_thread.detach(); /* stuck in a call; the process ends next */
}

} // namespace qelm::net
