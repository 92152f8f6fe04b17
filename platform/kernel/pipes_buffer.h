/*
 * What one pipe instance has received and not yet read: whole messages, in
 * order, each kept with its length so that message-mode reads return one
 * message per call.  The front message may be partly read (a read shorter
 * than the message took its head).  Not locked: the owner's lock guards it;
 * hand-overs and appends share a few spare storages, under the pipes' lock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/os2types.h"

namespace qelm::kernel {

class MessageBuffer {
public:
    static constexpr size_t kHeader = 4;  // the length kept before each message

    // Frees the spares that takes left behind (pipes' lock held): for a
    // pump gone idle, so that nothing of a burst stays in memory.
    static void FreeSpares() noexcept;

    void push(const uint8_t* p, size_t n);
    // Moves every message of from (none of them read) behind these, leaving
    // from empty: its storage is taken whole when this buffer is empty, and
    // from gets a spare in place of a small one.
    void append(MessageBuffer& from);
    void clear() noexcept;
    // As clear, and frees the storage whatever its size.
    void discard() noexcept;

    size_t count() const noexcept { return count_; }    // messages not wholly read
    size_t bytes() const noexcept { return bytes_; }    // their unread bytes
    // What the messages cost against a bound: their bytes and each one's
    // header, so that no message, however short, is free.
    size_t cost() const noexcept { return bytes_ + kHeader * count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The unread rest of the front message.
    const uint8_t* frontData() const noexcept;
    size_t frontLeft() const noexcept;
    // Takes n bytes (n <= frontLeft()) of the front message; a message
    // taken whole leaves the buffer.
    void consume(size_t n) noexcept;

    // Sum over the waiting messages of (unread length + 2), counting whole
    // messages only while the sum stays within cap; cap when even the front
    // message alone does not fit.
    USHORT available(USHORT cap) const noexcept;

    // Drops every message but keeps the storage for the next ones (up to a
    // flooding connection's worth), as a taker's batch does between takes.
    void drop() noexcept;
    // Hands every unread message to out in one move, so the caller walks
    // what it took without a copy: out's own messages are dropped and its
    // storage, when large, becomes a spare for the next append's staging
    // (or is freed when the spares are full).  This buffer is left with
    // small storage or none: an instance that goes idle holds little.
    void handOver(MessageBuffer& out) noexcept;
    // The front message's unread rest, then takes it; false when empty.
    // The bytes stay valid until the buffer is next changed.
    bool next(const uint8_t** p, size_t* n) noexcept;

private:
    size_t frontLen() const noexcept;
    void makeRoom() noexcept;  // before adding: the space before the head back
    void release() noexcept;

    std::vector<uint8_t> store_;  // [u32 length][bytes] per message
    bool given_ = false;          // next() gave out the front: the next call takes it
    size_t head_ = 0;             // header of the front message
    size_t frontOff_ = 0;         // bytes of the front message already read
    size_t count_ = 0;
    size_t bytes_ = 0;
};

} // namespace qelm::kernel
