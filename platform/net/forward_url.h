/*
 * The forwarding URL: tcp://HOST:PORT, tls://HOST:PORT, relp://HOST:PORT,
 * udp://HOST:PORT, each with options after '?' joined by '&'.  Parsing checks everything a
 * start can check (no control byte, no USER@, the port, every option once,
 * that each named file is a regular file holding what it should), so that
 * a mistake is refused at once rather than met later by the sender thread.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qelm::net {

enum class Scheme { Tcp, Tls, Relp, Udp };

struct ForwardTarget {
    std::string url;                      // as given, for messages
    Scheme scheme = Scheme::Tcp;
    std::string host;                     // name or address, brackets removed
    std::string port;                     // decimal, 1..65535
    bool lineFraming = false;             // framing=lf: one line per message
    std::string caFile;                   // tls: ca=FILE, else the system's CAs
    std::string certFile, keyFile;        // tls: client certificate and its key
    int facility = 1;                     // facility=NAME, default user
    uint64_t memoryBound = 8ull << 20;    // memory=SIZE: bytes queued in memory (the process holds about twice that at full load)
    uint64_t spoolBound = 1ull << 30;     // spool=SIZE: bytes in the spool file; 0: none
    unsigned retryMaxMs = 30000;          // retry=MS: the longest pause between attempts
    unsigned answerTimeoutS = 90;         // relp: timeout=S: how long an answer may take before the session counts as broken
    unsigned maxDatagram = 2048;          // udp: max=N: a message longer than this is cut to it
};

// udp's max= bounds: the least every receiver must take (RFC 5426 3.2),
// and the most one IPv4 datagram carries.
inline constexpr unsigned kUdpMaxLeast = 480;
inline constexpr unsigned kUdpMaxMost = 65507;

// Fills target from url; on failure writes one line (no newline) into err
// and returns false.
bool ParseForwardUrl(std::string_view url, ForwardTarget& target, std::string& err);

// "16M", "1G", "512k", "4096": bytes; false when s is none of these.
bool ParseSize(std::string_view s, uint64_t& bytes) noexcept;

} // namespace qelm::net
