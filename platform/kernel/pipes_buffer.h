/*
 * What one pipe instance has received and not yet read: whole messages, in
 * order, each kept with its length so that message-mode reads return one
 * message per call.  The front message may be partly read (a read shorter
 * than the message took its head).  Not locked: the owner's lock guards it.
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

    void push(const uint8_t* p, size_t n);
    void clear() noexcept;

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

    // Hands every unread message to out in one move: out's own messages
    // are dropped and its storage (trimmed as when it empties) becomes
    // this buffer's, so the caller walks what it took without a copy.
    void handOver(MessageBuffer& out) noexcept;
    // The front message's unread rest, then takes it; false when empty.
    // The bytes stay valid until the buffer is next changed.
    bool next(const uint8_t** p, size_t* n) noexcept;

private:
    size_t frontLen() const noexcept;
    void release() noexcept;

    std::vector<uint8_t> store_;  // [u32 length][bytes] per message
    bool given_ = false;          // next() gave out the front: the next call takes it
    size_t head_ = 0;             // header of the front message
    size_t frontOff_ = 0;         // bytes of the front message already read
    size_t count_ = 0;
    size_t bytes_ = 0;
};

} // namespace qelm::kernel
