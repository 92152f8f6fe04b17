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
    std::string t = "c" + std::to_string(client) + "_s" + std::to_string(seq) + "_t" +
                    std::to_string(sent_ns) + "_";
    if (t.size() < len) t.append(len - t.size(), 'x');
    else t.resize(len);
    return t;
}

} // namespace perf
