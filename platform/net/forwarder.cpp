/*
 * The forwarder: one URL's queue and its sender thread (see forwarder.h).
 */
#include "platform/net/forwarder.h"

#include <pthread.h>
#include <signal.h>

#include <string.h>

#include <random>

#include "platform/kernel/quiet_pipe.h"
#include "platform/net/syslog_message.h"

namespace qelm::net {

namespace {

constexpr size_t kBatchMessages = 256;
constexpr size_t kBatchBytes = 256 * 1024;
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kIdleTick = std::chrono::seconds(1);       // drops are looked at this often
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

std::string Thousands(uint64_t v)
{
    std::string digits = std::to_string(v), out;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i != 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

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
    static const char* const schemes[] = {"tcp", "tls", "relp"};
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
    /* One wake-up per sleep of the sender: a wake per message would cost
     * the record path a system call each. */
    if (m_senderWaiting) {
        m_senderWaiting = false;
        m_wake.notify_one();
    }
}

ForwarderStatus Forwarder::Status() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    ForwarderStatus s;
    s.down = m_down;
    if (m_down)
        s.downSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - m_downSince)
                            .count();
    s.queued = m_memoryCount + m_spoolCount + m_spilling +
               (m_batchFromSpool ? 0 : m_batchCount.load());
    s.dropped = m_dropped;
    return s;
}

void Forwarder::Say(const std::string& line) noexcept
{
    if (m_notify != nullptr)
        m_notify(line.c_str());
}

/* The spill thread: when memory passes its bound, its oldest records go,
 * as messages, to the end of the spool, a sixteenth of the bound at a
 * time in one write; the lock is held only to take them. */
void Forwarder::Spill() noexcept
{
    pthread_setname_np(pthread_self(), "qelm-fwd-spill");
    const uint64_t bound = m_target.memoryBound;
    const uint64_t goal = bound - bound / 16;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_spillWake.wait(lock, [&] { return m_spillStop || m_spillAsked || m_memoryBytes > bound; });
        if (m_spillStop)
            break;
        m_spillAsked = false;
        /* A sixteenth of the bound a round: what is being written stays
         * small beside memory, so the process holds about the bound. */
        size_t taking = 0;
        const uint64_t until = m_memoryBytes > bound / 16 ? m_memoryBytes - bound / 16 : 0;
        while (m_memoryBytes > goal && m_memoryBytes > until && !m_memory.empty()) {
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

/* The first taken messages of the batch reached the connection. */
void Forwarder::CommitBatch(size_t taken) noexcept
{
    if (m_batchFromSpool) {
        std::lock_guard<std::mutex> spoolGuard(m_spoolLock);
        m_spool.Commit(m_batchMark, m_batchSizes, taken);
        std::lock_guard<std::mutex> guard(m_lock);
        m_spoolCount = m_spool.Count();
        m_batch.clear(); /* the rest is still in the spool: peeked again */
    } else {
        m_batch.erase(m_batch.begin(), m_batch.begin() + (ptrdiff_t)taken);
    }
    m_batchCount = m_batch.size();
}

/* The start of an outage: its time, and one line; lock held. */
void Forwarder::MarkDown(std::unique_lock<std::mutex>& lock, const std::string& err) noexcept
{
    if (m_down)
        return;
    m_down = true;
    m_downSince = std::chrono::steady_clock::now();
    lock.unlock();
    Say("Forwarding to " + m_target.url + " is down: " + err);
    lock.lock();
}

/* Connects, pausing with backoff between attempts; lock held, released
 * while connecting and pausing.  False when the sender is to end. */
bool Forwarder::Reconnect(std::unique_lock<std::mutex>& lock) noexcept
{
    static thread_local std::minstd_rand jitter(std::random_device{}());
    auto pause = std::chrono::milliseconds(kFirstPause);
    auto most = std::chrono::milliseconds(m_target.retryMaxMs);
    for (;;) {
        if (m_abandon)
            return false;
        if (m_stopping && m_batch.empty() && m_memoryCount == 0 && SpoolEmpty())
            return false;
        lock.unlock();
        std::string err;
        bool ok = m_transport->Connect(err);
        lock.lock();
        if (ok)
            return true;
        MarkDown(lock, err);
        AnnounceDrops(lock);
        /* Half to all of the pause, so that many loggers do not return at once. */
        auto wait = pause / 2 + std::chrono::milliseconds(jitter() % (pause.count() / 2 + 1));
        m_wake.wait_for(lock, wait, [this] { return m_abandon; });
        pause = pause * 2 < most ? pause * 2 : most;
    }
}

/* Tells the receiver how many messages it missed, in a message of its own. */
void Forwarder::SendDropNotice() noexcept
{
    uint64_t count;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        count = m_dropped - m_droppedTold;
    }
    if (count == 0)
        return;
    SyslogClock now = SyslogNow();
    std::string notice;
    AppendDropNotice(m_target.facility, now.seconds, now.micros, now.utcOffset, m_hostname,
                     m_processId, count, notice);
    size_t taken = 0;
    std::string err;
    if (m_transport->Send(&notice, 1, taken, err) && taken == 1) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_droppedTold += count;
    }
}

/* One line for new drops, at most every few seconds; lock held. */
void Forwarder::AnnounceDrops(std::unique_lock<std::mutex>& lock) noexcept
{
    static thread_local std::chrono::steady_clock::time_point last{};
    auto now = std::chrono::steady_clock::now();
    if (m_dropped == m_droppedShown || now - last < kDropLineEvery)
        return;
    last = now;
    m_droppedShown = m_dropped;
    std::string line = "Forwarding to " + m_target.url + ": " + Thousands(m_dropped) +
                       " messages dropped (both queue bounds full)";
    lock.unlock();
    Say(line);
    lock.lock();
}

void Forwarder::Run() noexcept
{
    kernel::SigpipeBlockThread(); /* librelp and OpenSSL write with write() */
    pthread_setname_np(pthread_self(), "qelm-fwd"); /* for top -H and the benchmark */

    std::unique_lock<std::mutex> lock(m_lock);
    bool connected = false;
    for (;;) {
        if (!connected) {
            if (!Reconnect(lock))
                break;
            connected = true;
        }
        if (m_dropped != m_droppedTold) {
            lock.unlock();
            SendDropNotice();
            lock.lock();
        }
        if (m_batch.empty() && !m_stopping && SpoolEmpty() && m_memoryCount != 0 &&
            m_memoryCount < kGatherBelow) {
            /* A few messages only: let more gather, so that the record
             * path meets the lock seldom and batches are not of one. */
            lock.unlock();
            std::this_thread::sleep_for(kGather);
            lock.lock();
        }
        if (m_batch.empty() && !TakeBatch(lock)) {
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
        std::string err;
        bool ok = m_transport->Send(m_batch.data(), m_batch.size(), taken, err);
        if (taken != 0)
            CommitBatch(taken);
        lock.lock();
        if (ok && m_down) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - m_downSince)
                            .count();
            m_down = false;
            lock.unlock();
            Say("Forwarding to " + m_target.url + " is back after " + std::to_string(secs) + " s");
            lock.lock();
        }
        if (!ok) {
            connected = false;
            if (m_batchFromSpool) {
                m_batch.clear(); /* still in the spool */
                m_batchCount = 0;
            }
            MarkDown(lock, err);
        }
        if (m_abandon)
            break;
    }
    m_ended = true;
    m_idle.notify_all();
    lock.unlock();
    m_transport->Close();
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
    /* What did not go out waits in the spool for the next start: the batch
     * in hand first (older than the spool's entries), then memory. */
    if (m_ended && !m_batchFromSpool && !m_batch.empty())
        m_dropped += m_spool.IsOpen() ? m_spool.Prepend(m_batch) : m_batch.size();
    if (m_ended)
        m_batch.clear();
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
