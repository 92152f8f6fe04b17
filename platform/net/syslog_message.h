/*
 * One RFC 5424 syslog message per log record, and the two ways of framing
 * it on a stream (RFC 6587): octet counting, or one line per message with
 * the line ends inside escaped the way rsyslog shows control characters.
 * Pure functions: no I/O, no state.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelm::net {

// The SD-ID of every structured-data element this logger writes.  32473 is
// the private enterprise number that RFC 5612 reserves for documentation
// and examples: no number has been registered for this program.
inline constexpr std::string_view kSdId = "qelm@32473";

inline constexpr int kSeverityInfo = 6;
inline constexpr int kSeverityWarning = 4;

// A moment as a message carries it.
struct SyslogClock {
    int64_t seconds = 0;   // Unix seconds
    int32_t micros = 0;
    int32_t utcOffset = 0; // local offset from UTC, seconds
};
SyslogClock SyslogNow() noexcept;

// What a syslog message that came in says of itself, for a relay that
// passes it on with its own header: the views as for SyslogFields.
struct SyslogRelay {
    int facility = 1;                // 0..23, its own (the URL's facility= is not used)
    bool hasTime = true;             // false: it came without a time, and goes with none ("-")
    std::string_view hostname;       // its HOSTNAME, else the sender's address; empty: this machine
    std::string_view appName;        // its APP-NAME (or TAG)
    std::string_view procId;         // its PROCID as written
    std::string_view msgId;          // its MSGID
    std::string_view structuredData; // its SD elements exactly as written
    bool bom = false;                // its MSG began with the UTF-8 byte-order mark
};

// The fields of one message; every view must outlive the call.
struct SyslogFields {
    int facility = 1;            // 0..23; 1 is "user"
    int severity = kSeverityInfo;
    int64_t seconds = 0;         // arrival time, Unix seconds
    int32_t micros = 0;          // and its microseconds
    int32_t utcOffset = 0;       // local offset from UTC in seconds at that time
    std::string_view hostname;   // this machine's name
    std::string_view userName;   // the client's user name as received
    unsigned processId = 0;
    unsigned threadId = 0;
    unsigned slot = 0;           // the connection's slot in the table
    std::string_view text;       // the record's text, its own bytes
    // A syslog message passed on: its header fields, and its own time in
    // seconds, micros and utcOffset above; nullptr for a record of a client.
    const SyslogRelay* relay = nullptr;
};

// A record waiting in memory: the fields without facility and host,
// appended to out, so that the record path copies once and the sender
// thread builds the message.
void EncodePending(const SyslogFields& f, std::string& out);
// Builds the message of a pending record; false (nothing appended) when
// pending is not one.
bool AppendPendingMessage(std::string_view pending, int facility, std::string_view hostname,
                          std::string& out);

// Appends the whole message to out: <PRI>1 TIMESTAMP HOSTNAME APP-NAME
// PROCID - [SD] MSG.  APP-NAME is the user name made printable US-ASCII
// without spaces (at most 48 characters, "-" when empty).  A relayed
// message has the header fields of f.relay in their place:
// <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD MSG.
void AppendSyslogMessage(const SyslogFields& f, std::string& out);

// The element [qelm@32473 dropped="N"] message that tells a receiver how
// many messages of this logger were lost before it, for host and time.
void AppendDropNotice(int facility, int64_t seconds, int32_t micros, int32_t utcOffset,
                      std::string_view hostname, unsigned processId, uint64_t dropped,
                      std::string& out);

// The facility's number for its RFC 5424 keyword ("user", "local0", ...),
// or -1 when name is none of them.
int FacilityByName(std::string_view name) noexcept;

// RFC 6587 octet counting: "LEN SP MSG".
void AppendOctetCounted(std::string_view msg, std::string& out);
// RFC 6587 non-transparent framing: MSG LF, with CR and LF inside MSG
// written as "#015" and "#012".
void AppendLineFramed(std::string_view msg, std::string& out);

// Appends n messages, each framed one way or the other.
void AppendFrames(const std::string* msgs, size_t n, bool lineFraming, std::string& out);

} // namespace qelm::net
