/*
 * Taking syslog in: the sockets that --syslog URLs name (UDP, TCP, TLS and
 * a local datagram socket like /dev/log), one thread that waits on all of
 * them, and each message handed whole to the caller with where it came
 * from.  What a message says is the caller's business (syslog_parse.h);
 * this unit only knows sockets, framing, bounds and who may send.
 *
 *   udp://ADDR:PORT   tcp://ADDR:PORT   tls://ADDR:PORT?cert=F&key=F[&ca=F]
 *   unix:PATH[?mode=0666]
 *
 * ADDR may be left out ("udp://:5514", or "udp://5514"): loopback only.
 * Beyond loopback an allow-list, or for tls a client CA, is required, as
 * for the pipes' own listener.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/tcp_allow.h"

namespace qelm::net {

enum class SyslogTransport : uint8_t { Udp, Tcp, Tls, Unix };

struct SyslogListenUrl {
    std::string url;                 // as given, for messages
    SyslogTransport transport = SyslogTransport::Udp;
    std::string host;                // empty: loopback (127.0.0.1 and ::1)
    std::string port;
    std::string path;                // unix
    unsigned mode = 0600;            // unix: the socket file's mode
    std::string certFile, keyFile, caFile; // tls
};

// Fills out from url, or writes one line (no newline) into err.
bool ParseSyslogUrl(std::string_view url, SyslogListenUrl& out, std::string& err);

// What Start would refuse before it opens anything: a URL whose addresses
// cannot be found, or one beyond loopback that neither allow (non-empty)
// nor, for tls, a client CA limits.  False with one line in err.
bool SyslogCheckUrls(const std::vector<SyslogListenUrl>& urls,
                     const std::vector<kernel::AllowRange>& allow, std::string& err);

// Where one message came from; views live for the call only.
struct SyslogOrigin {
    SyslogTransport transport;
    size_t listener;            // index of its URL in Start's list
    std::string_view address;   // the peer's address ("192.0.2.7", "::1"); empty for unix
    bool cut;                   // the message was longer than the bound (counted in cut)
};

struct SyslogInputCounts {
    uint64_t messages = 0;      // handed to the caller
    uint64_t cut = 0;           // longer than the bound: cut there
    uint64_t notAllowed = 0;    // peers closed at accept or datagrams dropped: outside the allow-list
    uint64_t otherUser = 0;     // loopback stream peers of another user of this machine, closed at accept
    uint64_t overCap = 0;       // streams closed to make room: their address had perAddress, or kMaxStreams were open
    uint64_t stalled = 0;       // streams closed in the middle of a message they stopped sending
    uint64_t kernelDropped = 0; // datagrams the kernel dropped (full receive buffer)
    uint64_t tlsFailed = 0;     // handshakes refused, broken or not finished in time
};

// What a stream peer may hold.  A new stream from an address that has
// perAddress open, or when kMaxStreams are open in all, closes one of them
// (of that address, else of all) to make room: the oldest that has sent
// nothing, else the one quiet for longest.  So idle connections, even from
// a good sender's own address, can never shut a sender out.  A stream quiet
// between messages may stay as long as it likes (relays keep theirs open for
// days); one that stops in the middle of a message is closed after stalled.
struct SyslogInputLimits {
    size_t perAddress = 64;
    std::chrono::milliseconds handshake{10000}; // a TLS peer's time to finish its handshake
    std::chrono::milliseconds stalled{30000};
};

class SyslogInput {
public:
    static constexpr size_t kMaxMessage = 64 * 1024;
    static constexpr size_t kMaxStreams = 1000;

    // Called on the input thread for each message, in arrival order per
    // socket.  While it runs no stream is read: a slow caller slows the
    // stream senders (their kernel buffers fill).  Datagrams are received
    // meanwhile on their sockets' own threads, into a bounded queue; past
    // it they drop (counted in kernelDropped).
    using Deliver = std::function<void(std::string_view message, const SyslogOrigin& origin)>;

    SyslogInput();
    ~SyslogInput();
    SyslogInput(const SyslogInput&) = delete;
    SyslogInput& operator=(const SyslogInput&) = delete;

    // Opens every socket, then starts the thread.  allow: who may send
    // beyond loopback (empty: loopback peers only).  False with one line in
    // err when any socket cannot be had, or a listener would take anyone:
    // then nothing is open.
    // idle, when given, is called on the input thread after each wake's
    // messages and before it waits again (and once as it ends): where a
    // caller that collects what deliver made hands it on.
    // A loopback stream peer whose socket is another local user's is closed
    // at accept, as the pipes' listener does, unless allow names loopback or
    // the URL asks for a client certificate.
    bool Start(const std::vector<SyslogListenUrl>& urls, const std::vector<kernel::AllowRange>& allow,
               Deliver deliver, std::string& err, std::function<void()> idle = {},
               const SyslogInputLimits& limits = {});
    // Ends the thread and closes everything (the unix socket files removed).
    void Stop() noexcept;

    // The port the i-th URL's socket is bound to (its URL may say 0).
    int Port(size_t i) const noexcept;
    SyslogInputCounts Counts() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qelm::net
