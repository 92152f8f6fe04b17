/*
 * This user's private directories and files (see private_files.h).
 */
#include "platform/kernel/private_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelm::kernel {

bool MakeDirs(const std::string& dir) noexcept {
    // Cuts dir at each slash and at its end, parents first: "/run/a" gives "/run" at i = 4 and
    // "/run/a" at i = 6. Starting at 1 keeps a leading slash from yielding an empty path.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        // EEXIST also comes back for a file or link of that name, so true does not prove a
        // directory; RuntimeDir runs CheckPrivateDir afterwards.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool CheckPrivateDir(const std::string& dir, std::string& why) noexcept {
    struct stat st;
    // lstat examines a link itself; stat would follow it and the S_ISLNK test could never match.
    if (lstat(dir.c_str(), &st) != 0) {
        why = std::string("cannot be examined: ") + strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        why = "is a symbolic link";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "is owned by another user";
        return false;
    }
    // Only write bits count: 0755 passes, 0775 is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "is writable by group or others";
        return false;
    }
    return true;
}

int OpenPrivateFile(const std::string& path, int flags, std::string& why) noexcept {
    // O_TRUNC waits for the checks: another user's file is refused whole.
    int fd = open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + path + ": " +
              (errno == ELOOP ? std::string("it is a symbolic link") : std::string(strerror(errno)));
        return -1;
    }
    struct stat st;
    const char* wrong = nullptr;
    // Asks the open descriptor, not the path, so the file checked is the file returned even if the
    // name is replaced meanwhile. The first failure ends the chain, so mode and contents change
    // only after type and owner have passed.
    if (fstat(fd, &st) != 0)
        wrong = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        wrong = "is not a regular file";
    else if (st.st_uid != geteuid())
        wrong = "is owned by another user";
    else if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
        wrong = "cannot be made private (mode 0600)";
    else if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)
        wrong = "cannot be emptied";
    if (wrong != nullptr) {
        why = path + " " + wrong;
        close(fd);
        return -1;
    }
    // O_NONBLOCK was for the open; a regular file's reads and writes block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace qelm::kernel
