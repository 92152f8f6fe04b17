/*
 * Files written whole or not at all (DosOpenReplace, DosCommitReplace,
 * DosAbandonReplace; not of the old system): the bytes go to a temporary
 * file in the target's own directory, which takes the target's name in one
 * rename once every byte is in it and synced.  Until then the old file is
 * as it was, whatever fails (a full disk, a size limit, the program's end
 * but for the temporary file left).
 *
 * The target is checked when the temporary file is made and again just
 * before the rename: it must be a regular file or not exist; a symbolic
 * link is followed only in a directory that group and others may not
 * write (elsewhere anyone could have laid it), and in such a shared
 * directory an existing file must be the user's own.  A file that a handle
 * the caller names holds open (the log file) is refused by device and
 * inode, whatever name or link reaches it.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/files.h"

namespace qelm::kernel {

namespace {

constexpr int kMaxReplaces = 8; // open at once; a save has one

struct Replace {
    HFILE handle = 0;   // the temporary file's handle; 0: the entry is free
    int fd = -1;        // a second descriptor of it, for the sync
    std::string temp;   // its path
    std::string target; // the path it replaces
};

std::mutex replacesLock; // guards replaces
Replace replaces[kMaxReplaces];

// Checks the target path (links followed where allowed, then target is the
// file itself); st is its status when it exists.  0 or an old error.
USHORT CheckTarget(std::string& target, HFILE hfKeep, bool& exists, struct stat& st) noexcept {
    if (lstat(target.c_str(), &st) != 0) {
        exists = false;
        return errno == ENOENT ? NO_ERROR : FileOpenError(errno);
    }
    exists = true;
    if (S_ISLNK(st.st_mode)) {
        if (DirShared(DirOf(target))) return ERROR_ACCESS_DENIED;
        char real[PATH_MAX];
        if (!realpath(target.c_str(), real)) {
            // A link to nothing yet: the file it names is made.
            if (errno != ENOENT) return FileOpenError(errno);
            ssize_t n = readlink(target.c_str(), real, sizeof real - 1);
            if (n <= 0) return ERROR_PATH_NOT_FOUND;
            real[n] = '\0';
            target = real[0] == '/' ? std::string(real) : DirOf(target) + real;
            exists = false;
            return NO_ERROR;
        }
        target = real;
        return CheckTarget(target, hfKeep, exists, st);
    }
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (st.st_uid != geteuid() && DirShared(DirOf(target))) return ERROR_ACCESS_DENIED;
    struct stat kept;
    if (hfKeep != 0 && FileStatus(hfKeep, kept) && kept.st_dev == st.st_dev && kept.st_ino == st.st_ino)
        return ERROR_SHARING_VIOLATION;
    return NO_ERROR;
}

// The entry of handle hf, or a free one for 0.
Replace* Find(HFILE hf) noexcept {
    for (Replace& r : replaces)
        if (r.handle == hf) return &r;
    return nullptr;
}

// Closes the temporary file and frees its entry; replacesLock held.
USHORT Close(Replace& r) noexcept {
    USHORT rc = DosClose(r.handle);
    ::close(r.fd);
    r = Replace{};
    return rc;
}

} // namespace

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

USHORT DosOpenReplace(PCSZ pszFileName, HFILE hfKeep, PHFILE phf, PSZ pszOnDisk, USHORT cbOnDisk) {
    if (!pszFileName || !phf) return ERROR_INVALID_PARAMETER;
    *phf = 0;
    std::string target;
    bool exists = false;
    if (USHORT rc = ResolveFileName(pszFileName, target, exists)) return rc;
    if (!target.empty() && target.back() == '/') return ERROR_ACCESS_DENIED; // a directory
    struct stat st;
    if (USHORT rc = CheckTarget(target, hfKeep, exists, st)) return rc;

    IgnoreFileSizeSignal();
    std::string temp = DirOf(target) + ".qelm-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return FileOpenError(errno);
    // The new file takes the old one's permissions; a new one is the user's alone.
    if (exists) fchmod(fd, st.st_mode & 0777);
    int second = dup(fd);
    HFILE h = second >= 0 ? AddFileHandle(fd) : 0;
    if (second < 0) ::close(fd);
    std::lock_guard<std::mutex> g(replacesLock);
    Replace* r = h != 0 ? Find(0) : nullptr;
    if (!r) {
        if (h != 0) DosClose(h);
        if (second >= 0) ::close(second);
        unlink(temp.c_str());
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    r->handle = h;
    r->fd = second;
    r->temp = temp;
    r->target = target;
    if (pszOnDisk && cbOnDisk) {
        size_t n = target.size() < cbOnDisk - 1u ? target.size() : cbOnDisk - 1u;
        memcpy(pszOnDisk, target.data(), n);
        pszOnDisk[n] = '\0';
    }
    *phf = h;
    return NO_ERROR;
}

USHORT DosCommitReplace(HFILE hf, HFILE hfKeep) {
    std::lock_guard<std::mutex> g(replacesLock);
    Replace* r = hf != 0 ? Find(hf) : nullptr;
    if (!r) return ERROR_INVALID_HANDLE;
    std::string temp = r->temp, target = r->target;
    USHORT rc = fsync(r->fd) == 0 ? NO_ERROR : FileWriteError(errno);
    USHORT closed = Close(*r);
    if (rc == NO_ERROR) rc = closed;
    // Looked at again: the name may have changed hands while the bytes went out.
    bool exists = false;
    struct stat st;
    std::string now = target;
    if (rc == NO_ERROR) rc = CheckTarget(now, hfKeep, exists, st);
    if (rc == NO_ERROR && now != target) rc = ERROR_ACCESS_DENIED; // a link laid meanwhile
    if (rc == NO_ERROR && rename(temp.c_str(), target.c_str()) != 0) rc = FileWriteError(errno);
    if (rc != NO_ERROR) unlink(temp.c_str());
    return rc;
}

USHORT DosAbandonReplace(HFILE hf) {
    std::lock_guard<std::mutex> g(replacesLock);
    Replace* r = hf != 0 ? Find(hf) : nullptr;
    if (!r) return ERROR_INVALID_HANDLE;
    std::string temp = r->temp;
    Close(*r);
    unlink(temp.c_str());
    return NO_ERROR;
}

} // extern "C"
