/*
 * Where the history lives and which files in it are segments.  The
 * directory is $XDG_STATE_HOME/qelm/history (else
 * ~/.local/state/qelm/history), held to the runtime directory's rules: a
 * real directory (no symbolic link), owned by this user, writable by nobody
 * else (CheckPrivateDir, private_files.h); whoever could write it could put
 * records of their own making in the history.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelm::kernel {

// The history directory's name (no trailing slash); false when neither
// XDG_STATE_HOME nor HOME is an absolute path.
bool HistoryDirName(std::string& dir) noexcept;

// Checks dir by the rules above, first making it and its missing parents
// (0700) when make is set.  False with why ("... is writable by group or
// others") when it is refused or missing.
bool HistoryDirCheck(const std::string& dir, bool make, std::string& why) noexcept;

struct SegmentName {
    uint64_t first;    // the number in its name: its first record's
    std::string path;
};

// The segments in dir, oldest first (by the number in their names).
std::vector<SegmentName> HistoryListSegments(const std::string& dir) noexcept;

// The path of the segment whose first record is first.
std::string HistorySegmentPath(const std::string& dir, uint64_t first);

} // namespace qelm::kernel
