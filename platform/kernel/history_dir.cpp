/*
 * The history directory and its segments' names (see history_dir.h).
 */
#include "platform/kernel/history_dir.h"
#include "platform/kernel/history_format.h"
#include "platform/kernel/private_files.h"
#include "platform/kernel/state_dir.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelm::kernel {

// Only composes the path; the directory is neither made nor checked until HistoryDirCheck.
bool HistoryDirName(std::string& dir) noexcept {
    if (!StateDir(dir)) return false;
    dir += "/history";
    return true;
}

bool HistoryDirCheck(const std::string& dir, bool make, std::string& why) noexcept {
    // The message reads errno, so no other call may come between MakeDirs and strerror.
    if (make && !MakeDirs(dir)) {
        why = "cannot be made: " + std::string(strerror(errno));
        return false;
    }
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as present and goes on to
    // CheckPrivateDir, as does any failure but ENOENT.
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        why = "does not exist";
        return false;
    }
    return CheckPrivateDir(dir, why);  // the runtime directory's rules
}

// A directory that cannot be opened gives the same empty list as one without segments.
std::vector<SegmentName> HistoryListSegments(const std::string& dir) noexcept {
    std::vector<SegmentName> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    const size_t suffix = strlen(kSegmentSuffix);
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        size_t len = strlen(n);
        // The length test comes first, so that n + 16 stays inside the name.
        if (len != 16 + suffix || strcmp(n + 16, kSegmentSuffix) != 0) continue;
        uint64_t first = 0;
        bool hex = true;
        for (int i = 0; i < 16 && hex; i++) {
            char c = n[i];
            // Upper-case digits are refused, so each number has one spelling, the one
            // HistorySegmentPath writes.
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            hex = v >= 0;
            // Sixteen digits fill the 64 bits exactly; a name ending in 1f after zeros gives 1,
            // then 1 * 16 + 15 = 31.
            first = first << 4 | static_cast<uint64_t>(v < 0 ? 0 : v);
        }
        if (hex) out.push_back({first, dir + "/" + n});
    }
    closedir(d);
    // readdir promises no order, and HistoryCursor's binary searches need ascending numbers.
    std::sort(out.begin(), out.end(), [](const SegmentName& a, const SegmentName& b) { return a.first < b.first; });
    return out;
}

std::string HistorySegmentPath(const std::string& dir, uint64_t first) {
    char name[32];
    snprintf(name, sizeof name, "%016" PRIx64 "%s", first, kSegmentSuffix);
    return dir + "/" + name;
}

} // namespace qelm::kernel
