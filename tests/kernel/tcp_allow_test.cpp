/*
 * The listener's settings as text: the allow-list's entries and what they
 * match (IPv4, IPv6, IPv4 peers on a dual-stack socket, prefix edges),
 * HOST:PORT as the listener, remote names and forwarding URLs all read it,
 * and QELM_LISTEN's forms with what each binds and whom it lets in by
 * default.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>

#include "platform/kernel/tcp_allow.h"
#include "platform/kernel/tcp_connect.h"
#include "platform/kernel/tcp_plan.h"

using namespace qelm::kernel;

namespace {

PeerAddr Peer(const char* text) {
    sockaddr_storage ss{};
    if (strchr(text, ':')) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &s6->sin6_addr), 1) << text;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &s4->sin_addr), 1) << text;
    }
    PeerAddr a;
    EXPECT_TRUE(PeerAddrOf(reinterpret_cast<sockaddr*>(&ss), &a));
    return a;
}

TEST(AllowList, EntriesMatchTheirRangesOnly) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"192.168.1.128/25", "192.168.1.127", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 range is IPv4 only
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // an IPv4 peer on a dual-stack socket
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.1.2.3", false},  // and an IPv6 range is IPv6 only
        {"::/0", "::ffff:10.1.2.3", false},
        {"::/64", "::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},  // the mapped form is IPv4
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fd00::/8", "fdff::1", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {" 127.0.0.2 , ::1/128 ", "127.0.0.2", true},
        {"127.0.0.2,::1/128", "::1", true},
        {"127.0.0.2,::1/128", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        std::vector<AllowRange> ranges;
        std::string why;
        ASSERT_TRUE(AllowParse(c.list, &ranges, &why)) << c.list << ": " << why;
        EXPECT_EQ(AllowMatch(ranges, Peer(c.peer)), c.allowed) << c.list << " / " << c.peer;
    }
}

TEST(AllowList, MalformedEntriesAreRefusedAndNamed) {
    // Prefixes one past the address width, 33 and 129, are refused, as are names and the empty
    // entry a stray comma leaves at the start, middle or end.
    for (const char* list : {"", "nonsense", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "1.2.3.4,",
                             ",1.2.3.4", "1.2.3.4,,5.6.7.8", "1.2.3.4/-1", "host.example"}) {
        std::vector<AllowRange> ranges;
        std::string why;
        EXPECT_FALSE(AllowParse(list, &ranges, &why)) << "\"" << list << "\" accepted";
        EXPECT_NE(why.find("QELM_ALLOW"), std::string::npos) << why;
    }
    // Bits set beyond the prefix: "127.0.0.2/0" would quietly be everyone.
    for (const char* list : {"127.0.0.2/0", "10.1.2.3/8", "192.168.1.129/25", "::1/0", "2001:db8::1/32",
                             "10.0.0.0/8,fd00::1/8"}) {
        std::vector<AllowRange> ranges;
        std::string why;
        EXPECT_FALSE(AllowParse(list, &ranges, &why)) << "\"" << list << "\" accepted";
        EXPECT_NE(why.find("beyond the prefix"), std::string::npos) << list << ": " << why;
    }
}

TEST(AllowList, OnlyEntriesInsideLoopbackNameIt) {
    struct Case {
        const char* list;
        const char* peer;
        bool named;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.3.2.1", true},
        {"127.0.0.0/24", "127.0.0.9", true},
        {"::1", "::1", true},
        {"10.0.0.0/8,127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.1", false},  // loopback, but not this address
        {"0.0.0.0/0", "127.0.0.1", false},  // everyone is not loopback on purpose
        {"64.0.0.0/2", "127.0.0.1", false},
        {"::/0", "::1", false},
        {"::/127", "::1", false},
    };
    for (const Case& c : cases) {
        std::vector<AllowRange> ranges;
        std::string why;
        ASSERT_TRUE(AllowParse(c.list, &ranges, &why)) << c.list << ": " << why;
        EXPECT_EQ(AllowNamesLoopback(ranges, Peer(c.peer)), c.named) << c.list << " / " << c.peer;
    }
}

TEST(AllowList, LoopbackIsBothFamilies) {
    for (const char* p : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(PeerIsLoopback(Peer(p))) << p;
    for (const char* p : {"128.0.0.1", "10.0.0.1", "::2", "::", "0.0.0.0"})
        EXPECT_FALSE(PeerIsLoopback(Peer(p))) << p;
}

TEST(HostPort, OneReadingForEveryUse) {
    // A single colon separates host and port. With two or more, the text is taken whole as an
    // address, so "fe80::1:514" has no port and brackets are needed to give one. A missing port
    // comes back empty, but a colon with nothing after it is refused.
    struct Case {
        const char* text;
        const char* host;  // null: refused
        const char* port;
    } cases[] = {
        {"logs.example", "logs.example", ""},
        {"logs.example:514", "logs.example", "514"},
        {"127.0.0.1:0", "127.0.0.1", "0"},
        {"*:7415", "*", "7415"},
        {"[::1]:7415", "::1", "7415"},
        {"[::1]", "::1", ""},
        {"::1", "::1", ""},  // more than one colon: an address without a port
        {"fe80::1:514", "fe80::1:514", ""},
        {"h:65535", "h", "65535"},
        {"h:65536", nullptr, nullptr},
        {"h:", nullptr, nullptr},
        {"h:51x", nullptr, nullptr},
        {":514", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"[]:514", nullptr, nullptr},
        {"[::1]514", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        HostPort hp;
        // Starts as an empty string so that it can be printed in any case, and so that a refusal
        // without a reason is noticed below.
        const char* why = "";
        bool ok = SplitHostPort(c.text, &hp, &why);
        // Must stop the test on a mismatch: a row wrongly accepted would go on to compare hp.host
        // with a null pointer.
        ASSERT_EQ(ok, c.host != nullptr) << "\"" << c.text << "\": " << why;
        if (ok) {
            EXPECT_EQ(hp.host, c.host) << c.text;
            EXPECT_EQ(hp.port, c.port) << c.text;
        } else {
            EXPECT_STRNE(why, "") << c.text;
        }
    }
}

class ListenPlanTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so settings left here would reach later tests.
    void TearDown() override {
        for (const char* v : {"QELM_LISTEN", "QELM_ALLOW", "QELM_TLS_CERT", "QELM_TLS_KEY", "QELM_TLS_CLIENT_CA"})
            unsetenv(v);
    }
    // The plan for these settings (null: unset), as result and bound addresses.
    PlanResult Plan(const char* listen, const char* allow = nullptr, const char* ca = nullptr) {
        // Null removes the variable, so each call fixes all five settings and nothing carries over
        // from the call before.
        auto set = [](const char* n, const char* v) { v ? setenv(n, v, 1) : unsetenv(n); };
        set("QELM_LISTEN", listen);
        set("QELM_ALLOW", allow);
        set("QELM_TLS_CLIENT_CA", ca);
        set("QELM_TLS_CERT", ca ? "cert.pem" : nullptr);
        set("QELM_TLS_KEY", ca ? "key.pem" : nullptr);
        // A reason left from an earlier refusal could otherwise satisfy a search for this one.
        why.clear();
        return ListenPlanFromEnv(&plan, &why);
    }
    std::string Addrs() const {
        std::string s;
        // Keeps the plan's order, so the expected strings also fix which address comes first.
        for (const ListenAddr& a : plan.addrs) s += (s.empty() ? "" : " ") + ListenAddrText(reinterpret_cast<const sockaddr*>(&a.ss));
        return s;
    }
    ListenPlan plan;
    std::string why;
};

TEST_F(ListenPlanTest, EachFormBindsWhatItSays) {
    EXPECT_EQ(Plan(nullptr), PlanResult::Off);
    EXPECT_EQ(Plan(""), PlanResult::Off);

    ASSERT_EQ(Plan("7415"), PlanResult::Ok) << why;
    // A bare port stays on loopback, in both families, and needs no allow-list.
    EXPECT_EQ(Addrs(), "127.0.0.1:7415 [::1]:7415");
    EXPECT_FALSE(plan.beyondLoopback);
    EXPECT_FALSE(plan.firstOnly);
    EXPECT_TRUE(AllowMatch(plan.allow, Peer("127.0.0.1")));
    EXPECT_FALSE(AllowMatch(plan.allow, Peer("10.0.0.1")));

    ASSERT_EQ(Plan("127.0.0.1:0"), PlanResult::Ok) << why;
    // The plan object still held two addresses from the previous call, so this also shows that the
    // list is built afresh. Port 0 stays 0 because nothing is bound here.
    EXPECT_EQ(Addrs(), "127.0.0.1:0");
    ASSERT_EQ(Plan("[::1]:9"), PlanResult::Ok) << why;
    EXPECT_EQ(Addrs(), "[::1]:9");
    EXPECT_FALSE(plan.beyondLoopback);

    ASSERT_EQ(Plan("*:7415", "10.0.0.0/8"), PlanResult::Ok) << why;
    EXPECT_EQ(Addrs(), "[::]:7415 0.0.0.0:7415");
    EXPECT_TRUE(plan.beyondLoopback);
    // This plan and the bare-port one both list two addresses; the flag is set for the wildcard
    // pair and clear for the loopback pair.
    EXPECT_TRUE(plan.firstOnly);
    EXPECT_FALSE(plan.allowAll);
    EXPECT_FALSE(AllowMatch(plan.allow, Peer("127.0.0.1"))) << "an allow-list replaces loopback";

    // With a client CA and no allow-list, certificates decide.
    ASSERT_EQ(Plan("*:7415", nullptr, "ca.pem"), PlanResult::Ok) << why;
    EXPECT_TRUE(plan.allowAll);
    EXPECT_EQ(plan.cert, "cert.pem");
}

TEST_F(ListenPlanTest, OpenOrMalformedSettingsAreRefused) {
    // The wildcard rows are well formed and refused only because nothing limits who may connect;
    // the reason must name both settings that would. "::1" reads as an address without a port,
    // which is not enough to listen on.
    struct Case {
        const char* listen;
        const char* allow;
        const char* reason;
    } cases[] = {
        {"*:7415", nullptr, "QELM_ALLOW or QELM_TLS_CLIENT_CA"},
        {"0.0.0.0:7415", nullptr, "QELM_ALLOW or QELM_TLS_CLIENT_CA"},
        {"[::]:7415", nullptr, "QELM_ALLOW or QELM_TLS_CLIENT_CA"},
        {"70000", nullptr, "is not PORT"},
        {"::1", nullptr, "is not PORT"},
        {"127.0.0.1:", nullptr, "is not PORT"},
        {"127.0.0.1:x", nullptr, "is not PORT"},
        {":7415", nullptr, "is not PORT"},
        {"7415", "10.0.0.0/99", "QELM_ALLOW"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Plan(c.listen, c.allow), PlanResult::Refused) << c.listen;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.listen << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << "more than one line: " << why;
    }
    // Set directly because Plan gives certificate and key together, and here one must be present
    // without the other.
    setenv("QELM_LISTEN", "7415", 1);
    setenv("QELM_TLS_CERT", "cert.pem", 1);
    EXPECT_EQ(ListenPlanFromEnv(&plan, &why), PlanResult::Refused);
    EXPECT_NE(why.find("QELM_TLS_KEY"), std::string::npos) << why;
    unsetenv("QELM_TLS_CERT");
    // A client CA alone is refused too, since the certificate and key are now both unset.
    setenv("QELM_TLS_CLIENT_CA", "ca.pem", 1);
    EXPECT_EQ(ListenPlanFromEnv(&plan, &why), PlanResult::Refused);
    EXPECT_NE(why.find("QELM_TLS_CERT"), std::string::npos) << why;
}

} // namespace
