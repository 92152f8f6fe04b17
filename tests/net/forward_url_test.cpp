/*
 * The files a forwarding URL names (ca=, cert=, key=) are checked at the
 * start, without blocking: only a regular file that holds what it should
 * is taken, so that the sender thread never meets a FIFO, a device or a
 * file of the wrong kind at its first connect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/net/forward_url.h"
#include "tests/common/test_certs.h"

using namespace qelm::net;

namespace {

class ForwardUrlFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = MakeTestCerts("qelm-url-certs");
        ASSERT_NE(dir_, "") << "make_test_certs.sh failed";
        ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    }
    static void TearDownTestSuite() { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
    static std::string F(const char* name) { return dir_ + "/" + name; }
    static std::string dir_;
};

std::string ForwardUrlFiles::dir_;

TEST_F(ForwardUrlFiles, OnlyRegularFilesThatHoldTheRightThingAreTaken)
{
    const struct {
        std::string query;
        const char* reason;  // "" when taken
    } cases[] = {
        {"ca=" + F("ca.pem"), ""},
        {"ca=" + F("ca.pem") + "&cert=" + F("client.pem") + "&key=" + F("client.key"), ""},
        {"ca=" + F("fifo"), "ca file is not a regular file"},
        {"ca=/dev/zero", "ca file is not a regular file"},
        {"ca=" + dir_, "ca file is not a regular file"},
        {"ca=/etc/passwd", "cannot read the CAs in /etc/passwd"},
        {"cert=" + F("fifo") + "&key=" + F("client.key"), "cert file is not a regular file"},
        {"cert=" + F("client.pem") + "&key=" + F("fifo"), "key file is not a regular file"},
        {"cert=" + F("client.pem") + "&key=" + F("stranger.key"), "client certificate"},
        {"cert=/etc/passwd&key=" + F("client.key"), "client certificate"},
    };
    for (const auto& c : cases) {
        std::string url = "tls://127.0.0.1:6514?" + c.query;
        ForwardTarget t;
        std::string err;
        ParseForwardUrl(url, t, err);  // a FIFO opened to read would block here
        if (*c.reason == 0) {
            EXPECT_EQ(err, "") << url;
        } else {
            EXPECT_NE(err.find(c.reason), std::string::npos) << url << ": " << err;
            EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        }
    }
}

} // namespace
