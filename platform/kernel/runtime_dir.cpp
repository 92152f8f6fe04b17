/*
 * The runtime directory R, where this user's pipes and semaphores live, and
 * the mapping of old-style names ("\PIPE\...", "\SEM\...") to paths below it.
 * R is checked on every call: it must be a real directory (not a symbolic
 * link), owned by this user, and writable by nobody else, because whoever
 * can write R can put a socket of their own in place of the logger's pipe.
 */
#include "platform/kernel/runtime_dir.h"
#include "platform/kernel/notice.h"
#include "platform/kernel/private_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace qelm::kernel {

namespace {

// sun_path holds 108 bytes including the terminating zero.
constexpr size_t kMaxSocketPath = 107;

void Refuse(const std::string& dir, const char* why, const char* detail = nullptr) noexcept {
    char line[512];
    snprintf(line, sizeof line, "qelm: runtime directory %s %s%s%s; refusing it\n", dir.c_str(),
             why, detail ? ": " : "", detail ? detail : "");
    Notice(line);
}

std::string ChooseDir() noexcept {
    const char* own = getenv("QELM_RUNTIME_DIR");
    if (own && *own) return own;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::string(xdg) + "/qelm";
    return "/tmp/qelm-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// mkdir -p with mode 0700 for every directory it makes; says why it cannot.
bool MakeRuntimeDirs(const std::string& dir) noexcept {
    if (MakeDirs(dir)) return true;
    char line[512];
    snprintf(line, sizeof line, "qelm: cannot create runtime directory %s: %s\n", dir.c_str(),
             strerror(errno));
    Notice(line);
    return false;
}

} // namespace

bool RuntimeDir(std::string& path) noexcept {
    std::string dir = ChooseDir();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            Refuse(dir, "cannot be examined", strerror(errno));
            return false;
        }
        if (!MakeRuntimeDirs(dir)) return false;  // it has said why
    }
    std::string why;
    if (!CheckPrivateDir(dir, why)) {
        Refuse(dir, why.c_str());
        return false;
    }
    path = std::move(dir);
    return true;
}

bool RuntimePath(const char* name, std::string& path) noexcept {
    if (!name || !*name) return false;

    // Split on backslashes (and slashes, which would otherwise make
    // components of their own below R); one leading separator is the root.
    std::string rel;
    std::vector<size_t> dirEnds;  // end of each directory component in rel
    const char* p = name;
    if (*p == '\\' || *p == '/') ++p;
    for (;;) {
        const char* start = p;
        while (*p && *p != '\\' && *p != '/') ++p;
        size_t len = static_cast<size_t>(p - start);
        if (len == 0) return false;
        if ((len == 1 && start[0] == '.') || (len == 2 && start[0] == '.' && start[1] == '.'))
            return false;
        rel += '/';
        for (size_t i = 0; i < len; ++i) {
            char c = start[i];
            rel += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
        if (!*p) break;
        dirEnds.push_back(rel.size());
        ++p;
    }

    std::string dir;
    if (!RuntimeDir(dir)) return false;
    if (dir.size() + rel.size() > kMaxSocketPath) return false;

    for (size_t end : dirEnds) {
        std::string sub = dir + rel.substr(0, end);
        if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st;
        if (lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    path = dir + rel;
    return true;
}

} // namespace qelm::kernel
