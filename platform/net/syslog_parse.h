/*
 * Reading syslog messages as senders write them: RFC 5424 and the older
 * BSD form of RFC 3164, field by field, each with what a missing or
 * malformed field becomes; and the two stream framings of RFC 6587 told
 * apart per message.  Pure code: no I/O, no locks; the framer keeps only
 * the bytes of the frame it has not finished.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qelm::net {

inline constexpr int kFacilityUser = 1;
inline constexpr int kSeverityNotice = 5;

enum class SyslogForm : uint8_t {
    Raw,     // neither form: the text is the message's bytes as they came
    Rfc3164, // PRI, "Mmm dd hh:mm:ss" (or an RFC 3339 stamp), HOSTNAME, TAG: MSG
    Rfc5424, // PRI "1" TIMESTAMP HOSTNAME APP-NAME PROCID MSGID SD [MSG]
};

// What one message says.  The views point into the parsed bytes; a field
// the message leaves out (or gives as "-") is empty.
struct SyslogParsed {
    SyslogForm form = SyslogForm::Raw;
    int facility = kFacilityUser;   // a message without a PRI is user.notice
    int severity = kSeverityNotice;
    bool hasPri = false;
    bool hasTime = false;           // the message's own time, beside the arrival
    int64_t seconds = 0;            // Unix seconds
    int32_t micros = 0;
    int32_t utcOffset = 0;          // the offset the stamp was written in
    std::string_view hostname;
    std::string_view appName;       // APP-NAME, or the TAG without "[pid]"
    std::string_view procId;        // PROCID, or the TAG's pid
    std::string_view msgId;
    std::string_view structuredData; // the SD elements exactly as written
    std::string_view msg;           // MSG, its UTF-8 BOM removed
    bool bom = false;               // MSG began with the BOM
};

// How the BSD form's HOSTNAME is read.  A local socket's sender leaves it
// out (the C library's syslog() writes none); over the network the word
// after the stamp is the host unless it is plainly a TAG.
struct SyslogParseContext {
    bool expectHostname = true;
    int64_t nowSeconds = 0;   // for the BSD stamp's missing year

    // What ParseSyslog learnt of the local zone, for the next message read
    // with this context: a caller that keeps one context (one thread's)
    // asks the C library about the zone once an hour, not per message.
    struct ZoneCache {
        bool offsetValid = false;
        int64_t offsetFrom = 0;   // the hour of local time the offset holds for
        int32_t offset = 0;
        bool yearValid = false;
        int64_t yearFrom = 0;     // the hour of the clock the year holds for
        int year = 0;
    };
    mutable ZoneCache zone;
};

// Parses one message.  Returns false when it is neither form (no PRI and no
// stamp of either form): then out.form is Raw and out.msg is the whole.
bool ParseSyslog(std::string_view in, const SyslogParseContext& ctx, SyslogParsed& out) noexcept;

// Process id of PROCID when it is a decimal number that fits, else 0.
unsigned SyslogProcessId(std::string_view procId) noexcept;

/*
 * RFC 6587 on a stream: a frame that starts with a digit is "LEN SP MSG"
 * (octet counting); any other is one message up to LF or NUL, the two
 * trailers senders use (a CR before the LF is dropped).  Told apart per frame, so a sender may mix them.  A message
 * over maxMessage bytes is cut there: its first maxMessage bytes are the
 * message and the rest is passed over, counted in cut.
 */
class SyslogFramer {
public:
    explicit SyslogFramer(size_t maxMessage) noexcept : max_(maxMessage) {}

    // Feeds bytes; calls emit(std::string_view) for each whole message.
    template <class Emit> void Feed(std::string_view bytes, Emit&& emit);
    // At end of stream: a line frame without its LF is still a message.
    template <class Emit> void Finish(Emit&& emit);

    uint64_t cut() const noexcept { return cut_; }
    // Bytes held for the frame in progress (bounded by maxMessage + 8).
    size_t held() const noexcept { return buf_.size(); }
    // A frame is begun and not yet whole (between frames: false).
    bool midFrame() const noexcept { return state_ != State::Start; }

private:
    enum class State : uint8_t { Start, Count, Octets, Line, SkipLine };
    // One step over bytes from pos; returns true and sets msg when a message
    // is whole.
    bool Step(std::string_view bytes, size_t& pos, std::string_view& msg);

    size_t max_;
    State state_ = State::Start;
    uint64_t want_ = 0;    // octets still to take (Octets, SkipOctets)
    std::string buf_;      // the message so far
    bool ready_ = false;   // buf_ holds a whole message handed out last step
    uint64_t cut_ = 0;
};

template <class Emit> void SyslogFramer::Feed(std::string_view bytes, Emit&& emit)
{
    size_t pos = 0;
    std::string_view msg;
    while (pos < bytes.size())
        if (Step(bytes, pos, msg))
            emit(msg);
}

template <class Emit> void SyslogFramer::Finish(Emit&& emit)
{
    if (ready_) {
        buf_.clear();
        ready_ = false;
    }
    if ((state_ == State::Line || state_ == State::SkipLine) && !buf_.empty()) {
        if (buf_.back() == '\r')
            buf_.pop_back();
        emit(std::string_view(buf_));
    }
    buf_.clear();
    state_ = State::Start;
}

} // namespace qelm::net
