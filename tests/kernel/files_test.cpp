/*
 * File services and the handle table, on real files in a fresh directory per
 * test: case-blind name lookup, the exact bytes a file holds after writes and
 * truncation, the error numbers callers see, and handles closed while another
 * thread still uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/doscalls.h"
#include "platform/kernel/handles.h"
#include "tests/common/sys_util.h"

namespace fs = std::filesystem;

namespace {

// The tests drive the Dos calls through the small wrappers Open and Write, then read the file back
// from disk under its exact host name, so what a call reports and what it leaves behind are
// checked separately. FilesTest supplies the directory in which relative names resolve. Tests
// built on a table of cases reuse file names from row to row, so they clear or cut what the last
// row left. The handle tests put CountingObject straight into the table to watch closes without a
// file, and the last test races a close against writers.
constexpr USHORT kOpenOrCreate = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr USHORT kWriteDenyNone = OPEN_SHARE_DENYNONE | OPEN_ACCESS_WRITEONLY;
constexpr USHORT kReadDenyNone = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;

using qelm_test::ReadFile;

// The stream is a temporary, so the bytes are flushed and the file closed when the statement ends,
// before a Dos call opens it. A bare name such as "ro.log" has no parent path and skips the
// directory step. An existing file is cut and refilled.
void Spit(const fs::path& p, const std::string& bytes) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Unless told otherwise this opens for writing, shares with everyone, and creates the file when it
// is missing. Each open asks for an initial size of 100 bytes; the tests on exact bytes rely on
// that request not showing up in the file.
USHORT Open(const std::string& name, HFILE* h, USHORT flags = kOpenOrCreate,
            USHORT mode = kWriteDenyNone, USHORT* action = nullptr) {
    USHORT dummy;
    return DosOpen(name.c_str(), h, action ? action : &dummy, 100, FILE_NORMAL, flags, mode, 0);
}

// The length is narrowed to 16 bits, so this helper suits strings up to 65535 bytes: one of 65546
// bytes would be sent as 10. Longer data goes through DosWriteLong. The string's own size is used,
// so NUL bytes inside it count.
USHORT Write(HFILE h, const std::string& s, USHORT* put = nullptr) {
    USHORT dummy;
    return DosWrite(h, s.data(), static_cast<USHORT>(s.size()), put ? put : &dummy);
}

// A fresh directory per test, which is also the current directory while the
// test runs, so relative names resolve inside it.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qelm-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        oldCwd_ = fs::current_path();
        fs::current_path(dir_);
        // The final 1 overwrites a value set by the test before, which pointed into a directory
        // that has since been removed.
        setenv("QELM_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override {
        // The process steps out before the directory is deleted; otherwise its current directory
        // would no longer exist when the next SetUp asks for it.
        fs::current_path(oldCwd_);
        std::error_code ec;
        // Owner rights are needed to list and delete the entries. The overloads taking an error
        // code do not throw on a failed system call, so a failed cleanup does not turn into a test
        // failure.
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    fs::path oldCwd_;
};

// ---- Case-blind lookup -------------------------------------------------

struct LookupCase {
    const char* what;
    std::vector<const char*> present;  // files made first; each holds its own name
    const char* open;                  // the name given to DosOpen
    USHORT flags;
    USHORT rc;
    const char* lands;                 // the file that was opened or made, or null
};

// Byte order puts upper-case letters before lower-case ones. Of "run.log", "Run.log" and
// "RUN.LOG", the name "rUn.LoG" matches none exactly; all three match when folded, and "RUN.LOG"
// wins because 'U' (0x55) sorts before 'u' (0x75) once the leading 'R' has beaten 'r'. "Dir" beats
// "dIR" in the same way.
const LookupCase kLookupCases[] = {
    {"exact name wins over a folded one", {"log/Run.log", "log/run.log"}, "log/Run.log",
     OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "log/Run.log"},
    {"exact lower-case name", {"log/Run.log", "log/run.log"}, "log/run.log",
     OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "log/run.log"},
    {"upper-case name finds lower-case file", {"x/run.log"}, "X/RUN.LOG",
     OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "x/run.log"},
    {"several folded files: first in byte order", {"d/run.log", "d/Run.log", "d/RUN.LOG"},
     "d/rUn.LoG", OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "d/RUN.LOG"},
    {"several folded directories: first in byte order", {"dIR/f", "Dir/f"}, "DIR/F",
     OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "Dir/f"},
    {"dot components", {"a/b/f"}, "./A/../a/B/F", OPEN_ACTION_OPEN_IF_EXISTS, NO_ERROR, "a/b/f"},
    {"created file keeps the name as given", {"x/other"}, "X/New.LOG", kOpenOrCreate, NO_ERROR,
     "x/New.LOG"},
    {"missing directory", {"x/other"}, "NODIR/RUN.LOG", kOpenOrCreate, ERROR_PATH_NOT_FOUND,
     nullptr},
    {"missing inner directory", {"x/other"}, "X/NODIR/RUN.LOG", kOpenOrCreate,
     ERROR_PATH_NOT_FOUND, nullptr},
    {"file used as a directory", {"x/f"}, "X/F/RUN.LOG", kOpenOrCreate, ERROR_PATH_NOT_FOUND,
     nullptr},
    {"missing file, fail if new", {"x/other"}, "X/RUN.LOG", OPEN_ACTION_OPEN_IF_EXISTS,
     ERROR_FILE_NOT_FOUND, nullptr},
    {"existing file, fail if exists", {"x/run.log"}, "X/RUN.LOG", OPEN_ACTION_CREATE_IF_NEW,
     ERROR_OPEN_FAILED, nullptr},
};

TEST_F(FilesTest, NamesResolveWithoutRegardToCase) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.what);
        // Rows share directories, so leftovers would change later results: "x/run.log" from an
        // earlier row would be found by the row that expects ERROR_FILE_NOT_FOUND. Both "dIR" and
        // "Dir" are listed because these host calls match names exactly.
        for (const char* d : {"x", "d", "log", "a", "dIR", "Dir"}) fs::remove_all(d);
        for (const char* f : c.present) Spit(f, f);

        HFILE h = 0;
        // Both directions are needed: the test first reads to identify the file and then may write
        // a mark through the same handle.
        USHORT mode = OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;
        ASSERT_EQ(Open(c.open, &h, c.flags, mode), c.rc);
        if (c.rc != NO_ERROR) {
            EXPECT_EQ(h, 0);
            continue;
        }
        // The longest name in the table is far below 64 bytes, so one read takes the whole
        // content.
        char buf[64];
        USHORT got = 0;
        ASSERT_EQ(DosRead(h, buf, sizeof buf, &got), NO_ERROR);
        // An existing file holds its own name; a new one is marked so that
        // the test can see where it went.
        std::string content(buf, got);
        // Files made by Spit are never empty here, so reading 0 bytes means that the open created
        // the file. The position is still 0, and the mark becomes its whole content.
        if (content.empty()) {
            ASSERT_EQ(Write(h, "new"), NO_ERROR);
            content = "new";
        } else {
            EXPECT_EQ(content, c.lands);
        }
        EXPECT_EQ(DosClose(h), NO_ERROR);
        EXPECT_EQ(ReadFile(c.lands), content);
    }
}

// Each part of the path that exists is matched to its real spelling, while the last part, which
// does not exist yet, is created as given. The result is therefore x/RUN.LOG, not x/run.log or
// X/RUN.LOG.
TEST_F(FilesTest, UpperCasedAbsoluteNameLandsInLowerCaseDirectory) {
    // The system upper-cases the user's log file name: /tmp/qelm-files-ab12/x/run.log
    // arrives as /TMP/QELM-FILES-AB12/X/RUN.LOG.
    fs::create_directory("x");
    std::string name = (dir_ / "x" / "run.log").string();
    // toupper is defined only for EOF and values that fit an unsigned char, so a negative char has
    // to be converted first.
    for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));

    HFILE h = 0;
    USHORT action = 0;
    ASSERT_EQ(Open(name, &h, kOpenOrCreate, kWriteDenyNone, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    ASSERT_EQ(Write(h, "line\r\n"), NO_ERROR);
    ASSERT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(ReadFile(dir_ / "x" / "RUN.LOG"), "line\r\n");  // kept as given below x
    EXPECT_TRUE(fs::exists(dir_ / "x" / "RUN.LOG"));
    EXPECT_FALSE(fs::exists(dir_ / "X"));

    // Opened again by the same upper-case name, the file is found, not made anew.
    ASSERT_EQ(Open(name, &h, kOpenOrCreate, kWriteDenyNone, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_EXISTED);
    DosClose(h);
}

// ---- Exact bytes ---------------------------------------------------------

TEST_F(FilesTest, CreatedFileHoldsExactlyWhatWasWritten) {
    HFILE h = 0;
    USHORT action = 0;
    ASSERT_EQ(Open("new.log", &h, kOpenOrCreate, kWriteDenyNone, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_CREATED);
    USHORT put = 0;
    ASSERT_EQ(Write(h, "abc", &put), NO_ERROR);
    EXPECT_EQ(put, 3);
    ASSERT_EQ(Write(h, "\r\n"), NO_ERROR);
    // A write of no bytes must succeed and add nothing: the file ends up with 3 + 2 = 5 bytes.
    ASSERT_EQ(Write(h, ""), NO_ERROR);
    ASSERT_EQ(DosBufReset(h), NO_ERROR);
    ASSERT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(ReadFile("new.log"), "abc\r\n");  // no 100-byte NUL tail
}

// Opening an existing file neither cuts it nor moves to its end. Three writes of 12 bytes replace
// the first 36 of 1000 bytes, and the other 964 must stay as they were.
TEST_F(FilesTest, ExistingFileIsWrittenFromItsFirstByte) {
    Spit("old.log", std::string(1000, 'o'));
    HFILE h = 0;
    ASSERT_EQ(Open("OLD.LOG", &h), NO_ERROR);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Write(h, "0123456789\r\n"), NO_ERROR);
    DosClose(h);
    std::string bytes = ReadFile("old.log");
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 36), "0123456789\r\n0123456789\r\n0123456789\r\n");
    EXPECT_EQ(bytes.substr(36), std::string(964, 'o'));
}

TEST_F(FilesTest, ReplaceIfExistsCutsTheFile) {
    // The old content is longer than the new on purpose. Without the cut, writing "new" over it
    // would leave "newle content".
    Spit("old.log", "stale content");
    HFILE h = 0;
    USHORT action = 0;
    ASSERT_EQ(Open("old.log", &h, OPEN_ACTION_REPLACE_IF_EXISTS, kWriteDenyNone, &action), NO_ERROR);
    EXPECT_EQ(action, FILE_TRUNCATED);
    Write(h, "new");
    DosClose(h);
    EXPECT_EQ(ReadFile("old.log"), "new");
}

// Ten bytes are written first, so the position is 10 when the size changes. After a cut to 4 the
// position must come back to 4, giving "abc\rxy"; left at 10, the next write would leave a gap of
// NUL bytes. Growing to 20 keeps the position at 10, so "xy" fills bytes 10 and 11 and 8 NUL bytes
// follow.
TEST_F(FilesTest, NewSizeMovesAWritePositionBeyondTheEnd) {
    struct Case {
        const char* what;
        ULONG size;
        std::string after;
    } cases[] = {
        {"cut to 0: next write starts the file", 0, "xy"},
        {"cut inside: next write follows the new end", 4, "abc\rxy"},
        {"grown: position stays", 20, std::string("abc\r\nabc\r\nxy") + std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("t.log");
        HFILE h = 0;
        ASSERT_EQ(Open("t.log", &h), NO_ERROR);
        Write(h, "abc\r\nabc\r\n");
        ASSERT_EQ(DosNewSize(h, c.size), NO_ERROR);
        Write(h, "xy");
        DosClose(h);
        EXPECT_EQ(ReadFile("t.log"), c.after);
    }
}

// Six bytes are written first, so the position is 6. From the end, -1 gives 5 and "xy" overwrites
// the 'f'; -7 would give -1 and is refused. A refused move must leave the position at 6, which the
// "xy" landing after "abcdef" proves.
TEST_F(FilesTest, ChgFilePtrMovesTheWritePosition) {
    struct Case {
        const char* what;
        LONG distance;
        USHORT method;
        USHORT rc;
        ULONG at;
        std::string after;
    } cases[] = {
        {"where it is", 0, FILE_CURRENT, NO_ERROR, 6, "abcdefxy"},
        {"from the start", 2, FILE_BEGIN, NO_ERROR, 2, "abxyef"},
        {"back from the end", -1, FILE_END, NO_ERROR, 5, "abcdexy"},
        {"before the start", -7, FILE_END, ERROR_NEGATIVE_SEEK, 99, "abcdefxy"},
        {"an unknown method", 0, 3, ERROR_INVALID_FUNCTION, 99, "abcdefxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("t.log");
        HFILE h = 0;
        ASSERT_EQ(Open("t.log", &h), NO_ERROR);
        Write(h, "abcdef");
        // No row moves to 99, so finding it afterwards shows that a refused call left the caller's
        // variable alone.
        ULONG at = 99;
        EXPECT_EQ(DosChgFilePtr(h, c.distance, c.method, &at), c.rc);
        EXPECT_EQ(at, c.at);
        Write(h, "xy");
        DosClose(h);
        EXPECT_EQ(ReadFile("t.log"), c.after);
    }
    ULONG at = 0;
    EXPECT_EQ(DosChgFilePtr(0, 0, FILE_BEGIN, &at), ERROR_INVALID_HANDLE);
}

// ---- Error numbers -------------------------------------------------------

TEST_F(FilesTest, ErrorNumbers) {
    fs::create_directory("adir");
    Spit("ro.log", "x");
    // Linux file systems commonly allow 255 bytes in a name and 4096 in a path. 300 exceeds the
    // first. The long path exceeds the second with parts of only 8 letters, so its total length is
    // what is tested, and the length error must win over the missing directories.
    std::string longComponent(300, 'n');
    std::string longPath;
    while (longPath.size() < 5000) longPath += "/abcdefgh";

    struct Case {
        const char* what;
        std::string name;
        USHORT flags, mode, rc;
    } cases[] = {
        {"component longer than a name may be", longComponent, kOpenOrCreate, kWriteDenyNone,
         ERROR_FILENAME_EXCED_RANGE},
        {"path longer than a path may be", longPath, kOpenOrCreate, kWriteDenyNone,
         ERROR_FILENAME_EXCED_RANGE},
        {"directory opened for writing", "ADIR", kOpenOrCreate, kWriteDenyNone, ERROR_ACCESS_DENIED},
        {"directory opened for reading", "adir", OPEN_ACTION_OPEN_IF_EXISTS, kReadDenyNone,
         ERROR_ACCESS_DENIED},
        {"name ending in a slash", "newdir/", kOpenOrCreate, kWriteDenyNone, ERROR_ACCESS_DENIED},
        {"empty name", "", kOpenOrCreate, kWriteDenyNone, ERROR_FILE_NOT_FOUND},
        {"no action at all", "ro.log", 0, kWriteDenyNone, ERROR_INVALID_PARAMETER},
        {"unknown access", "ro.log", kOpenOrCreate, OPEN_SHARE_DENYNONE | 3, ERROR_INVALID_PARAMETER},
        {"no share mode", "ro.log", kOpenOrCreate, OPEN_ACCESS_WRITEONLY, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A non-zero start value shows that a failed open sets the handle to 0 and does not just
        // leave it untouched.
        HFILE h = 77;
        EXPECT_EQ(Open(c.name, &h, c.flags, c.mode), c.rc);
        EXPECT_EQ(h, 0);
    }
}

TEST_F(FilesTest, AccessDeniedByPermissions) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
    Spit("locked.log", "x");
    fs::permissions("locked.log", fs::perms::none);
    HFILE h = 0;
    EXPECT_EQ(Open("locked.log", &h), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, CallsOnWrongHandles) {
    Spit("ro.log", "x");
    HFILE h = 0;
    ASSERT_EQ(Open("ro.log", &h, OPEN_ACTION_OPEN_IF_EXISTS, kReadDenyNone), NO_ERROR);
    // Starting at 9 proves that the refused write itself stores 0. The same trick is used for the
    // counts of other failing calls below.
    USHORT put = 9;
    EXPECT_EQ(Write(h, "y", &put), ERROR_ACCESS_DENIED);
    EXPECT_EQ(put, 0);
    // The handle is valid but was opened for reading, so the answer is ERROR_ACCESS_DENIED. After
    // the close the same call gives ERROR_INVALID_HANDLE.
    EXPECT_EQ(DosNewSize(h, 0), ERROR_ACCESS_DENIED);
    ASSERT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(ReadFile("ro.log"), "x");

    // The handle is gone now.
    char b;
    USHORT got = 9;
    // Nothing may be opened between the close and these calls: freed handle numbers are given out
    // again, and h would then name another object.
    EXPECT_EQ(DosRead(h, &b, 1, &got), ERROR_INVALID_HANDLE);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(Write(h, "y"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosBufReset(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosNewSize(h, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(h), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(0), ERROR_INVALID_HANDLE);
}

// Opens name on a thread of its own and waits at most 5 s: an open that
// blocks fails the test instead of hanging it (unblock is then called, to let
// the stuck open return).
USHORT OpenWithin5s(const std::string& name, USHORT flags, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    USHORT rc = 0xFFFF;
    HFILE h = 0;
    std::thread t([&] {
        rc = Open(name, &h, flags);
        done = true;
    });
    for (int i = 0; i < 6000 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10)); // only a wait that never ends reaches 60 s
    bool blocked = !done;
    if (blocked && unblock) unblock();
    t.join();
    if (h) DosClose(h);
    EXPECT_FALSE(blocked) << "the open of " << name << " waited";
    return rc;
}

// Only a regular file is opened, and the open never waits for whatever else
// stands at the name: a FIFO with or without a reader, a directory, a device.
TEST_F(FilesTest, OnlyRegularFilesOpenAndNothingWaits) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkfifo("read.fifo", 0600), 0);
    // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer. While
    // this descriptor is open, opening "read.fifo" for writing can succeed at the system level, so
    // the refusal must come from the kind of file. On "fifo", which has no reader, a non-blocking
    // open for writing fails by itself, and callers must see the same error number for both.
    int reader = open("read.fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fs::create_directory("dir");
    struct Case {
        const char* what;
        const char* name;
    } cases[] = {
        {"a FIFO no one reads", "fifo"},
        {"a FIFO with a reader", "read.fifo"},
        {"a directory", "dir"},
        {"a character device", "/dev/null"},
        {"a full device", "/dev/full"},
    };
    for (const Case& c : cases) {
        // The second set of flags asks for a cut, so both the plain open and the replacing one are
        // tried on each kind of entry.
        for (USHORT flags : {kOpenOrCreate, (USHORT)(OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW)}) {
            SCOPED_TRACE(std::string(c.what) + (flags == kOpenOrCreate ? ", open" : ", replace"));
            int unblocker = -1;
            // Opening the read end releases a writer stuck in open. The descriptor is kept until
            // OpenWithin5s has joined its thread and is closed only after that.
            EXPECT_EQ(OpenWithin5s(c.name, flags, [&] { unblocker = open(c.name, O_RDONLY | O_NONBLOCK); }),
                      ERROR_ACCESS_DENIED);
            if (unblocker >= 0) close(unblocker);
        }
    }
    close(reader);
    Spit("plain.log", "x");
    HFILE h = 0;
    ASSERT_EQ(Open("plain.log", &h), NO_ERROR);
    EXPECT_EQ(Write(h, "y"), NO_ERROR) << "the descriptor blocks again once opened";
    DosClose(h);
    EXPECT_EQ(ReadFile("plain.log"), "y");
}

// In a directory that others may write, a name found only by ignoring case
// is taken only when the user owns it: another user could plant "qelm.log"
// for the user's "QELM.LOG".  The exact name, an owned entry, or a directory
// only its owner writes are taken as before.
TEST_F(FilesTest, FoldedNamesOfOthersAreRefusedInSharedDirectories) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    constexpr uid_t kOther = 65534;
    fs::create_directory("shared");
    ASSERT_EQ(chmod("shared", 01777), 0);
    fs::create_directory("private");
    ASSERT_EQ(chmod("private", 0755), 0);
    Spit("shared/planted.log", "p");
    Spit("shared/mine.log", "m");
    Spit("private/theirs.log", "t");
    ASSERT_EQ(mkfifo("shared/qelm.log", 0666), 0);
    ASSERT_EQ(chown("shared/planted.log", kOther, kOther), 0);
    ASSERT_EQ(chown("shared/qelm.log", kOther, kOther), 0);
    ASSERT_EQ(chown("private/theirs.log", kOther, kOther), 0);
    struct Case {
        const char* name;
        USHORT rc;
    } cases[] = {
        {"shared/QELM.LOG", ERROR_ACCESS_DENIED},   // a planted FIFO
        {"shared/PLANTED.LOG", ERROR_ACCESS_DENIED}, // a planted file
        {"shared/planted.log", ERROR_ACCESS_DENIED}, // named exactly, but theirs to write
        {"shared/MINE.LOG", NO_ERROR},               // the user's own
        {"private/THEIRS.LOG", NO_ERROR},            // no one else could have put it there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int unblocker = -1;
        EXPECT_EQ(OpenWithin5s(c.name, OPEN_ACTION_OPEN_IF_EXISTS,
                               [&] { unblocker = open("shared/qelm.log", O_RDONLY | O_NONBLOCK); }),
                  c.rc);
        if (unblocker >= 0) close(unblocker);
    }
}

TEST_F(FilesTest, WriteCutShortReportsHowMuchLanded) {
    HFILE h = 0;
    ASSERT_EQ(Open("limited.log", &h), NO_ERROR);
    USHORT put = 0;
    USHORT rc;
    {
        // The limit covers this one write only, so the block ends before the close and the read
        // back. Of the 10 bytes, 4 fit: the call reports an error and still tells the caller about
        // the 4 that landed.
        qelm_test::FileSizeLimit limit(4);
        rc = Write(h, "0123456789", &put);
    }
    EXPECT_EQ(rc, ERROR_DISK_FULL);
    EXPECT_EQ(put, 4);
    DosClose(h);
    EXPECT_EQ(ReadFile("limited.log"), "0123");
}

// DosWriteLong: more than 16 bits of bytes in one call, and the count that
// landed told honestly past 65535, also when the write is cut short.
TEST_F(FilesTest, LongWriteTakesMoreThan64KiBAndTellsWhatLanded) {
    std::string big(200000, '\0');
    // The pattern repeats every 23 bytes, and 65536 leaves a remainder of 9 when divided by 23. A
    // piece shifted or repeated by 64 KiB would therefore not match the expected text.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    HFILE h = 0;
    ASSERT_EQ(Open("long.log", &h), NO_ERROR);
    ULONG put = 0;
    EXPECT_EQ(DosWriteLong(h, big.data(), ULONG(big.size()), &put), NO_ERROR);
    // A count cut to 16 bits would show 3392 here, since 200000 - 3 * 65536 = 3392.
    EXPECT_EQ(put, big.size());
    // A null pointer is accepted when the length is 0, and the count from the previous call must
    // be overwritten with 0.
    EXPECT_EQ(DosWriteLong(h, nullptr, 0, &put), NO_ERROR);
    EXPECT_EQ(put, 0u);
    ASSERT_EQ(DosClose(h), NO_ERROR);
    EXPECT_EQ(ReadFile("long.log"), big);

    ASSERT_EQ(Open("limited.log", &h), NO_ERROR);
    USHORT rc;
    {
        // The limit lies above 65535 so that the partial count is tested in the long range too: in
        // 16 bits 100000 would read as 34464.
        qelm_test::FileSizeLimit limit(100000);
        rc = DosWriteLong(h, big.data(), ULONG(big.size()), &put);
    }
    EXPECT_EQ(rc, ERROR_DISK_FULL);
    EXPECT_EQ(put, 100000u);
    DosClose(h);
    EXPECT_EQ(ReadFile("limited.log"), big.substr(0, 100000));

    Spit("ro.log", "x");
    ASSERT_EQ(Open("ro.log", &h, OPEN_ACTION_OPEN_IF_EXISTS, kReadDenyNone), NO_ERROR);
    put = 9;
    EXPECT_EQ(DosWriteLong(h, "y", 1, &put), ERROR_ACCESS_DENIED);
    EXPECT_EQ(put, 0u);
    DosClose(h);
    EXPECT_EQ(DosWriteLong(h, "y", 1, &put), ERROR_INVALID_HANDLE);
}

// Both handles belong to one process, so the refusal has to work between two opens of the same
// process; locks owned by the process as a whole, such as classic fcntl record locks, would not
// conflict here. Both orders are tried, exclusive first and exclusive second, and two opens that
// deny nothing must get along.
TEST_F(FilesTest, ExclusiveOpenAndOtherOpensRefuseEachOther) {
    constexpr USHORT kExclusive = OPEN_SHARE_DENYREADWRITE | OPEN_ACCESS_READWRITE;
    HFILE first = 0, second = 0;
    ASSERT_EQ(Open("shared.log", &first, kOpenOrCreate, kExclusive), NO_ERROR);
    EXPECT_EQ(Open("shared.log", &second, kOpenOrCreate, kWriteDenyNone), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open("shared.log", &second, OPEN_ACTION_REPLACE_IF_EXISTS, kExclusive),
              ERROR_SHARING_VIOLATION);
    Write(first, "kept");
    DosClose(first);
    EXPECT_EQ(ReadFile("shared.log"), "kept");  // the refused replace cut nothing

    ASSERT_EQ(Open("shared.log", &first, kOpenOrCreate, kWriteDenyNone), NO_ERROR);
    EXPECT_EQ(Open("shared.log", &second, kOpenOrCreate, kExclusive), ERROR_SHARING_VIOLATION);
    ASSERT_EQ(Open("shared.log", &second, kOpenOrCreate, kWriteDenyNone), NO_ERROR);
    DosClose(first);
    DosClose(second);
}

// ---- The handle table ----------------------------------------------------

class CountingObject : public qelm::kernel::KernelObject {
public:
    // The counter is borrowed, not owned: it has to outlive every handle that refers to the
    // object.
    explicit CountingObject(std::atomic<int>* closes) : closes_(closes) {}
    // Only close is overridden, so the other calls made on such a handle show the base class's
    // answers: reading is refused, while DosBufReset succeeds.
    USHORT close() noexcept override {
        closes_->fetch_add(1);
        return NO_ERROR;
    }

private:
    std::atomic<int>* closes_;
};

TEST_F(FilesTest, HandlesAreReusedLowestFirstAndClosedOnce) {
    using namespace qelm::kernel;
    std::atomic<int> closes{0};
    USHORT a = HandleAdd(std::make_shared<CountingObject>(&closes));
    USHORT b = HandleAdd(std::make_shared<CountingObject>(&closes));
    USHORT c = HandleAdd(std::make_shared<CountingObject>(&closes));
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a != b && b != c && a != c);
    // A null object gets no handle; 0 is the value that stands for none.
    EXPECT_EQ(HandleAdd(nullptr), 0);

    // c is freed before a, so a table that handed back the handle freed first would return c where
    // the lowest is expected.
    EXPECT_EQ(DosClose(c), NO_ERROR);
    EXPECT_EQ(DosClose(a), NO_ERROR);
    EXPECT_EQ(DosClose(a), ERROR_INVALID_HANDLE);
    // Two closes for three attempts: the second close of a is refused before it reaches an object.
    EXPECT_EQ(closes.load(), 2);
    EXPECT_EQ(HandleGet(a), nullptr);
    EXPECT_NE(HandleGetAs<CountingObject>(b), nullptr);

    USHORT again = HandleAdd(std::make_shared<CountingObject>(&closes));
    // The three numbers were checked only for being different, not for rising, so the lowest free
    // one is worked out here.
    EXPECT_EQ(again, std::min(a, c));
    // An object that neither reads nor writes says so.
    char buf[4];
    USHORT n = 9;
    EXPECT_EQ(DosRead(b, buf, 4, &n), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(DosBufReset(b), NO_ERROR);
    EXPECT_EQ(DosNewSize(b, 0), ERROR_INVALID_HANDLE);  // not a file
    DosClose(b);
    DosClose(again);
    DosClose(std::max(a, c));
}

TEST_F(FilesTest, TableFullGivesZeroAndRecovers) {
    using namespace qelm::kernel;
    std::atomic<int> closes{0};
    // One object stands behind all the handles, so filling the table costs no further objects.
    auto obj = std::make_shared<CountingObject>(&closes);
    std::vector<USHORT> taken;
    for (;;) {
        USHORT h = HandleAdd(obj);
        if (h == 0) break;
        taken.push_back(h);
        // A 16-bit handle has 65535 values besides 0. More entries than that would mean a number
        // was given twice, and the check also keeps the loop from running forever.
        ASSERT_LE(taken.size(), 65535u);
    }
    // The bound is a loose one, so handles already in use elsewhere in the process do not fail the
    // test.
    EXPECT_GT(taken.size(), 65000u);
    HFILE f = 0;
    EXPECT_EQ(Open("full.log", &f), ERROR_TOO_MANY_OPEN_FILES);
    // The table outlives the test, so every slot must be given back, or later opens in this
    // process would fail too.
    for (USHORT h : taken) HandleRemove(h);
    ASSERT_EQ(Open("full.log", &f), NO_ERROR);
    DosClose(f);
}

TEST_F(FilesTest, CloseWhileAnotherThreadWritesIsSafe) {
    // Writers hammer one handle while the main thread closes it: each write
    // either lands whole or finds the handle gone, and nothing crashes or
    // writes into a descriptor number that was reused.
    for (int round = 0; round < 20; ++round) {
        HFILE h = 0;
        // The replace flag cuts race.log in each round, so its final size counts this round's
        // writes only.
        ASSERT_EQ(Open("race.log", &h, OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW),
                  NO_ERROR);
        std::atomic<int> landed{0};
        std::atomic<bool> started{false};
        std::vector<std::thread> writers;
        for (int i = 0; i < 3; ++i) {
            writers.emplace_back([&] {
                for (;;) {
                    USHORT put = 0;
                    USHORT rc = Write(h, "0123456789", &put);
                    // Set after a write has returned, so the main thread closes a handle that is
                    // already in use and not one the writers have yet to touch.
                    started = true;
                    if (rc == ERROR_INVALID_HANDLE) return;
                    // A failed ASSERT returns from the lambda alone: that writer stops and the
                    // test is marked failed, while the other threads go on.
                    ASSERT_EQ(rc, NO_ERROR);
                    ASSERT_EQ(put, 10);
                    landed.fetch_add(1);
                }
            });
        }
        while (!started) std::this_thread::yield();
        // A file opened meanwhile most likely gets the closed descriptor's
        // number; it must not receive the writers' bytes.  (Opened with
        // open(2) so that the handle number is not reused as well.)
        ASSERT_EQ(DosClose(h), NO_ERROR);
        int other = ::open("other.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(other, 0);
        // Joining first makes the total final; a writer could otherwise still be between its last
        // write and the increment.
        for (auto& t : writers) t.join();
        ::close(other);
        EXPECT_EQ(ReadFile("other.log"), "");
        // The three writers share one position, so their writes must not overlap: 7 counted writes
        // have to leave exactly 70 bytes. A write that was lost, cut short or landed without being
        // reported breaks the equality.
        EXPECT_EQ(ReadFile("race.log").size(), static_cast<size_t>(landed.load()) * 10);
    }
}

} // namespace
