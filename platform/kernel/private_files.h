/*
 * Directories and files that belong to this user alone: the runtime
 * directory (pipes, semaphores) and the state directory (window state,
 * forwarding spools, history).  Whoever can write such a directory can put
 * a file, a link or a socket of their own in place of the logger's, and
 * whoever can read its files reads user names and texts, so the same rules
 * hold for all of them.
 */
#pragma once

#include <string>

namespace qelm::kernel {

// Makes dir and each missing parent with mode 0700; false with errno set
// when one cannot be made.
bool MakeDirs(const std::string& dir) noexcept;

// Checks that dir is fit for this user's private files: a directory itself
// (not a symbolic link to one), owned by this user, writable by nobody
// else.  False with why set to the reason, worded to follow the
// directory's name ("is a symbolic link", "is owned by another user",
// "is writable by group or others", "is not a directory", "cannot be
// examined: ...").  Only dir itself is checked, not its parents.
bool CheckPrivateDir(const std::string& dir, std::string& why) noexcept;

// Opens path, a file in such a directory, with flags (O_RDONLY, O_WRONLY
// or O_RDWR, and O_CREAT, O_TRUNC, O_APPEND as wanted; O_CLOEXEC always):
// never through a symbolic link, never waiting (a FIFO in its place is
// refused, not opened for good), and only a regular file owned by this
// user.  A file made is 0600; one found with more bits is set back to
// 0600; O_TRUNC empties only a file that passed these checks.  The
// descriptor blocks as usual.  -1 with why set ("cannot open
// PATH: reason", "PATH is not a regular file", ...).
int OpenPrivateFile(const std::string& path, int flags, std::string& why) noexcept;

} // namespace qelm::kernel
