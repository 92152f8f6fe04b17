/*
 * What one receive from a client's socket means: the per-thread area that
 * local messages are received into, and the one rule by which a receive's
 * result becomes buffered messages, the end of the connection, or a reason
 * to receive again.  The under-lock drain (pipes_drain.cpp) and the pump
 * threads (pipes_pump.cpp) both receive and then apply this rule, so the
 * two cannot drift apart.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "platform/kernel/pipes_buffer.h"
#include "platform/kernel/tcp_frame.h"

namespace qelm::kernel {

constexpr unsigned kBatch = 64;              // messages per recvmmsg
constexpr size_t kRegion = kMaxMessage + 1;  // a longer message shows as MSG_TRUNC

// A thread's receive area: kBatch regions of kRegion bytes, reserved but
// only committed where a message lands.
struct Scratch {
    Scratch() noexcept;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // One recvmmsg of at most vlen messages into the regions: the count
    // received, or -1 with *err.
    int receive(int fd, unsigned vlen, int* err) noexcept;
    // Gives back the pages the receives committed, for a thread going idle.
    void release() noexcept;

    uint8_t* base = nullptr;  // null when the area could not be had
    unsigned asked = 0;       // the last receive's vlen: it came back full at that many
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
};

Scratch& ThreadScratch() noexcept;

// How many messages the next receive on a connection may take so that what
// it brings stays within room: as many as fit at the length of the longest
// message of its last receive, at least one.  A connection starts at the
// longest a message can be, so its first receive takes one, and a client
// of long messages is taken one at a time: the bound is passed by at most
// one message, not by a whole batch of them.
unsigned BatchFor(size_t room, size_t longest) noexcept;

// What a receive leaves the connection in.
enum class Received {
    Ended,  // the client has gone (or broke the wire): stop watching it
    Again,  // receive once more now: more may be queued
    Done,   // nothing more for now
};

// The local rule's part that needs no lock: what a recvmmsg into s on fd
// that returned n (err when n < 0) brought.  Its messages are packed into
// into, their bytes counted into *added, and *longest becomes the longest of
// them (kept when none came); Ended means the connection is to end, which
// the caller does under the lock, after those messages.
Received PackLocal(const Scratch& s, int n, int err, int fd, MessageBuffer& into, size_t* added,
                   size_t* longest) noexcept;

} // namespace qelm::kernel
