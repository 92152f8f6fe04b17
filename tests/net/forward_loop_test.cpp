// Whether a forwarding URL leads back into a syslog input of the same
// logger: the kinds of socket, the ports and the addresses as the sockets
// would have them.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <string>

#include "platform/net/forward_loop.h"

using namespace qelm::net;

namespace {

// An IPv4 address of this machine beyond loopback, if it has one.
std::string OwnAddress()
{
    ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0)
        return found;
    for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &((sockaddr_in*)i->ifa_addr)->sin_addr, buf, sizeof buf);
        if (std::string(buf).rfind("127.", 0) != 0)
            found = buf;
    }
    freeifaddrs(list);
    return found;
}

TEST(ForwardLoop, TargetsThatLeadBackIntoAnInput)
{
    const struct {
        const char* forward;
        const char* input;
        int bound;
        bool loops;
    } cases[] = {
        {"tcp://127.0.0.1:5514", "tcp://127.0.0.1:5514", 0, true},
        {"tcp://localhost:5514", "tcp://5514", 0, true},          // a bare port is loopback
        {"tcp://[::1]:5514", "tcp://:5514", 0, true},
        {"tls://127.0.0.1:5514", "tcp://127.0.0.1:5514", 0, true}, // one stream socket, whatever it speaks
        {"relp://127.0.0.1:5514", "tcp://127.0.0.1:5514", 0, true},
        {"udp://127.0.0.1:5514", "udp://127.0.0.1:5514", 0, true},
        {"udp://127.0.0.9:5514", "udp://0.0.0.0:5514", 0, true},  // all of 127/8 is this machine
        {"tcp://127.0.0.1:5514", "tcp://*:5514", 0, true},
        {"tcp://127.0.0.1:40001", "tcp://127.0.0.1:0", 40001, true}, // a port 0, once bound
        {"tcp://127.0.0.1:5515", "tcp://127.0.0.1:5514", 0, false},
        {"udp://127.0.0.1:5514", "tcp://127.0.0.1:5514", 0, false}, // a datagram never reaches a stream
        {"tcp://127.0.0.1:5514", "udp://127.0.0.1:5514", 0, false},
        {"tcp://127.0.0.2:5514", "tcp://127.0.0.1:5514", 0, false}, // another address of loopback
        {"tcp://[::1]:5514", "tcp://127.0.0.1:5514", 0, false},
        {"tcp://127.0.0.1:5514", "tcp://[::]:5514", 0, false},      // the wildcard of v6 only
        {"tcp://127.0.0.1:1", "tcp://127.0.0.1:0", 0, false},       // not bound yet: no port to match
        {"tcp://no-such-host.invalid:5514", "tcp://127.0.0.1:5514", 0, false},
        {"tcp://127.0.0.1:5514", "unix:/tmp/log", 0, false},
    };
    for (const auto& c : cases) {
        ForwardTarget t;
        SyslogListenUrl in;
        std::string err;
        ASSERT_TRUE(ParseForwardUrl(c.forward, t, err)) << err;
        ASSERT_TRUE(ParseSyslogUrl(c.input, in, err)) << err;
        EXPECT_EQ(ForwardReachesInput(t, in, c.bound), c.loops) << c.forward << " and " << c.input;
    }
}

TEST(ForwardLoop, AnAddressOfThisMachineReachesAnInputOnAllOfThem)
{
    std::string own = OwnAddress();
    if (own.empty())
        GTEST_SKIP() << "no address beyond loopback";
    ForwardTarget t;
    SyslogListenUrl any, loopback;
    std::string err;
    ASSERT_TRUE(ParseForwardUrl("tcp://" + own + ":5514", t, err)) << err;
    ASSERT_TRUE(ParseSyslogUrl("tcp://0.0.0.0:5514", any, err)) << err;
    ASSERT_TRUE(ParseSyslogUrl("tcp://5514", loopback, err)) << err;
    EXPECT_TRUE(ForwardReachesInput(t, any, 0)) << own;
    EXPECT_FALSE(ForwardReachesInput(t, loopback, 0)) << own;
}

} // namespace
