/*
 * The spool file (see spool.h).
 */
#include "platform/net/spool.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/state_dir.h"

namespace qelm::net {

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'L', 'M', 'S', 'P', 'L', '1'};
constexpr uint64_t kHeader = 16;
constexpr uint32_t kMaxEntry = 1u << 20;    // longer is a torn or foreign file
constexpr uint64_t kSqueezeAtLeast = 1u << 20;
constexpr size_t kKeepBlock = 4u << 20;     // AppendAll keeps its buffer up to this
constexpr size_t kPeekWindow = 64u << 10;   // what one read of a Peek takes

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

} // namespace

bool Spool::StateDir(std::string& dir, std::string& err) noexcept
{
    if (!kernel::StateDir(dir)) {
        err = "no state directory: neither XDG_STATE_HOME nor HOME is set";
        return false;
    }
    if (!kernel::MakeDirs(dir)) {
        err = "cannot make " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool Spool::ReadAt(uint64_t off, void* buf, size_t n) noexcept
{
    return pread(m_fd, buf, n, (off_t)off) == (ssize_t)n;
}

bool Spool::WriteAt(uint64_t off, const void* buf, size_t n) noexcept
{
    return pwrite(m_fd, buf, n, (off_t)off) == (ssize_t)n;
}

bool Spool::Open(const std::string& path, uint64_t bound, std::string& err, bool* busy) noexcept
{
    if (busy != nullptr)
        *busy = false;
    Close();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = "cannot open " + path + ": " + strerror(errno);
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
    m_path = path;
    m_bound = bound;
    struct stat st;
    fstat(fd, &st);
    uint64_t size = (uint64_t)st.st_size;
    unsigned char hdr[kHeader];
    m_head = kHeader;
    if (size >= kHeader && ReadAt(0, hdr, kHeader) && memcmp(hdr, kMagic, 8) == 0) {
        uint64_t head = GetU64(hdr + 8);
        if (head >= kHeader && head <= size)
            m_head = head;
    } else {
        size = kHeader; /* new, or not ours: start empty */
    }
    /* Walk the entries: the tail is the end of the last whole one. */
    uint64_t pos = m_head;
    m_count = 0;
    while (pos + 4 <= size) {
        unsigned char len[4];
        if (!ReadAt(pos, len, 4))
            break;
        uint32_t n = GetU32(len);
        if (n > kMaxEntry || pos + 4 + n > size)
            break;
        pos += 4 + n;
        m_count++;
    }
    m_tail = pos;
    if (ftruncate(fd, (off_t)m_tail) != 0) {
        err = "cannot cut " + path + ": " + strerror(errno);
        Close();
        return false;
    }
    StoreHead();
    return true;
}

void Spool::Close() noexcept
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_head = m_tail = m_count = 0;
}

void Spool::StoreHead() noexcept
{
    unsigned char hdr[kHeader];
    memcpy(hdr, kMagic, 8);
    PutU64(hdr + 8, m_head);
    WriteAt(0, hdr, kHeader);
}

void Spool::DropFront() noexcept
{
    unsigned char len[4];
    if (m_count == 0 || !ReadAt(m_head, len, 4))
        return;
    m_head += 4 + GetU32(len);
    m_count--;
}

/* Moves the live entries to the front once the dead part outgrows them,
 * so the file stays within about twice the bound.  The header moves only
 * after the copy, so a crash meanwhile leaves the old, whole layout. */
void Spool::Squeeze() noexcept
{
    if (m_count == 0) {
        if (m_head != kHeader)
            m_generation++;
        m_head = m_tail = kHeader;
        StoreHead();
        if (ftruncate(m_fd, (off_t)kHeader) != 0) {
            /* the file stays longer; the header says where the entries are */
        }
        return;
    }
    uint64_t dead = m_head - kHeader;
    uint64_t live = m_tail - m_head;
    if (dead < live || dead < kSqueezeAtLeast)
        return;
    char buf[64 * 1024];
    for (uint64_t done = 0; done < live;) {
        size_t n = live - done < sizeof buf ? (size_t)(live - done) : sizeof buf;
        if (!ReadAt(m_head + done, buf, n) || !WriteAt(kHeader + done, buf, n))
            return;
        done += n;
    }
    m_generation++;
    m_head = kHeader;
    m_tail = kHeader + live;
    StoreHead();
    if (ftruncate(m_fd, (off_t)m_tail) != 0) {
        /* the tail is known; the bytes past it are overwritten later */
    }
}

uint64_t Spool::Append(std::string_view msg) noexcept
{
    if (m_fd < 0)
        return 1;
    uint64_t need = 4 + msg.size();
    if (need > m_bound || msg.size() > kMaxEntry)
        return 1;
    uint64_t dropped = 0;
    while (m_count > 0 && Bytes() + need > m_bound) {
        DropFront();
        dropped++;
    }
    if (dropped != 0) {
        StoreHead();
        Squeeze();
    }
    std::string entry(4, '\0');
    PutU32((unsigned char*)entry.data(), (uint32_t)msg.size());
    entry += msg;
    if (!WriteAt(m_tail, entry.data(), entry.size()))
        return dropped + 1;
    m_tail += entry.size();
    m_count++;
    return dropped;
}

uint64_t Spool::AppendAll(const std::vector<std::string>& msgs) noexcept
{
    if (m_fd < 0)
        return msgs.size();
    uint64_t dropped = 0;
    /* One buffer for every call: a spill's block is the bound's sixteenth,
     * and made anew each time its pages were faulted in anew too. */
    std::string& block = m_block;
    block.clear();
    uint64_t count = 0;
    for (const auto& m : msgs) {
        if (4 + m.size() > m_bound || m.size() > kMaxEntry) {
            dropped++;
            continue;
        }
        /* What no longer fits beside the block goes from the front: the
         * file's oldest first, then the block's own. */
        while (Bytes() + block.size() + 4 + m.size() > m_bound && m_count > 0) {
            DropFront();
            dropped++;
        }
        while (block.size() + 4 + m.size() > m_bound && count > 0) {
            uint32_t n = GetU32((const unsigned char*)block.data());
            block.erase(0, 4 + n);
            count--;
            dropped++;
        }
        size_t at = block.size();
        block.resize(at + 4);
        PutU32((unsigned char*)block.data() + at, (uint32_t)m.size());
        block += m;
        count++;
    }
    if (dropped != 0) {
        StoreHead();
        Squeeze();
    }
    if (block.empty())
        return dropped;
    bool written = WriteAt(m_tail, block.data(), block.size());
    size_t size = block.size();
    if (block.capacity() > kKeepBlock)
        std::string().swap(block);
    if (!written)
        return dropped + count;
    m_tail += size;
    m_count += count;
    return dropped;
}

uint64_t Spool::Prepend(const std::vector<std::string>& msgs) noexcept
{
    if (msgs.empty())
        return 0;
    if (m_fd < 0)
        return msgs.size();
    /* Rare (an exit while the receiver is away): the file is rebuilt. */
    std::vector<std::string> rest;
    std::vector<uint32_t> sizes;
    SpoolMark mark;
    Peek(m_count, UINT64_MAX, rest, mark, sizes);
    m_generation++;
    m_head = m_tail = kHeader;
    m_count = 0;
    if (ftruncate(m_fd, (off_t)kHeader) != 0)
        return msgs.size() + rest.size();
    StoreHead();
    uint64_t dropped = 0;
    for (const auto& m : msgs)
        dropped += Append(m);
    for (const auto& m : rest)
        dropped += Append(m);
    return dropped;
}

void Spool::Peek(size_t max, size_t maxBytes, std::vector<std::string>& out, SpoolMark& mark,
                 std::vector<uint32_t>& sizes) noexcept
{
    out.clear();
    sizes.clear();
    mark.head = m_head;
    mark.generation = m_generation;
    uint64_t pos = m_head;
    size_t bytes = 0;
    /* The entries come a window at a time, each window one read, and are
     * cut out of it; one longer than a window is read on its own. */
    while (out.size() < max && pos < m_tail && bytes < maxBytes) {
        size_t window = (size_t)std::min<uint64_t>(m_tail - pos, kPeekWindow);
        if (window < 4)
            break;
        m_read.resize(window);
        if (!ReadAt(pos, m_read.data(), window))
            break;
        const unsigned char* w = (const unsigned char*)m_read.data();
        size_t at = 0;
        while (out.size() < max && bytes < maxBytes && at + 4 <= window) {
            uint32_t n = GetU32(w + at);
            if (at + 4 + n > window)
                break;
            out.emplace_back(m_read.data() + at + 4, n);
            sizes.push_back(n);
            at += 4 + n;
            bytes += n;
        }
        if (at == 0) {
            uint32_t n = GetU32(w);
            std::string msg(n, '\0');
            if (!ReadAt(pos + 4, msg.data(), n))
                break;
            out.push_back(std::move(msg));
            sizes.push_back(n);
            at = 4 + n;
            bytes += n;
        }
        pos += at;
    }
}

void Spool::Commit(const SpoolMark& mark, const std::vector<uint32_t>& sizes, size_t n) noexcept
{
    if (mark.generation != m_generation)
        return;
    uint64_t pos = mark.head;
    for (size_t i = 0; i < n && i < sizes.size(); i++) {
        uint64_t end = pos + 4 + sizes[i];
        /* An entry the bound dropped meanwhile lies before m_head. */
        if (pos == m_head && m_count > 0) {
            m_head = end;
            m_count--;
        }
        pos = end;
    }
    StoreHead();
    Squeeze();
}

} // namespace qelm::net
