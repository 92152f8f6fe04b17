/*
 * The spool file: messages that did not fit the memory queue wait here, in
 * order, up to a bound, across restarts.
 *
 * Layout (docs/forwarding.md): a header in the first 4 KiB, then entries,
 * each a 12-byte frame (a mark, the length, a CRC-32C of length and
 * message) and the message.  The entries lie in runs, ranges of the file
 * that the header lists in the order they are sent; the last run is open:
 * it ends at the end of the file and takes the appends, which touch
 * nothing but the end of the file.  Removing from the front moves the
 * first run's start; Prepend writes a run of its own (into the dead space
 * before the front when it fits, else at the end of the file) and lists it
 * first.  Every change is ordered so that a kill at any instant leaves a
 * file whose header names only whole entries, with nothing after the open
 * run but the torn end of an append: the next Open cuts that end off and
 * steps over any entry whose check fails (counted in Lost).
 *
 * A file of the old layout ("QELMSPL1") is converted at Open, its entries
 * kept in order.  An flock keeps a second process away.
 *
 * Not thread-safe: the forwarder calls it under its own lock.  Nothing is
 * synced to the disk: a kill of the process loses nothing written, a crash
 * of the machine may lose what the page cache had not yet written.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::net {

// Where a Peek began; a Prepend since makes it stale.
struct SpoolMark {
    uint64_t first = 0;      // entries removed from the front before it
    uint64_t generation = 0;
};

// Damage found in the file: bytes that were no whole entry, and how many
// entries they held (the entry starts found in them, at least one a place).
struct SpoolLoss {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};

class Spool {
public:
    Spool() = default;
    ~Spool() { Close(); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Opens or creates path (a private file: not through a link, a regular
    // file of this user's, 0600) and finds its entries; false with the
    // reason, also when another process holds it (then *busy, when given,
    // is set).  Damage found is in Lost().
    bool Open(const std::string& path, uint64_t bound, std::string& err,
              bool* busy = nullptr) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_fd >= 0; }

    uint64_t Count() const noexcept { return m_count; }
    // Bytes of the live entries, frames included: what the bound limits.
    uint64_t Bytes() const noexcept { return m_bytes; }
    // Damage stepped over since Open.
    SpoolLoss Lost() const noexcept { return m_lost; }

    // Appends msg, dropping the oldest entries to stay within the bound;
    // returns how many were dropped (msg itself when it is larger than the
    // bound).  What a failed write (a full disk) could not store is
    // dropped: the newest; the file keeps what it holds.
    uint64_t Append(std::string_view msg) noexcept;
    // Appends every one of msgs, in order, with one write; the same drops.
    uint64_t AppendAll(const std::vector<std::string>& msgs) noexcept;
    // Puts msgs in front of every entry now in the file, for messages that
    // were older than the spool; costs only their own bytes.  Beyond the
    // bound the oldest, theirs, are dropped.  Makes earlier marks stale.
    uint64_t Prepend(const std::vector<std::string>& msgs) noexcept;

    // Reads up to max entries (about maxBytes) from the front into out;
    // mark is where they began, sizes their lengths.  Entries whose check
    // fails are stepped over.
    void Peek(size_t max, size_t maxBytes, std::vector<std::string>& out, SpoolMark& mark,
              std::vector<uint32_t>& sizes) noexcept;
    // Removes the first n of the entries a Peek returned (n at most
    // sizes.size()), those the bound has not dropped meanwhile.  A stale
    // mark removes nothing: those entries go again (twice, then).
    void Commit(const SpoolMark& mark, const std::vector<uint32_t>& sizes, size_t n) noexcept;

    // Reads the file at path as Open would, without taking it or changing
    // it: how many entries it holds and the damage in it.  False when it
    // cannot be read.
    static bool Inspect(const std::string& path, uint64_t& entries, SpoolLoss* lost = nullptr) noexcept;

    // The directory for spool files: the state directory, made 0700 and
    // checked (platform/kernel/state_dir.h); false with one line in err
    // when it is refused.
    static bool StateDir(std::string& dir, std::string& err) noexcept;

    // A range of the file that holds entries, back to back.
    struct Run {
        uint64_t begin = 0;
        uint64_t end = 0;
    };

private:
    class Walker;

    bool WriteAt(uint64_t off, const void* buf, size_t n) noexcept;
    bool StoreHeader(const std::vector<Run>& runs) noexcept;
    bool Migrate(uint64_t oldHead, uint64_t& size) noexcept;
    void Cut(uint64_t size) noexcept;
    void DropFront(uint64_t entries, uint64_t bytes, uint64_t& dropped) noexcept;
    void Squeeze() noexcept;
    uint64_t Front() const noexcept { return m_runs.front().begin; }

    int m_fd = -1;
    uint64_t m_bound = 0;      // most bytes of live entries
    std::vector<Run> m_runs;   // in the order they are sent; the last is open, ending at m_end
    uint64_t m_end = 0;        // end of the last whole entry: where the next append goes
    uint64_t m_count = 0;      // live entries
    uint64_t m_bytes = 0;      // their bytes, frames included
    uint64_t m_removed = 0;    // entries removed from the front since Open
    uint64_t m_seq = 0;        // the header's number as last written; the next goes to the other slot
    uint64_t m_generation = 0; // counts the Prepends: a mark from before one is stale
    SpoolLoss m_lost;
    std::string m_block;       // AppendAll's entries on their way out, kept between calls
    std::string m_read;        // a walk's window of the file: its bytes,
    uint64_t m_readAt = 0;     // where they begin
    size_t m_readLen = 0;      // and how many are good (0 after every write)
};

} // namespace qelm::net
