/*
 * The spool file: messages that did not fit the memory queue wait here, in
 * order, up to a bound, across restarts.  The file is a 16-byte header
 * ("QELMSPL1" and the offset of the oldest live entry, little-endian) and
 * entries of a 4-byte little-endian length and that many bytes.  Removing
 * from the front moves the offset; the dead front is squeezed out once it
 * outgrows the live part.  An flock keeps a second process away.
 *
 * Not thread-safe: the forwarder calls it under its own lock.  Nothing is
 * synced to the disk: a crash of the process loses nothing, a crash of the
 * machine may.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::net {

// Where a Peek began; entries moved since (squeezed) make it stale.
struct SpoolMark {
    uint64_t head = 0;
    uint64_t generation = 0;
};

class Spool {
public:
    Spool() = default;
    ~Spool() { Close(); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Opens or creates path and finds its entries (a torn last entry is cut
    // off); false with the reason, also when another process holds it
    // (then *busy, when given, is set).
    bool Open(const std::string& path, uint64_t bound, std::string& err,
              bool* busy = nullptr) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_fd >= 0; }

    uint64_t Count() const noexcept { return m_count; }
    uint64_t Bytes() const noexcept { return m_tail - m_head; }

    // Appends msg, dropping the oldest entries to stay within the bound;
    // returns how many were dropped (msg itself when it is larger than the
    // bound).  A failed write drops msg too.
    uint64_t Append(std::string_view msg) noexcept;
    // Appends every one of msgs, in order, with one write; the same drops.
    uint64_t AppendAll(const std::vector<std::string>& msgs) noexcept;
    // Appends the entries of msgs in front of every entry now in the file
    // (rewriting it): for messages that were older than the spool.
    uint64_t Prepend(const std::vector<std::string>& msgs) noexcept;

    // Reads up to max entries (about maxBytes) from the front into out;
    // mark is where they began, sizes their lengths.
    void Peek(size_t max, size_t maxBytes, std::vector<std::string>& out, SpoolMark& mark,
              std::vector<uint32_t>& sizes) noexcept;
    // Removes the first n of the entries a Peek returned, those the bound
    // has not dropped meanwhile.
    // A stale mark removes nothing: those entries go again (twice, then).
    void Commit(const SpoolMark& mark, const std::vector<uint32_t>& sizes, size_t n) noexcept;

    // The directory for spool files: $XDG_STATE_HOME/qelm, else
    // ~/.local/state/qelm, made 0700 with its parents.
    static bool StateDir(std::string& dir, std::string& err) noexcept;

private:
    bool ReadAt(uint64_t off, void* buf, size_t n) noexcept;
    bool WriteAt(uint64_t off, const void* buf, size_t n) noexcept;
    void DropFront() noexcept;
    void StoreHead() noexcept;
    void Squeeze() noexcept;

    int m_fd = -1;
    uint64_t m_bound = 0;  // most bytes of live entries
    uint64_t m_head = 0;   // offset of the oldest live entry
    uint64_t m_tail = 0;   // end of the last entry: where the next goes
    uint64_t m_count = 0;  // live entries
    uint64_t m_generation = 0; // counts the moves of the entries (squeezes, rebuilds)
    std::string m_path;
    std::string m_block;  // AppendAll's entries on their way out, kept between calls
    std::string m_read;   // a Peek's window
};

} // namespace qelm::net
