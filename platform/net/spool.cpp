/*
 * The spool file (see spool.h; the layout in docs/forwarding.md).
 *
 * What makes it safe against a kill at any instant: the header is one
 * write within the first page (a kill cannot cut it), it is written only
 * after the bytes it names are in place, and nothing lies after the open
 * run but what appends wrote to it.  Where a change has to put bytes after
 * the open run (a Prepend's run, a move to the end), a header that closes
 * the open run and starts the next one beyond those bytes goes first (the
 * "fence"); where it cuts the file, the header stops naming what is cut
 * first.
 */
#include "platform/net/spool.h"

#include <algorithm>
#include <cstddef>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/state_dir.h"

namespace qelm::net {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'L', 'M', 'S', 'P', 'L', '2'};
constexpr char kOldMagic[8] = {'Q', 'E', 'L', 'M', 'S', 'P', 'L', '1'};
constexpr uint64_t kArea = 4096;      // the header's page; entries begin after it
constexpr size_t kSlot = 2048;        // the header is in one of two slots, taken in turn
constexpr size_t kSlotHead = 16;      // a slot's mark, body length and check
constexpr uint64_t kOldHeader = 16;   // the old layout's header
constexpr size_t kFrame = 12;         // mark, length, check
// The mark that begins each entry.  Read as an old-layout length it is far
// too long, so a half-done conversion is never taken for old entries.
constexpr unsigned char kMark[4] = {0xE5, 'q', 'e', 0xD1};
constexpr uint32_t kMaxEntry = 1u << 20;    // longer is damage
constexpr uint64_t kSqueezeAtLeast = 1u << 20;
constexpr size_t kKeepBlock = 4u << 20;     // AppendAll keeps its buffer up to this
constexpr size_t kWindow = 256u << 10;      // what one read of a walk takes
constexpr size_t kCopyChunk = 1u << 20;     // what one write of a move takes
constexpr size_t kMaxRuns = 100;            // a header slot holds 125

void PutU64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
uint64_t GetU64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}
void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
uint32_t GetU32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* CRC-32C (Castagnoli): the processor's instruction where there is one. */
struct CrcTable {
    uint32_t t[256];
    constexpr CrcTable() : t()
    {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
            t[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

uint32_t CrcSoft(uint32_t c, const unsigned char* p, size_t n)
{
    while (n-- != 0)
        c = kCrc.t[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t CrcHard(uint32_t c, const unsigned char* p, size_t n)
{
    uint64_t c64 = c;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        c64 = __builtin_ia32_crc32di(c64, v);
    }
    c = (uint32_t)c64;
    for (; n != 0; n--)
        c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}
#endif

uint32_t CrcUpdate(uint32_t c, const void* data, size_t n)
{
#if defined(__x86_64__)
    static const bool hard = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
    if (hard)
        return CrcHard(c, (const unsigned char*)data, n);
#endif
    return CrcSoft(c, (const unsigned char*)data, n);
}

uint32_t Crc(const void* data, size_t n)
{
    return ~CrcUpdate(~0u, data, n);
}

// An entry's check: its length field, then its message.
uint32_t FrameCrc(const unsigned char* lenField, const void* msg, size_t n)
{
    return ~CrcUpdate(CrcUpdate(~0u, lenField, 4), msg, n);
}

void AppendFrame(std::string& out, std::string_view msg)
{
    size_t at = out.size();
    out.resize(at + kFrame);
    unsigned char* f = (unsigned char*)out.data() + at;
    memcpy(f, kMark, 4);
    PutU32(f + 4, (uint32_t)msg.size());
    PutU32(f + 8, FrameCrc(f + 4, msg.data(), msg.size()));
    out.append(msg);
}

// The frames of msgs into block (cleared first): one too long for a spool
// of bound bytes is dropped, and then the oldest while the kept ones, from
// start on, pass room.  Returns how many were dropped; count, how many kept.
uint64_t BuildFrames(const std::vector<std::string>& msgs, uint64_t bound, uint64_t room, std::string& block,
                     size_t& start, uint64_t& count)
{
    uint64_t dropped = 0;
    block.clear();
    start = 0;
    count = 0;
    for (const auto& m : msgs) {
        if (m.size() > kMaxEntry || kFrame + m.size() > bound) {
            dropped++;
            continue;
        }
        AppendFrame(block, m);
        count++;
        while (block.size() - start > room) {
            start += kFrame + GetU32((const unsigned char*)block.data() + start + 4);
            count--;
            dropped++;
        }
    }
    return dropped;
}

// The whole frames at the start of bytes[0, n): how many and their end.
size_t WholeFrames(const std::string& bytes, size_t from, size_t n, uint64_t& count)
{
    size_t at = from;
    count = 0;
    while (at + kFrame <= from + n) {
        size_t len = GetU32((const unsigned char*)bytes.data() + at + 4);
        if (at + kFrame + len > from + n)
            break;
        at += kFrame + len;
        count++;
    }
    return at - from;
}

bool WriteAll(int fd, uint64_t off, const void* buf, size_t n, size_t* written = nullptr)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, (const char*)buf + done, n - done, (off_t)(off + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    if (written != nullptr)
        *written = done;
    return done == n;
}

// A part of the file read into memory, kept between walks until a write.
struct Window {
    int fd;
    std::string& buf;
    uint64_t& off;
    size_t& len;

    // [at, at + n) is in the window; false where the file ends before.
    bool Fill(uint64_t at, size_t n)
    {
        if (at >= off && at + n <= off + len)
            return true;
        size_t want = std::max(n, kWindow);
        if (buf.size() < want)
            buf.resize(want);
        ssize_t r = pread(fd, buf.data(), want, (off_t)at);
        off = at;
        len = r > 0 ? (size_t)r : 0;
        return len >= n;
    }
    const unsigned char* At(uint64_t at) const { return (const unsigned char*)buf.data() + (at - off); }
    // How much of the window lies from at on.
    size_t From(uint64_t at) const { return at >= off && at < off + len ? (size_t)(off + len - at) : 0; }
};

// An entry that checks begins at `at` and ends by `end`: its message length.
bool ValidAt(Window& w, uint64_t at, uint64_t end, uint32_t& len)
{
    if (at + kFrame > end || !w.Fill(at, kFrame))
        return false;
    const unsigned char* f = w.At(at);
    if (memcmp(f, kMark, 4) != 0)
        return false;
    len = GetU32(f + 4);
    if (len > kMaxEntry || at + kFrame + len > end || !w.Fill(at, kFrame + len))
        return false;
    f = w.At(at);
    return GetU32(f + 8) == FrameCrc(f + 4, f + kFrame, len);
}

// The old layout's entries from head: calls each(offset, length) for each
// whole one and returns where they end.
template <class Each>
uint64_t WalkOld(Window& w, uint64_t head, uint64_t size, Each each)
{
    uint64_t pos = head;
    while (pos + 4 <= size && w.Fill(pos, 4)) {
        uint32_t n = GetU32(w.At(pos));
        if (n > kMaxEntry || pos + 4 + n > size)
            break;
        each(pos, n);
        pos += 4 + n;
    }
    return pos;
}

} // namespace

/* Walks the entries of the runs in order from a place in one of them,
 * checking each; damage is stepped over to the next entry that checks
 * (within the run) and counted. */
class Spool::Walker {
    Window& m_w;
    const std::vector<Run>& m_runs;

public:
    Walker(Window& w, const std::vector<Run>& runs, size_t run, uint64_t pos)
        : m_w(w), m_runs(runs), run(run), pos(pos)
    {
    }
    // The next whole entry, its frame (valid until the next call); false at
    // the end of the runs.
    bool Next(std::string_view& frame)
    {
        while (run < m_runs.size()) {
            uint64_t end = m_runs[run].end;
            if (pos >= end) {
                if (run + 1 == m_runs.size())
                    return false;
                run++;
                pos = m_runs[run].begin;
                continue;
            }
            uint32_t len;
            if (ValidAt(m_w, pos, end, len)) {
                frame = std::string_view((const char*)m_w.At(pos), kFrame + len);
                pos += kFrame + len;
                lastEnd = pos;
                return true;
            }
            StepOver(end);
        }
        return false;
    }

    size_t run;
    uint64_t pos;      // after the last entry given (or damage stepped over)
    uint64_t lastEnd = 0; // the end of the last entry given
    SpoolLoss lost;

private:
    void StepOver(uint64_t end)
    {
        uint64_t from = pos;
        uint64_t starts = m_w.Fill(pos, 4) && memcmp(m_w.At(pos), kMark, 4) == 0 ? 1 : 0;
        uint64_t next = end;
        for (uint64_t c = pos + 1; c + kFrame <= end;) {
            if (!m_w.Fill(c, kFrame))
                break;
            size_t avail = (size_t)std::min<uint64_t>(m_w.From(c), end - c);
            const void* hit = memmem(m_w.At(c), avail, kMark, 4);
            if (hit == nullptr) {
                c += avail > 3 ? avail - 3 : avail;
                continue;
            }
            c += (uint64_t)((const unsigned char*)hit - m_w.At(c));
            uint32_t len;
            if (ValidAt(m_w, c, end, len)) {
                next = c;
                break;
            }
            starts++;
            c++;
        }
        lost.bytes += next - from;
        lost.entries += std::max<uint64_t>(starts, 1);
        pos = next;
    }
};

namespace {

// One of the two header slots, when it checks: its number and runs.
bool ReadSlot(const unsigned char* h, size_t have, uint64_t size, uint64_t& seq, std::vector<Spool::Run>& runs)
{
    if (have < kSlotHead + 24 || memcmp(h, kMagic, 8) != 0)
        return false;
    uint32_t body = GetU32(h + 8);
    if (body < 24 || body > kSlot - kSlotHead || body > have - kSlotHead || (body - 24) % 16 != 0 ||
        GetU32(h + 12) != Crc(h + kSlotHead, body))
        return false;
    seq = GetU64(h + 16);
    uint64_t open = GetU64(h + 24);
    uint32_t closed = GetU32(h + 32);
    if (closed != (body - 24) / 16 || open < kArea)
        return false;
    runs.clear();
    for (uint32_t i = 0; i < closed; i++) {
        Spool::Run r{GetU64(h + 40 + 16 * i), GetU64(h + 48 + 16 * i)};
        if (r.begin < kArea || r.begin > r.end || r.end > open)
            return false;
        for (const auto& o : runs)
            if (r.end > o.begin && r.begin < o.end)
                return false;
        runs.push_back(r);
    }
    runs.push_back(Spool::Run{open, std::max(open, size)});
    return true;
}

// Reads the header of a file of size bytes: the runs (the last open, up to
// the file's end) and the number of the slot they came from; or the old
// layout; or, with no header that checks, one run over the whole file.
void ReadLayout(Window& w, uint64_t size, std::vector<Spool::Run>& runs, uint64_t& seq, bool& old,
                uint64_t& oldHead, SpoolLoss& lost)
{
    runs.assign(1, Spool::Run{kArea, std::max(size, kArea)});
    seq = 0;
    old = false;
    if (size == 0)
        return;
    w.Fill(0, (size_t)std::min(size, kArea));
    size_t have = w.From(0);
    const unsigned char* h = w.At(0);
    bool found = false;
    for (size_t i = 0; i < 2; i++) {
        uint64_t n;
        std::vector<Spool::Run> got;
        if (have > i * kSlot && ReadSlot(h + i * kSlot, have - i * kSlot, size, n, got) &&
            (!found || n > seq)) {
            found = true;
            seq = n;
            runs = std::move(got);
        }
    }
    if (found) {
        for (size_t i = 0; i + 1 < runs.size(); i++) {
            Spool::Run& r = runs[i];
            if (r.end > size) { /* cut short from outside: the rest is gone */
                lost.bytes += r.end - std::max(r.begin, size);
                lost.entries++;
                r.end = std::max(r.begin, size);
            }
        }
        return;
    }
    if (have >= kOldHeader && memcmp(h, kOldMagic, 8) == 0) {
        old = true;
        oldHead = GetU64(h + 8);
        if (oldHead < kOldHeader || oldHead > size)
            oldHead = kOldHeader;
        return;
    }
    /* No header that checks: the entries are found by their marks alone
     * (some sent ones may come again), and the header's page is lost. */
    lost.bytes += std::min(size, kArea);
}

} // namespace

bool Spool::StateDir(std::string& dir, std::string& err) noexcept
{
    return kernel::PrivateStateDir(dir, err);
}

bool Spool::WriteAt(uint64_t off, const void* buf, size_t n) noexcept
{
    /* A walk's window stays good unless this write lands in it (a header
     * write never does), so the sender's next Peek reads no byte again. */
    if (off < m_readAt + m_readLen && m_readAt < off + n)
        m_readLen = 0;
    return WriteAll(m_fd, off, buf, n);
}

/* The header for runs (the last one open; empty closed runs are left
 * out), into the slot that does not hold the last one: a write cut short
 * leaves that one. */
bool Spool::StoreHeader(const std::vector<Run>& runs) noexcept
{
    unsigned char h[kSlot];
    memcpy(h, kMagic, 8);
    PutU64(h + 16, m_seq + 1);
    PutU64(h + 24, runs.back().begin);
    uint32_t closed = 0;
    for (size_t i = 0; i + 1 < runs.size() && closed < (kSlot - 40) / 16; i++) {
        if (runs[i].begin == runs[i].end)
            continue;
        PutU64(h + 40 + 16 * closed, runs[i].begin);
        PutU64(h + 48 + 16 * closed, runs[i].end);
        closed++;
    }
    PutU32(h + 32, closed);
    PutU32(h + 36, 0);
    uint32_t body = 24 + 16 * closed;
    PutU32(h + 8, body);
    PutU32(h + 12, Crc(h + kSlotHead, body));
    if (!WriteAt(((m_seq + 1) % 2) * kSlot, h, kSlotHead + body))
        return false;
    m_seq++;
    return true;
}

void Spool::Cut(uint64_t size) noexcept
{
    m_readLen = 0;
    if (ftruncate(m_fd, (off_t)size) != 0) {
        /* the header names what is live; the rest is stepped over */
    }
}

/* Converts a file of the old layout: its entries, as new ones, after its
 * end; then the new header.  Until that header is written the file is an
 * old one (what follows its entries stops an old walk), so a kill
 * meanwhile only means converting again. */
bool Spool::Migrate(uint64_t oldHead, uint64_t& size) noexcept
{
    Window w{m_fd, m_read, m_readAt, m_readLen};
    uint64_t count = 0;
    uint64_t oldEnd = WalkOld(w, oldHead, size, [&](uint64_t, uint32_t) { count++; });
    Cut(oldEnd); /* a torn old entry, and what a kill left of an earlier try */
    uint64_t at = std::max(oldEnd, kArea);
    std::string out;
    if (oldEnd < kArea)
        out.assign((size_t)(kArea - oldEnd), '\xFF');
    uint64_t to = oldEnd;
    bool ok = true;
    WalkOld(w, oldHead, oldEnd, [&](uint64_t pos, uint32_t n) {
        if (!ok)
            return;
        if (!w.Fill(pos + 4, n) && n != 0) {
            ok = false;
            return;
        }
        AppendFrame(out, std::string_view((const char*)w.At(pos + 4), n));
        if (out.size() >= kCopyChunk) {
            ok = WriteAt(to, out.data(), out.size());
            to += out.size();
            out.clear();
        }
    });
    if (ok && !out.empty()) {
        ok = WriteAt(to, out.data(), out.size());
        to += out.size();
    }
    /* The header into slot 0, over the old header: slot 1 may hold old
     * entries still needed should this write be cut short (the file is
     * then read by its marks, which finds every converted entry). */
    m_seq = 1;
    if (!ok || !StoreHeader({Run{at, to}})) {
        Cut(oldEnd);
        return false;
    }
    size = to;
    return true;
}

bool Spool::Open(const std::string& path, uint64_t bound, std::string& err, bool* busy) noexcept
{
    if (busy != nullptr)
        *busy = false;
    Close();
    std::string why;
    int fd = kernel::OpenPrivateFile(path, O_RDWR | O_CREAT, why);
    if (fd < 0) {
        err = why;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = path + " is in use by another process";
        if (busy != nullptr)
            *busy = true;
        close(fd);
        return false;
    }
    m_fd = fd;
    m_bound = bound;
    m_generation++;
    m_removed = 0;
    m_lost = {};
    m_readLen = 0;
    struct stat st;
    fstat(fd, &st);
    uint64_t size = (uint64_t)st.st_size;
    Window w{m_fd, m_read, m_readAt, m_readLen};
    bool old;
    uint64_t oldHead;
    ReadLayout(w, size, m_runs, m_seq, old, oldHead, m_lost);
    if (old) {
        if (!Migrate(oldHead, size)) {
            err = "cannot convert " + path + " to the new layout: " + strerror(errno);
            Close();
            return false;
        }
        ReadLayout(w, size, m_runs, m_seq, old, oldHead, m_lost);
    }
    /* Walk every entry: the count, and where the open run's last whole
     * one ends (a torn append after it is cut off). */
    m_count = m_bytes = 0;
    Walker walk(w, m_runs, 0, m_runs.front().begin);
    std::string_view frame;
    uint64_t openEnd = m_runs.back().begin;
    while (walk.Next(frame)) {
        m_count++;
        m_bytes += frame.size();
        if (walk.run + 1 == m_runs.size())
            openEnd = walk.lastEnd;
    }
    m_lost.bytes += walk.lost.bytes;
    m_lost.entries += walk.lost.entries;
    Run& open = m_runs.back();
    if (openEnd == open.begin) {
        /* Nothing in the open run: it starts again where the last closed
         * run ends (a kill inside a move or a Prepend left it further on). */
        uint64_t start = kArea;
        for (size_t i = 0; i + 1 < m_runs.size(); i++)
            start = std::max(start, m_runs[i].end);
        open.begin = openEnd = start;
    }
    open.end = m_end = openEnd;
    /* Cut first, then the header: until it is written, the old one names
     * nothing beyond the cut. */
    if (size != m_end)
        Cut(m_end);
    while (m_runs.size() > 1 && m_runs.front().begin == m_runs.front().end)
        m_runs.erase(m_runs.begin());
    StoreHeader(m_runs);
    Squeeze();
    return true;
}

void Spool::Close() noexcept
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_runs.clear();
    m_end = m_count = m_bytes = 0;
    m_readLen = 0;
}

/* Removes entries from the front: n of them, then more while the bytes
 * exceed limit.  Their number goes to dropped; the header is the caller's. */
void Spool::DropFront(uint64_t n, uint64_t limit, uint64_t& dropped) noexcept
{
    Window w{m_fd, m_read, m_readAt, m_readLen};
    Walker walk(w, m_runs, 0, Front());
    std::string_view frame;
    while ((n > 0 || m_bytes > limit) && walk.Next(frame)) {
        n -= n > 0 ? 1 : 0;
        m_count -= m_count > 0 ? 1 : 0;
        m_bytes -= std::min<uint64_t>(m_bytes, frame.size());
        m_removed++;
        dropped++;
    }
    m_runs.erase(m_runs.begin(), m_runs.begin() + (std::ptrdiff_t)walk.run);
    m_runs.front().begin = walk.pos;
    while (m_runs.size() > 1 && m_runs.front().begin >= m_runs.front().end)
        m_runs.erase(m_runs.begin());
    if (m_count == 0 || n > 0) { /* all gone (what is left does not check) */
        m_count = m_bytes = 0;
        m_runs.assign(1, Run{m_end, m_end});
    }
}

/* Copies every live entry, in order, to the file's start (when the dead
 * space there holds them: a squeeze) or to its end (when the runs are too
 * many), so that they are one run again. */
void Spool::Squeeze() noexcept
{
    const uint64_t live = m_bytes;
    const uint64_t dead = m_end - kArea - std::min(m_end - kArea, live);
    const bool tooMany = m_runs.size() > kMaxRuns;
    if (m_count == 0) {
        if (m_end == kArea)
            return;
    } else if (!tooMany && (dead < live || dead < kSqueezeAtLeast)) {
        return;
    }
    bool toFront = true;
    for (const auto& r : m_runs)
        toFront = toFront && (r.begin == r.end || r.begin >= kArea + live);
    if (!toFront && !tooMany)
        return;
    const uint64_t to = toFront ? kArea : m_end;
    if (!toFront) { /* the fence: the copies go after the open run */
        std::vector<Run> fence = m_runs;
        fence.push_back(Run{m_end + live, m_end + live});
        if (!StoreHeader(fence))
            return;
    }
    Window w{m_fd, m_read, m_readAt, m_readLen};
    Walker walk(w, m_runs, 0, Front());
    std::string_view frame;
    std::string out;
    uint64_t at = to, count = 0;
    bool ok = true;
    while (ok && walk.Next(frame)) {
        out.append(frame);
        count++;
        if (out.size() >= kCopyChunk) { /* never where the walk reads */
            ok = WriteAll(m_fd, at, out.data(), out.size());
            at += out.size();
            out.clear();
        }
    }
    if (ok && !out.empty()) {
        ok = WriteAt(at, out.data(), out.size());
        at += out.size();
    }
    if (!ok) { /* a full disk: the layout stays as it was */
        if (!toFront) {
            Cut(m_end);
            StoreHeader(m_runs);
        }
        return;
    }
    if (toFront) {
        /* First the copies as a closed run and the open run after all that
         * is cut; then the cut; then the copies as the open run. */
        if (!StoreHeader({Run{kArea, at}, Run{m_end, m_end}}))
            return;
        Cut(at);
    }
    m_runs.assign(1, Run{to, at});
    m_end = at;
    m_count = count;
    m_bytes = at - to;
    StoreHeader(m_runs);
}

uint64_t Spool::Append(std::string_view msg) noexcept
{
    return AppendAll(std::vector<std::string>{std::string(msg)});
}

uint64_t Spool::AppendAll(const std::vector<std::string>& msgs) noexcept
{
    if (m_fd < 0)
        return msgs.size();
    /* One buffer for every call: a spill's block is the bound's sixteenth,
     * and made anew each time its pages were faulted in anew too. */
    std::string& block = m_block;
    size_t start = 0;
    uint64_t count = 0;
    uint64_t dropped = BuildFrames(msgs, m_bound, m_bound, block, start, count);
    if (count != 0) {
        /* The write first: the oldest are dropped for what was stored, not
         * for what a full disk refused.  Of a write cut short, the whole
         * entries stay and the torn one is cut off. */
        size_t written = 0;
        if (m_end < m_readAt + m_readLen)
            m_readLen = 0;
        if (!WriteAll(m_fd, m_end, block.data() + start, block.size() - start, &written)) {
            uint64_t whole = 0;
            written = WholeFrames(block, start, written, whole);
            dropped += count - whole;
            count = whole;
            Cut(m_end + written);
        }
        m_end += written;
        m_runs.back().end = m_end;
        m_count += count;
        m_bytes += written;
    }
    if (block.capacity() > kKeepBlock)
        std::string().swap(block);
    if (m_bytes > m_bound) {
        DropFront(0, m_bound, dropped);
        StoreHeader(m_runs);
        Squeeze();
    }
    return dropped;
}

uint64_t Spool::Prepend(const std::vector<std::string>& msgs) noexcept
{
    if (msgs.empty())
        return 0;
    if (m_fd < 0)
        return msgs.size();
    /* Beyond the bound the oldest go, and these are older than the spool. */
    std::string block;
    size_t start = 0;
    uint64_t count = 0;
    uint64_t dropped = BuildFrames(msgs, m_bound, m_bound - std::min(m_bound, m_bytes), block, start, count);
    if (count == 0)
        return dropped;
    const uint64_t n = block.size() - start;
    const char* bytes = block.data() + start;
    m_generation++;
    /* Into the dead space just before the front, when nothing lives there:
     * the front moves back over them with the header. */
    const uint64_t front = Front();
    bool gap = front >= kArea + n;
    for (const auto& r : m_runs)
        gap = gap && (r.begin == r.end || r.end <= front - n || r.begin >= front);
    if (gap) {
        std::vector<Run> runs = m_runs;
        runs.front().begin = front - n;
        if (!WriteAt(front - n, bytes, n) || !StoreHeader(runs))
            return dropped + count;
        m_runs.front().begin = front - n;
    } else {
        /* Else a run of their own after the open one, listed first: the
         * fence closes the open run before they are written. */
        std::vector<Run> fence = m_runs;
        fence.push_back(Run{m_end + n, m_end + n});
        if (!StoreHeader(fence))
            return dropped + count;
        if (!WriteAt(m_end, bytes, n)) {
            Cut(m_end);
            StoreHeader(m_runs);
            return dropped + count;
        }
        fence.insert(fence.begin(), Run{m_end, m_end + n});
        fence.erase(std::remove_if(fence.begin(), fence.end() - 1, [](const Run& r) { return r.begin == r.end; }),
                    fence.end() - 1);
        m_runs = std::move(fence);
        m_end += n;
        StoreHeader(m_runs);
    }
    m_count += count;
    m_bytes += n;
    Squeeze();
    return dropped;
}

void Spool::Peek(size_t max, size_t maxBytes, std::vector<std::string>& out, SpoolMark& mark,
                 std::vector<uint32_t>& sizes) noexcept
{
    out.clear();
    sizes.clear();
    mark.first = m_removed;
    mark.generation = m_generation;
    if (m_fd < 0 || m_count == 0)
        return;
    Window w{m_fd, m_read, m_readAt, m_readLen};
    Walker walk(w, m_runs, 0, Front());
    std::string_view frame;
    size_t bytes = 0;
    while (out.size() < max && bytes < maxBytes && walk.Next(frame)) {
        out.emplace_back(frame.substr(kFrame));
        sizes.push_back((uint32_t)(frame.size() - kFrame));
        bytes += frame.size() - kFrame;
    }
    if (out.empty() && max > 0 && maxBytes > 0) { /* changed under us: nothing left checks */
        m_count = m_bytes = 0;
        m_runs.assign(1, Run{m_end, m_end});
        StoreHeader(m_runs);
        Squeeze();
    }
}

void Spool::Commit(const SpoolMark& mark, const std::vector<uint32_t>& sizes, size_t n) noexcept
{
    if (m_fd < 0 || mark.generation != m_generation)
        return;
    /* An entry the bound dropped meanwhile is gone already. */
    uint64_t upTo = mark.first + std::min(n, sizes.size());
    if (upTo <= m_removed)
        return;
    uint64_t dropped = 0;
    DropFront(upTo - m_removed, UINT64_MAX, dropped);
    StoreHeader(m_runs);
    Squeeze();
}

bool Spool::Inspect(const std::string& path, uint64_t& entries, SpoolLoss* lost) noexcept
{
    entries = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    std::string buf;
    uint64_t off = 0;
    size_t len = 0;
    Window w{fd, buf, off, len};
    std::vector<Run> runs;
    bool old;
    uint64_t seq, oldHead;
    SpoolLoss found;
    ReadLayout(w, (uint64_t)st.st_size, runs, seq, old, oldHead, found);
    if (old) {
        WalkOld(w, oldHead, (uint64_t)st.st_size, [&](uint64_t, uint32_t) { entries++; });
    } else {
        Walker walk(w, runs, 0, runs.front().begin);
        std::string_view frame;
        while (walk.Next(frame))
            entries++;
        found.bytes += walk.lost.bytes;
        found.entries += walk.lost.entries;
    }
    close(fd);
    if (lost != nullptr)
        *lost = found;
    return true;
}

} // namespace qelm::net
