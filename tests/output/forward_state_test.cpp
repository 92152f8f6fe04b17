// Forwarding when the state directory is refused (another user could write
// it): one line says so, and forwarding goes on without a spool, which is
// never made in that directory.
#include <optional>
#include <sys/stat.h>

#include "output_fixture.h"
#include "server/server.h"

namespace qelm_test {
namespace {

class ForwardStateTest : public OutputTest {
protected:
    void TearDown() override
    {
        ForwardShutdown();
        stateHome_.reset();
        OutputTest::TearDown();
    }
    std::optional<ScopedEnv> stateHome_;
};

TEST_F(ForwardStateTest, RefusedStateDirectoryMeansNoSpoolAndOneLine)
{
    const std::string state = dir_ + "/state", qelm = state + "/qelm";
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(qelm.c_str(), 0700), 0);
    ASSERT_EQ(chmod(qelm.c_str(), 0777), 0);
    stateHome_.emplace("XDG_STATE_HOME", state.c_str());
    CHAR err[256];
    std::string url = "tcp://127.0.0.1:" + std::to_string(ClosedPort()) + "?memory=1k&retry=200";
    ASSERT_TRUE(ForwardAddUrl(url.c_str(), err, sizeof err)) << err;
    ::testing::internal::CaptureStderr();
    BOOL opened = ForwardOpen(err, sizeof err);
    std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << err;
    EXPECT_EQ(said, "qelm: state directory " + qelm +
                        " is writable by group or others; refusing it: forwarding runs without a spool\n");
    ForwardStart();
    OutputSettings.screenScroll = 0;
    for (int i = 0; i < 200; i++) {
        std::string rec = Record("user", 100, 2, "record " + std::to_string(i));
        FormatNextRecordSlot(5);
        FormatRecord(HeapRecord(rec), (USHORT)rec.size());
    }
    OutputSettings.screenScroll = 1;
    // Past memory's 1 KiB the records are dropped, as with spool=0.
    CHAR buf[128];
    ASSERT_TRUE(PumpUntil([&] { return ForwardStatusText(buf, sizeof buf) && strstr(buf, "dropped"); }))
        << buf;
    ForwardShutdown();
    EXPECT_TRUE(std::filesystem::is_empty(qelm)) << "a spool was made where others can reach it";
}

} // namespace
} // namespace qelm_test
