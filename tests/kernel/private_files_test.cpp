/*
 * This user's private files: the state directory refused on the runtime
 * directory's terms, and files in it opened only when they are this user's
 * own regular files, never through a link, never waiting on a FIFO.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/state_dir.h"
#include "tests/common/sys_util.h"

namespace fs = std::filesystem;
using qelm::kernel::OpenPrivateFile;
using qelm::kernel::PrivateStateDir;

namespace {

// Runs PrivateStateDir and OpenPrivateFile on a real temporary tree and checks the result, the
// reason given and the permission bits left behind. SetUp points XDG_STATE_HOME at top/state, so
// the code under test must arrive at dir by itself; helper targets sit directly under top, outside
// the state directory. ModeOf uses lstat, so a link is never followed to its target's mode, and a
// failed lstat gives 0, which cannot pass for 0700 or 0600. The checks that give something to
// another user run only as root.
mode_t ModeOf(const std::string& p)
{
    struct stat st;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // left set would break a comparison with 0700.
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        top = qelm_test::MakeTempDir("qelm-private");
        state.emplace("XDG_STATE_HOME", (top + "/state").c_str());
        dir = top + "/state/qelm";
    }
    void TearDown() override
    {
        // The error_code overload reports a failed removal instead of throwing, so cleanup cannot
        // fail a test.
        std::error_code ec;
        fs::remove_all(top, ec);
    }
    std::string top, dir;
    // Empty until SetUp because its value needs top; it is destroyed with the fixture, after
    // TearDown.
    std::optional<qelm_test::ScopedEnv> state;
};

TEST_F(PrivateFiles, StateDirectoryMadePrivateOrRefusedInOneLine)
{
    struct Case {
        const char* what;
        // A plain function pointer, so the rows' lambdas capture nothing and get both paths as
        // arguments.
        void (*make)(const std::string& dir, const std::string& top);
        const char* refused; // the reason, or null when it is taken
    };
    const Case cases[] = {
        {"missing: made 0700", [](const std::string&, const std::string&) {}, nullptr},
        {"0755 is fine", [](const std::string& d, const std::string&) { fs::create_directories(d); chmod(d.c_str(), 0755); },
         nullptr},
        {"0777", [](const std::string& d, const std::string&) { fs::create_directories(d); chmod(d.c_str(), 0777); },
         "is writable by group or others"},
        {"0770", [](const std::string& d, const std::string&) { fs::create_directories(d); chmod(d.c_str(), 0770); },
         "is writable by group or others"},
        {"a symbolic link to a private directory",
         [](const std::string& d, const std::string& t) {
             fs::create_directories(t + "/elsewhere");
             chmod((t + "/elsewhere").c_str(), 0700);
             // Only the parent is made: the link itself must take the name d, and creating it
             // would fail if d existed.
             fs::create_directories(fs::path(d).parent_path());
             fs::create_directory_symlink(t + "/elsewhere", d);
         },
         "is a symbolic link"},
        {"a file", [](const std::string& d, const std::string&) {
             fs::create_directories(fs::path(d).parent_path());
             qelm_test::WriteFile(d, "x");
         },
         "is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears what the previous row left at dir. Only top/state goes, so top/elsewhere survives
        // for the check after the loop.
        fs::remove_all(top + "/state", ec);
        c.make(dir, top);
        // The marker value shows that a refusal leaves the output path unwritten.
        std::string got = "untouched", why;
        bool ok = PrivateStateDir(got, why);
        if (c.refused == nullptr) {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(got, dir);
            EXPECT_EQ(ModeOf(dir) & 022, 0u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(got, "untouched");
            EXPECT_EQ(why, "qelm: state directory " + dir + " " + c.refused + "; refusing it");
        }
    }
    EXPECT_EQ(ModeOf(top + "/elsewhere"), 0700u); // the link's target left as it was
}

TEST_F(PrivateFiles, StateDirectoryOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a directory away needs root";
    fs::create_directories(dir);
    // With mode 0700 the permissions are acceptable, so the owner is the only ground for refusal.
    chmod(dir.c_str(), 0700);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    std::string got, why;
    EXPECT_FALSE(PrivateStateDir(got, why));
    EXPECT_EQ(why, "qelm: state directory " + dir + " is owned by another user; refusing it");
}

TEST_F(PrivateFiles, FilesOpenedOnlyAsThisUsersOwnRegularFiles)
{
    fs::create_directories(dir);
    const std::string target = top + "/target";
    qelm_test::WriteFile(target, "secret");
    chmod(target.c_str(), 0644);
    struct Case {
        const char* what;
        const char* name;
        int flags;
        const char* refused; // part of the reason, or null when opened
    };
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    // An open with O_CREAT that followed this link would create top/nowhere, which is checked for
    // at the end.
    ASSERT_EQ(symlink((top + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    qelm_test::WriteFile(dir + "/loose", "x");
    // Set explicitly because the umask would normally strip write bits from a newly created file.
    chmod((dir + "/loose").c_str(), 0666);
    // The FIFO reasons differ by flags. With no other end open, a non-blocking open for reading
    // succeeds and the type is refused afterwards, while one for writing fails in open itself. A
    // blocking open would hang the test in either case.
    const Case cases[] = {
        {"made new", "new", O_RDWR | O_CREAT, nullptr},
        {"found 0666: set back to 0600", "loose", O_RDWR, nullptr},
        {"a link to a file", "link", O_RDWR | O_CREAT, "symbolic link"},
        {"a link to nothing, with O_CREAT", "dangling", O_RDWR | O_CREAT, "symbolic link"},
        {"a FIFO, for reading", "fifo", O_RDONLY, "not a regular file"},
        {"a FIFO, for writing", "fifo", O_WRONLY, "cannot open"},
        {"a FIFO, both ways", "fifo", O_RDWR, "not a regular file"},
        {"a directory", "sub", O_RDONLY, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        int fd = OpenPrivateFile(dir + "/" + c.name, c.flags, why);
        if (c.refused == nullptr) {
            ASSERT_GE(fd, 0) << why;
            EXPECT_EQ(ModeOf(dir + "/" + c.name), 0600u);
            // Non-blocking mode may be used to get past a FIFO, but the caller must receive a
            // descriptor without it.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            close(fd);
        } else {
            EXPECT_LT(fd, 0);
            EXPECT_NE(why.find(c.refused), std::string::npos) << why;
            EXPECT_NE(why.find(dir + "/" + c.name), std::string::npos) << why;
        }
    }
    EXPECT_EQ(qelm_test::ReadFile(target), "secret");
    // The "loose" row shows modes being reset to 0600, so an unchanged 0644 here means that was
    // not done through the link.
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_FALSE(fs::exists(top + "/nowhere"));
    if (geteuid() == 0) {
        qelm_test::WriteFile(dir + "/theirs", "x");
        ASSERT_EQ(chown((dir + "/theirs").c_str(), 65534, 65534), 0);
        std::string why;
        // O_TRUNC acts inside open, before the owner could be read from the descriptor, so the
        // second round catches the flag being passed straight through.
        for (int flags : {O_RDWR, O_RDWR | O_TRUNC}) {
            EXPECT_LT(OpenPrivateFile(dir + "/theirs", flags, why), 0);
            EXPECT_NE(why.find("owned by another user"), std::string::npos) << why;
        }
        // Refused before a byte of it is cut.
        EXPECT_EQ(qelm_test::ReadFile(dir + "/theirs"), "x");
    }
}

} // namespace
