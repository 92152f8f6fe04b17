/*
 * What files.cpp lends the other file services of the kernel half: the
 * name lookup of DosOpen, its error numbers, handles for descriptors, and
 * the test of a directory others may write.
 */
#pragma once

#include <string>
#include <sys/stat.h>

#include "platform/os2types.h"

namespace qelm::kernel {

// DosOpen's lookup: exact entry, else the case-folded one; a missing last
// component keeps the given spelling (exists = false).  0 or an old error.
USHORT ResolveFileName(const char* given, std::string& out, bool& exists) noexcept;
// Before a first write: a write past the size limit fails as a full disk
// instead of ending the process.
void IgnoreFileSizeSignal() noexcept;
// An errno as the old error number of an open, or of a write.
USHORT FileOpenError(int err) noexcept;
USHORT FileWriteError(int err) noexcept;
// A file handle that owns fd (DosWrite, DosClose and the rest take it); 0
// when the table is full, fd then closed.
HFILE AddFileHandle(int fd) noexcept;
// The status of an open file handle; false for anything else.
bool FileStatus(HFILE hf, struct stat& st) noexcept;
// Group or others may write dir (as in /tmp): whoever that is could lay an
// entry there under any name the user means (a FIFO, a link to some other
// file, a file they can read).  A directory that cannot be looked at counts
// as shared.
bool DirShared(const std::string& dir) noexcept;
// The directory part of a resolved name with its slash, "" for the current
// directory.
std::string DirOf(const std::string& path);

} // namespace qelm::kernel
