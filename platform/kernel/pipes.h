/*
 * Named pipes inside the kernel layer.  A PipeName is one "\PIPE\..." name
 * of this process: its listening socket, its acceptor thread, the instances
 * made on it, the instances waiting in DosConnectNmPipe and the connections
 * accepted but not yet taken.  A PipeInstance is the handle DosMakeNmPipe
 * returns: one connection at a time and the messages received on it.
 *
 * All fields marked "guarded" belong to PipeLock().  Ownership: the handle
 * table owns instances, an instance owns a reference to its name, the
 * acceptor thread owns one too; the name's lists only point back.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/pipes_buffer.h"
#include "platform/kernel/pipes_receive.h"
#include "platform/kernel/semaphores.h"
#include "platform/kernel/tcp_frame.h"
#include "platform/kernel/tcp_listener.h"

namespace qelm::kernel {

// One instance buffers at most this much before its socket is left unread:
// enough for a receive of 64 records of 2 KB, so that mid-sized records
// still come 40 or more to a receive.
constexpr size_t kInstanceBufferLimit = 131072;
// Reading resumes once the reader has brought the buffer below this.
constexpr size_t kInstanceResumeMark = 65536;
// What the instances of one semaphore hold together at most: a turn that
// ends past it takes its instance out as the instance's own bound does,
// and once the reader has brought the total below the mark every instance
// goes back in.  200 instances at their bound and one record more hold
// 38 MiB at most, so a flood of the longest records from every client meets
// it; it also holds clients whose records grow longer from one receive to
// the next, each of which may pass its instance's bound by a whole receive.
constexpr size_t kSemHeldLimit = 32u << 20;
constexpr size_t kSemResumeMark = 16u << 20;
// A connection that no instance takes within this time is closed, if by
// then every instance has a client.
constexpr auto kHandOverGrace = std::chrono::seconds(1);
// The one byte a client hears before its records: taken, or why it is not.
// A client that knows only the first reads any other byte as a failed open.
constexpr uint8_t kAnswerTaken = 0x01;
constexpr uint8_t kAnswerFull = 0x02;     // every instance has a client
constexpr uint8_t kAnswerRefused = 0x03;  // the peer is not on the allow-list

enum class Transport { Local, Tcp };

// One accepted client socket.  Closed when the last holder lets go, so that
// a thread blocked on it (a blocking DosRead) never sees the number reused.
struct Conn {
    Conn(int f, Transport t) noexcept : fd(f), kind(t), frames(kMaxMessage) {}
    ~Conn();
    int fd;
    Transport kind;
    FrameDecoder frames;  // TCP only
    std::string peer;     // TCP: the client's address as text (set before it is offered)
    // Local only: the longest message of the last receive, which sizes the
    // next (BatchFor).  Touched by whoever receives, one at a time (a pump
    // marks the instance pumping; anyone else receives under the lock).
    size_t longest = kMaxMessage;
};

// A connection accepted and waiting for an instance.
struct Pending {
    std::shared_ptr<Conn> conn;
    std::vector<uint8_t> early;  // TCP bytes that came behind the name frame
    std::chrono::steady_clock::time_point deadline;
};

enum class PipeState {
    Disconnected,  // made, or disconnected: DosConnectNmPipe may follow
    Listening,     // waiting for a client (in PipeName::waiting)
    Connected,     // a client has it (conn set)
    Closed,        // the handle was closed
};

class PipeName;

class PipeInstance final : public KernelObject {
public:
    USHORT read(void* buf, USHORT len, USHORT* got) noexcept override;
    USHORT write(const void* buf, USHORT len, USHORT* put) noexcept override;
    USHORT close() noexcept override;
    // Every buffered message into out at once (DosReadNmPipeBatch); never blocks.
    USHORT takeAll(MessageBuffer& out) noexcept;

    // All below: guarded, lock held by the caller.
    void connectTo(Pending&& p) noexcept;   // Listening/Disconnected -> Connected
    void disconnect() noexcept;             // -> Disconnected; buffered data discarded
    void attach(std::shared_ptr<SysSem> s, USHORT k) noexcept;
    void detach() noexcept;
    // Reads what the socket holds into the buffer, at most budget new bytes
    // and never beyond the buffer limit.
    void drain(size_t budget) noexcept;
    // The one rule for what a receive on conn brought (pipes_receive.cpp):
    // a recvmmsg into s that returned n (err when n < 0), or a TCP recv of
    // want bytes into p that returned r.  Buffers the messages, counting
    // their bytes into *added.
    Received takeLocal(const Scratch& s, int n, int err, size_t* added) noexcept;
    Received takeTcp(const uint8_t* p, ssize_t r, int err, size_t want, size_t* added) noexcept;
    // The same for local receives a pump packed outside the lock
    // (PackLocal): staged's messages join the buffer, staged is left empty,
    // and an end ends the connection.
    Received takeStaged(MessageBuffer& staged, Received r) noexcept {
        buf.append(staged);
        return endIfEnded(r);
    }
    void settle() noexcept;  // after adding: back-pressure and readiness
    // What the instance holds against kInstanceBufferLimit: its messages
    // with their headers, and a TCP frame under way.
    size_t held() const noexcept { return buf.cost() + (conn ? conn->frames.held() : 0); }
    // What may still be added: the instance's room, and the semaphore's.
    size_t room() const noexcept;
    bool hasCloseToReport() const noexcept { return state == PipeState::Connected && peerClosed && !closeReported; }
    void updateReady() noexcept;

    std::shared_ptr<PipeName> name;
    PipeState state = PipeState::Disconnected;
    bool nonBlocking = false;
    bool messageRead = true;
    std::shared_ptr<Conn> conn;
    MessageBuffer buf;
    bool peerClosed = false;     // the client has gone (or broke the wire)
    bool closeReported = false;  // a state query has told it
    bool armed = false;          // conn is in pump pumpSlot's set
    unsigned pumpSlot = 0;       // which of the semaphore's pumps, while armed
    bool watched = false;        // conn is in the semaphore's watch set too, while armed
    bool pumping = false;        // the pump is receiving from conn outside the lock: nobody else reads it
    bool ready = false;          // counted in sem->readyCount
    size_t counted = 0;          // what of held() is in sem->held
    std::shared_ptr<SysSem> sem;
    USHORT key = 0;
    std::condition_variable wake;  // DosConnectNmPipe waits here

private:
    void arm() noexcept;
    void disarm() noexcept;
    // Brings sem->held up to date with held(), and puts the instances held
    // back for the total in again once it is below the mark.
    void account() noexcept;
    // Reading may resume: the instance is below its mark and the total is
    // not holding the instances back.
    bool mayResume() const noexcept;
    void endConnection() noexcept;  // peer gone: stop watching the socket
    Received endIfEnded(Received r) noexcept;  // a receive that ended the connection ends it
    // A drain's room: room(), but an instance holding nothing may take one
    // message even while the total is full, so that a read of it that
    // finds its socket readable never spins until others are read.
    size_t drainRoom() const noexcept;
    Received drainLocal(size_t budget) noexcept;  // the last receive's meaning
    Received drainTcp(size_t budget) noexcept;
    void feedTcp(const uint8_t* p, size_t n) noexcept;
};

class PipeName {
public:
    ~PipeName();

    // Guarded:
    std::string key;                      // folded name, "\PIPE\..."
    std::string path;                     // the socket file
    int listenFd = -1;
    int wakeFd = -1;                      // eventfd: stop, or a new deadline
    unsigned maxInstances = 0;            // 0 = unlimited
    bool stopping = false;
    std::vector<PipeInstance*> instances;
    std::deque<PipeInstance*> waiting;    // Listening instances, first come first served
    std::deque<Pending> pending;          // accepted, not yet taken (PipeTakePending)
    std::thread acceptor;
};

// Under the lock: hands a connection to a waiting instance, or keeps it
// until one takes it (closed after the grace only while all are in use).
void PipeOffer(PipeName& pn, Pending&& p) noexcept;
// Under the lock: the connection that has waited longest, if any.
bool PipeTakePending(PipeName& pn, Pending* out) noexcept;
// Under the lock: the name a new instance joins, made with its socket and
// acceptor when it is the first (*made).  Null with *rc set on failure:
// ERROR_PIPE_BUSY when all instances exist or another server has the name.
std::shared_ptr<PipeName> PipeNameForInstance(const char* name, unsigned maxInstances,
                                              USHORT* rc, bool* made) noexcept;
// Without the lock, once the last instance of a name has closed: stops its
// acceptor, closes the listening socket and removes its file.
void PipeNameRetire(const std::shared_ptr<PipeName>& pn) noexcept;
// Under the lock: the live name with this folded key, or null.
std::shared_ptr<PipeName> PipeNameFind(const std::string& key) noexcept;
// Folds ASCII letters to upper case.
std::string PipeFold(const char* name);

} // namespace qelm::kernel
