/*
 * The few wire facts the benchmark programs share: where the logger's pipe
 * lives and how a record looks (user name NUL, u16 pid, u16 tid, text NUL),
 * so that the load generator speaks to the logger and to the reference
 * receiver alike.  docs/wire.md is the full description.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace perf {

inline std::string RuntimeDir() {
    if (const char* d = getenv("QELM_RUNTIME_DIR")) return d;
    if (const char* x = getenv("XDG_RUNTIME_DIR")) return std::string(x) + "/qelm";
    return "/tmp/qelm-" + std::to_string(getuid());
}

inline std::string LoggerSocketPath() { return RuntimeDir() + "/PIPE/QELM/SERVER/LOGGER"; }

// Text of record `seq` of client `client`: "c<client>_s<seq>_t<nanoseconds>_"
// padded with 'x' to exactly len bytes, so every record's length is known.
// No spaces: a logger that wraps long texts then breaks them at fixed widths.
inline std::string RecordText(int client, long seq, long long sent_ns, size_t len) {
    // Appended piece by piece: GCC 12 sees a false overlap in the chain of +.
    std::string t = "c";
    t += std::to_string(client);
    t += "_s";
    t += std::to_string(seq);
    t += "_t";
    t += std::to_string(sent_ns);
    t += '_';
    if (len == 0) return t; // the header alone
    if (t.size() < len) t.append(len - t.size(), 'x');
    else t.resize(len);
    return t;
}

// The same header padded with text as programs colour it: each piece is an
// SGR colour, four multi-byte UTF-8 characters (2, 3, 2 and 4 bytes), the
// reset and one 'x', so that about 30 % of a 100-byte text is multi-byte
// UTF-8; what does not hold a whole piece is 'x'.  Still no spaces.
inline std::string MixedRecordText(int client, long seq, long long sent_ns, size_t len) {
    static const char kPiece[] = "\x1b[31m\xC3\xBC\xE4\xB8\xAD\xC3\xA9\xF0\x9F\x98\x80\x1b[0mx";
    const size_t piece = sizeof kPiece - 1;
    std::string t = RecordText(client, seq, sent_ns, 0);
    while (t.size() + piece <= len) t.append(kPiece, piece);
    if (t.size() < len) t.append(len - t.size(), 'x');
    else t.resize(len);
    return t;
}

} // namespace perf
