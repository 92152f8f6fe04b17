/*
 * File services over POSIX descriptors: DosOpen of regular files with the
 * old system's case-blind name lookup, DosRead, DosWrite, DosBufReset, DosNewSize, and the
 * generic DosClose that every kernel object shares (pipes included).  Results
 * are the old error numbers; FileErrorFromErrno holds the one mapping.
 *
 * Share modes: an open with OPEN_SHARE_DENYREADWRITE takes an exclusive
 * flock, every other open a shared one, so that exclusive opens and any other
 * open refuse each other (ERROR_SHARING_VIOLATION) across processes.  Deny
 * read and deny write alone are not told apart from deny none.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/doscalls.h"
#include "platform/kernel/files.h"
#include "platform/kernel/handles.h"

namespace qelm::kernel {

namespace {

enum class FileOp { Open, Read, Write };

USHORT FileErrorFromErrno(int err, FileOp op) noexcept {
    switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENXIO: // a FIFO without a reader, a device without its driver
    case EROFS:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    // The descriptor is ours and open, so EBADF means the wrong access mode.
    case EBADF: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EEXIST: return ERROR_OPEN_FAILED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: break;
    }
    switch (op) {
    case FileOp::Read: return ERROR_READ_FAULT;
    case FileOp::Write: return ERROR_WRITE_FAULT;
    case FileOp::Open: break;
    }
    return ERROR_OPEN_FAILED;
}

// ---- Case-blind names ----------------------------------------------------

bool SameIgnoringAsciiCase(const char* a, const char* b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The entry of dir equal to name ignoring ASCII case, the first in byte order
// when several are; empty when none is (or dir cannot be read).
std::string FindFolded(const std::string& dir, const char* name, size_t len) noexcept {
    std::string best;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return best;
    while (struct dirent* e = readdir(d)) {
        if (strlen(e->d_name) != len || !SameIgnoringAsciiCase(e->d_name, name, len)) continue;
        if (best.empty() || strcmp(e->d_name, best.c_str()) < 0) best = e->d_name;
    }
    closedir(d);
    return best;
}

// A name found only by ignoring case is taken only when whoever could have
// planted it is the user.
bool FoldedMatchTrusted(const std::string& dir, const std::string& entry) noexcept {
    struct stat e;
    if (lstat(entry.c_str(), &e) != 0) return false;
    return e.st_uid == geteuid() || !DirShared(dir);
}

// Resolves the name component by component: an entry of exactly that name
// wins, else the case-folded match; a missing last component keeps the name
// as given (exists = false).  Relative names resolve from the current
// directory.  Returns 0 or an old error number.
USHORT ResolveName(const char* given, std::string& out, bool& exists) noexcept {
    size_t total = strlen(given);
    if (total == 0) return ERROR_FILE_NOT_FOUND;
    if (total >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;

    out.clear();
    const char* p = given;
    if (*p == '/') out = "/";
    exists = true;
    for (;;) {
        while (*p == '/') ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && *p != '/') ++p;
        size_t len = static_cast<size_t>(p - start);
        while (*p == '/') ++p;
        bool last = (*p == '\0');
        if (len > NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;

        std::string dir = out;
        std::string exact = dir;
        exact.append(start, len);
        struct stat st;
        if (lstat(exact.c_str(), &st) == 0) {
            out = std::move(exact);
        } else if (errno != ENOENT) {
            int err = errno;
            return err == EACCES ? ERROR_ACCESS_DENIED
                 : err == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE
                 : ERROR_PATH_NOT_FOUND;
        } else {
            std::string folded = FindFolded(dir, start, len);
            if (!folded.empty()) {
                if (!FoldedMatchTrusted(dir, dir + folded)) return ERROR_ACCESS_DENIED;
                out = dir + folded;
            } else if (last) {
                out = std::move(exact);
                exists = false;
            } else {
                return ERROR_PATH_NOT_FOUND;
            }
        }
        if (last) break;
        out += '/';
    }
    // A name that ends in '/' names a directory; keep it so open says so.
    if (given[total - 1] == '/' && out.back() != '/') out += '/';
    return NO_ERROR;
}

// ---- File objects --------------------------------------------------------

class FileObject final : public KernelObject {
public:
    explicit FileObject(int fd) noexcept : fd_(fd) {}
    ~FileObject() override {
        if (fd_ >= 0) ::close(fd_);
    }

    USHORT read(void* buf, USHORT len, USHORT* got) noexcept override {
        std::lock_guard<std::mutex> g(lock_);
        *got = 0;
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        ssize_t n;
        do n = ::read(fd_, buf, len);
        while (n < 0 && errno == EINTR);
        if (n < 0) return FileErrorFromErrno(errno, FileOp::Read);
        *got = static_cast<USHORT>(n);
        return NO_ERROR;
    }

    // Writes all bytes or says why not; *put is what reached the file.
    USHORT write(const void* buf, USHORT len, USHORT* put) noexcept override {
        size_t done = 0;
        USHORT rc = write_long(buf, len, &done);
        *put = static_cast<USHORT>(done);
        return rc;
    }

    USHORT write_long(const void* buf, size_t len, size_t* put) noexcept {
        std::lock_guard<std::mutex> g(lock_);
        *put = 0;
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        const char* p = static_cast<const char*>(buf);
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(fd_, p + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *put = done;
                return FileErrorFromErrno(errno, FileOp::Write);
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        *put = done;
        return done == len ? NO_ERROR : ERROR_DISK_FULL;
    }

    // The file's status (its device and inode among it).
    bool status(struct stat& st) noexcept {
        std::lock_guard<std::mutex> g(lock_);
        return fd_ >= 0 && fstat(fd_, &st) == 0;
    }

    USHORT close() noexcept override {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        int rc = ::close(fd_);
        int err = errno;
        fd_ = -1;
        return rc == 0 || err == EINTR ? NO_ERROR : FileErrorFromErrno(err, FileOp::Write);
    }

    USHORT flush() noexcept {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        if (fdatasync(fd_) == 0) return NO_ERROR;
        // Devices and pipes have nothing to sync.
        if (errno == EINVAL || errno == EROFS) return NO_ERROR;
        return FileErrorFromErrno(errno, FileOp::Write);
    }

    // Truncation and the move of the write position happen under one lock,
    // so no write of another thread lands between them.
    USHORT newSize(ULONG size) noexcept {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        int rc;
        do rc = ftruncate(fd_, static_cast<off_t>(size));
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // A file opened only for reading answers EINVAL or EBADF.
            if (errno == EINVAL) return ERROR_ACCESS_DENIED;
            return FileErrorFromErrno(errno, FileOp::Write);
        }
        off_t pos = lseek(fd_, 0, SEEK_CUR);
        if (pos > static_cast<off_t>(size)) lseek(fd_, static_cast<off_t>(size), SEEK_SET);
        return NO_ERROR;
    }

    // Moves the write position; *at is the new position from the start.
    USHORT seek(LONG distance, USHORT method, ULONG* at) noexcept {
        std::lock_guard<std::mutex> g(lock_);
        if (fd_ < 0) return ERROR_INVALID_HANDLE;
        int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
        off_t pos = lseek(fd_, static_cast<off_t>(distance), whence);
        if (pos < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : FileErrorFromErrno(errno, FileOp::Write);
        if (pos > static_cast<off_t>(0xFFFFFFFFu)) return ERROR_INVALID_PARAMETER;
        if (at) *at = static_cast<ULONG>(pos);
        return NO_ERROR;
    }

private:
    std::mutex lock_;  // guards fd_ and the file position
    int fd_;           // -1 once closed
};

// Checks the result is a regular file (in a shared directory also the
// user's own, and under this one name), makes its descriptor blocking again,
// takes the share lock and truncates when asked; on failure closes fd.
USHORT PrepareOpened(int fd, USHORT shareMode, bool truncate, bool shared) noexcept {
    struct stat st;
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 ||
        (shared && (st.st_uid != geteuid() || st.st_nlink > 1)) || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    int how = (shareMode == OPEN_SHARE_DENYREADWRITE ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (flock(fd, how) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return ERROR_SHARING_VIOLATION;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return FileErrorFromErrno(err, FileOp::Open);
    }
    return NO_ERROR;
}

} // namespace

// ---- For the other file services (files.h) -------------------------------

bool DirShared(const std::string& dir) noexcept {
    struct stat d;
    if (stat(dir.empty() ? "." : dir.c_str(), &d) != 0) return true;
    return (d.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void IgnoreFileSizeSignal() noexcept {
    // A write beyond the file size limit answers 112 like a full disk,
    // instead of ending the process with SIGXFSZ.
    static std::once_flag ignoreFileSizeSignal;
    std::call_once(ignoreFileSizeSignal, [] { signal(SIGXFSZ, SIG_IGN); });
}

USHORT ResolveFileName(const char* given, std::string& out, bool& exists) noexcept {
    return ResolveName(given, out, exists);
}

USHORT FileOpenError(int err) noexcept {
    return FileErrorFromErrno(err, FileOp::Open);
}

USHORT FileWriteError(int err) noexcept {
    return FileErrorFromErrno(err, FileOp::Write);
}

HFILE AddFileHandle(int fd) noexcept {
    return HandleAdd(std::make_shared<FileObject>(fd));
}

bool FileStatus(HFILE hf, struct stat& st) noexcept {
    std::shared_ptr<FileObject> file = HandleGetAs<FileObject>(hf);
    return file && file->status(st);
}

} // namespace qelm::kernel

using namespace qelm::kernel;

extern "C" {

USHORT DosOpen(PCSZ pszFileName, PHFILE phf, PUSHORT pusAction, ULONG /*ulFileSize*/,
               USHORT /*usAttribute*/, USHORT fsOpenFlags, USHORT fsOpenMode,
               ULONG /*ulReserved*/) {
    if (!pszFileName || !phf) return ERROR_INVALID_PARAMETER;
    *phf = 0;

    USHORT ifExists = fsOpenFlags & 0x000F;
    USHORT ifNew = fsOpenFlags & 0x00F0;
    if ((fsOpenFlags & 0xFF00) || ifExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
        (ifNew != OPEN_ACTION_FAIL_IF_NEW && ifNew != OPEN_ACTION_CREATE_IF_NEW) ||
        (ifExists == OPEN_ACTION_FAIL_IF_EXISTS && ifNew == OPEN_ACTION_FAIL_IF_NEW))
        return ERROR_INVALID_PARAMETER;
    USHORT access = fsOpenMode & 0x0007;
    USHORT share = fsOpenMode & 0x0070;
    if (access > OPEN_ACCESS_READWRITE || share < OPEN_SHARE_DENYREADWRITE ||
        share > OPEN_SHARE_DENYNONE)
        return ERROR_INVALID_PARAMETER;

    if (access != OPEN_ACCESS_READONLY) IgnoreFileSizeSignal();

    std::string path;
    bool exists = false;
    if (USHORT rc = ResolveName(pszFileName, path, exists)) return rc;

    // O_NONBLOCK: an open never waits, not for a FIFO's other end nor for a
    // device; what is opened is then checked to be a regular file.  An open
    // that may write, in a shared directory, does not follow the last
    // component when it is a link and takes only a file of the user's own.
    bool shared = access != OPEN_ACCESS_READONLY && DirShared(DirOf(path));
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (shared ? O_NOFOLLOW : 0) |
                (access == OPEN_ACCESS_READONLY ? O_RDONLY
                 : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY : O_RDWR) |
                (fsOpenMode & OPEN_FLAGS_APPEND ? O_APPEND : 0);
    // Two rounds at most: the file may appear or vanish between the lookup
    // and the open.
    for (int round = 0; round < 2; ++round) {
        int fd;
        USHORT action;
        if (exists) {
            if (ifExists == OPEN_ACTION_FAIL_IF_EXISTS) return ERROR_OPEN_FAILED;
            fd = open(path.c_str(), flags);
            if (fd < 0 && errno == ENOENT && ifNew == OPEN_ACTION_CREATE_IF_NEW) {
                exists = false;
                continue;
            }
            if (fd < 0 && errno == ELOOP && shared) return ERROR_ACCESS_DENIED;  // a link laid there
            action = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? FILE_TRUNCATED : FILE_EXISTED;
        } else {
            if (ifNew == OPEN_ACTION_FAIL_IF_NEW) return ERROR_FILE_NOT_FOUND;
            // The user's alone: lines logged are nobody else's to read.
            fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                exists = true;
                continue;
            }
            if (fd < 0 && errno == ENOENT) return ERROR_PATH_NOT_FOUND;  // directory gone
            action = FILE_CREATED;
        }
        if (fd < 0) return FileErrorFromErrno(errno, FileOp::Open);
        if (USHORT rc = PrepareOpened(fd, share, action == FILE_TRUNCATED, shared)) return rc;

        USHORT h = HandleAdd(std::make_shared<FileObject>(fd));
        if (h == 0) return ERROR_TOO_MANY_OPEN_FILES;  // the object closed fd
        *phf = h;
        if (pusAction) *pusAction = action;
        return NO_ERROR;
    }
    return ERROR_OPEN_FAILED;
}

USHORT DosRead(HFILE hf, PVOID pvBuf, USHORT cbBuf, PUSHORT pcbBytesRead) {
    USHORT got = 0;
    USHORT rc;
    std::shared_ptr<KernelObject> obj = HandleGet(hf);
    if (!obj) rc = ERROR_INVALID_HANDLE;
    else if (!pvBuf && cbBuf) rc = ERROR_INVALID_PARAMETER;
    else rc = obj->read(pvBuf, cbBuf, &got);
    if (pcbBytesRead) *pcbBytesRead = got;
    return rc;
}

USHORT DosWrite(HFILE hf, const VOID* pvBuf, USHORT cbBuf, PUSHORT pcbBytesWritten) {
    USHORT put = 0;
    USHORT rc;
    std::shared_ptr<KernelObject> obj = HandleGet(hf);
    if (!obj) rc = ERROR_INVALID_HANDLE;
    else if (!pvBuf && cbBuf) rc = ERROR_INVALID_PARAMETER;
    else rc = obj->write(pvBuf, cbBuf, &put);
    if (pcbBytesWritten) *pcbBytesWritten = put;
    return rc;
}

USHORT DosWriteLong(HFILE hf, const VOID* pvBuf, ULONG cbBuf, PULONG pcbBytesWritten) {
    size_t put = 0;
    USHORT rc = NO_ERROR;
    std::shared_ptr<KernelObject> obj = HandleGet(hf);
    std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(obj);
    if (!obj) rc = ERROR_INVALID_HANDLE;
    else if (!pvBuf && cbBuf) rc = ERROR_INVALID_PARAMETER;
    else if (file) rc = file->write_long(pvBuf, cbBuf, &put);
    else {
        // Any other object takes the bytes as DosWrite would, in 16-bit pieces.
        const char* p = static_cast<const char*>(pvBuf);
        while (rc == NO_ERROR && put < cbBuf) {
            USHORT piece = cbBuf - put > 0xFFFF ? USHORT(0xFFFF) : USHORT(cbBuf - put);
            USHORT done = 0;
            rc = obj->write(p + put, piece, &done);
            put += done;
            if (rc == NO_ERROR && done != piece) rc = ERROR_DISK_FULL;
        }
    }
    if (pcbBytesWritten) *pcbBytesWritten = static_cast<ULONG>(put);
    return rc;
}

USHORT DosBufReset(HFILE hf) {
    std::shared_ptr<KernelObject> obj = HandleGet(hf);
    if (!obj) return ERROR_INVALID_HANDLE;
    std::shared_ptr<FileObject> file = std::dynamic_pointer_cast<FileObject>(obj);
    // Pipe writes go straight to the peer: nothing is buffered to flush.
    return file ? file->flush() : NO_ERROR;
}

USHORT DosClose(HFILE hf) {
    std::shared_ptr<KernelObject> obj = HandleRemove(hf);
    if (!obj) return ERROR_INVALID_HANDLE;
    return obj->close();
}

USHORT DosNewSize(HFILE hf, ULONG ulNewSize) {
    std::shared_ptr<FileObject> file = HandleGetAs<FileObject>(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    return file->newSize(ulNewSize);
}

USHORT DosChgFilePtr(HFILE hf, LONG lDistance, USHORT usMoveType, PULONG pulNewPointer) {
    if (usMoveType > FILE_END) return ERROR_INVALID_FUNCTION;
    std::shared_ptr<FileObject> file = HandleGetAs<FileObject>(hf);
    if (!file) return ERROR_INVALID_HANDLE;
    return file->seek(lDistance, usMoveType, pulNewPointer);
}

} // extern "C"
