/*
 * The runtime directory: where it is, how it is made, when it is refused,
 * and how old-style names map below it.  Every test works in a fresh
 * directory of its own and points QELM_RUNTIME_DIR into it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/runtime_dir.h"

namespace fs = std::filesystem;
using qelm::kernel::RuntimeDir;
using qelm::kernel::RuntimePath;

namespace {

mode_t ModeOf(const fs::path& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class RuntimeDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qelm-rundir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        UseDir(top_ / "r");
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    void UseDir(const fs::path& p) { setenv("QELM_RUNTIME_DIR", p.c_str(), 1); }

    // RuntimeDir's answer and what it said on stderr.
    bool Check(std::string& path, std::string& said) {
        ::testing::internal::CaptureStderr();
        bool ok = RuntimeDir(path);
        said = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    fs::path top_;
};

TEST_F(RuntimeDirectory, MissingDirectoryIsCreatedPrivateWithParents) {
    fs::path want = top_ / "a" / "b" / "r";
    UseDir(want.string() + "/");  // a trailing slash is dropped
    std::string path, said;
    ASSERT_TRUE(Check(path, said)) << said;
    EXPECT_EQ(path, want.string());
    EXPECT_EQ(said, "");
    EXPECT_EQ(ModeOf(want), 0700u);
    EXPECT_EQ(ModeOf(top_ / "a"), 0700u);
}

TEST_F(RuntimeDirectory, ChoiceOfDirectory) {
    setenv("XDG_RUNTIME_DIR", top_.c_str(), 1);
    std::string path, said;
    ASSERT_TRUE(Check(path, said)) << said;
    EXPECT_EQ(path, (top_ / "r").string());  // own variable first

    setenv("QELM_RUNTIME_DIR", "", 1);  // empty counts as unset
    ASSERT_TRUE(Check(path, said)) << said;
    EXPECT_EQ(path, (top_ / "qelm").string());
    EXPECT_EQ(ModeOf(top_ / "qelm"), 0700u);
}

TEST_F(RuntimeDirectory, DirectoryOthersCouldUseIsRefused) {
    struct Case {
        mode_t mode;
        bool accepted;
    } cases[] = {{0700, true}, {0750, true}, {0755, true}, {0500, true},
                 {0770, false}, {0777, false}, {0720, false}, {0702, false}};
    fs::path dir = top_ / "r";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        std::string path = "untouched", said;
        EXPECT_EQ(Check(path, said), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(path, dir.string());
        } else {
            EXPECT_EQ(path, "untouched");
            EXPECT_EQ(said, "qelm: runtime directory " + dir.string() +
                                " is writable by group or others; refusing it\n");
        }
    }
}

TEST_F(RuntimeDirectory, SymbolicLinkAndNonDirectoryAreRefused) {
    fs::path real = top_ / "real";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    fs::create_directory_symlink(real, top_ / "r");
    std::string path, said;
    EXPECT_FALSE(Check(path, said));
    EXPECT_NE(said.find("is a symbolic link; refusing it"), std::string::npos) << said;

    UseDir(top_ / "file");
    FILE* f = fopen((top_ / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_FALSE(Check(path, said));
    EXPECT_NE(said.find("is not a directory; refusing it"), std::string::npos) << said;

    // Below a file it can be neither found nor made: one line says so.
    UseDir(top_ / "file" / "r");
    EXPECT_FALSE(Check(path, said));
    EXPECT_EQ(said, "qelm: runtime directory " + (top_ / "file" / "r").string() +
                        " cannot be examined: Not a directory; refusing it\n");
}

TEST_F(RuntimeDirectory, DirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
    fs::path dir = top_ / "r";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    std::string path, said;
    EXPECT_FALSE(Check(path, said));
    EXPECT_NE(said.find("is owned by another user; refusing it"), std::string::npos) << said;
}

TEST_F(RuntimeDirectory, ChangeUnderARunningProgramIsNoticed) {
    std::string path, said;
    ASSERT_TRUE(Check(path, said));
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    EXPECT_FALSE(Check(path, said));
    std::string pipe;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RuntimePath("\\PIPE\\X", pipe));
    ::testing::internal::GetCapturedStderr();
}

// ---- Names below R -------------------------------------------------------

TEST_F(RuntimeDirectory, NamesMapBelowTheDirectory) {
    std::string r;
    ASSERT_TRUE(RuntimeDir(r));
    // Room left below R for "/" plus the name within a socket path (107 bytes).
    size_t room = 107 - r.size();
    std::string fits = "\\PIPE\\" + std::string(room - 6, 'n');
    std::string tooLong = fits + "n";

    struct Case {
        std::string name;
        const char* below;  // expected path below R, or null when refused
    } cases[] = {
        {"\\PIPE\\QELM\\SERVER\\LOGGER", "/PIPE/QELM/SERVER/LOGGER"},
        {"\\pipe\\qelm\\server\\logger", "/PIPE/QELM/SERVER/LOGGER"},
        {"\\sem\\Mixed_Case-1", "/SEM/MIXED_CASE-1"},
        {"PIPE\\NOROOT", "/PIPE/NOROOT"},
        {"\\PIPE/SLASH", "/PIPE/SLASH"},
        {"\\PIPE\\\xc3\xa9t\xc3\xa9", "/PIPE/\xc3\xa9T\xc3\xa9"},  // only ASCII letters fold
        {fits, nullptr},  // filled in below
        {"", nullptr},
        {"\\", nullptr},
        {"\\PIPE\\\\X", nullptr},
        {"\\PIPE\\X\\", nullptr},
        {"\\PIPE\\..\\X", nullptr},
        {"\\PIPE\\.\\X", nullptr},
        {"\\..", nullptr},
        {tooLong, nullptr},
    };
    std::string fitsBelow = "/PIPE/" + std::string(room - 6, 'N');
    cases[6].below = fitsBelow.c_str();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "untouched";
        bool ok = RuntimePath(c.name.c_str(), path);
        if (!c.below) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(path, "untouched");
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(path, r + c.below);
        EXPECT_LE(path.size(), 107u);
        // The directories between exist and are private; the last part is
        // left for the caller to make.
        fs::path p(path);
        EXPECT_FALSE(fs::exists(p));
        for (fs::path d = p.parent_path(); d.string().size() > r.size(); d = d.parent_path())
            EXPECT_EQ(ModeOf(d), 0700u) << d;
    }
    EXPECT_FALSE(fs::exists(r + "/X"));  // nothing escaped R
    EXPECT_FALSE(RuntimePath(nullptr, r));
}

} // namespace
