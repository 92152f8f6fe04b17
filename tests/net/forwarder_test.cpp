// A forwarder whose receiver stops reading: the sender sticks in a send
// while records keep coming.  The record path must go on without writing
// the spool itself, memory must stay within its bound meanwhile, and once
// the receiver reads again every record arrives once, in order.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/forward_url.h"
#include "platform/net/forwarder.h"
#include "tests/common/sys_util.h"

using namespace qelm::net;

namespace {

// Bytes written so far by the calling thread's system calls.
uint64_t ThreadWrites()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return UINT64_MAX;
}

// Entries in a spool file, read as the next start would.
uint64_t SpoolEntries(const std::string& path)
{
    uint64_t count = 0;
    return Spool::Inspect(path, count) ? count : 0;
}

// A receiver on 127.0.0.1 with a small receive buffer, so that a sender
// it does not read from sticks in its send soon.
class SlowReceiver {
public:
    SlowReceiver()
    {
        sockaddr_in a;
        m_listen = qelm_test::ListenLoopback(4, &a, 4096);
        port = ntohs(a.sin_port);
    }
    ~SlowReceiver()
    {
        if (m_conn >= 0)
            close(m_conn);
        close(m_listen);
    }
    void Accept() { m_conn = accept(m_listen, nullptr, nullptr); }
    // Reads octet-counted frames until count messages came or 30 s passed;
    // the text of each (after the SD element's "] ").
    std::vector<std::string> Read(size_t count)
    {
        std::vector<std::string> texts;
        std::string buf;
        char chunk[65536];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        timeval tv = {1, 0};
        setsockopt(m_conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (texts.size() < count && std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(m_conn, chunk, sizeof chunk, 0);
            if (n == 0)
                break;
            if (n > 0)
                buf.append(chunk, (size_t)n);
            size_t sp;
            while ((sp = buf.find(' ')) != std::string::npos) {
                size_t len = std::stoul(buf.substr(0, sp));
                if (buf.size() < sp + 1 + len)
                    break;
                std::string msg = buf.substr(sp + 1, len);
                buf.erase(0, sp + 1 + len);
                size_t at = msg.find("] ");
                texts.push_back(at == std::string::npos ? msg : msg.substr(at + 2));
            }
        }
        return texts;
    }
    int port = 0;

private:
    int m_listen = -1;
    int m_conn = -1;
};

// One record at a time (Enqueue), and in runs as the reader hands them on
// (Collect, then Publish at the end of each run).
void StuckSenderCase(int run)
{
    char tmpl[] = "/tmp/qelm-fwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    SlowReceiver rx;
    ForwardTarget t;
    std::string err;
    ASSERT_TRUE(ParseForwardUrl("tcp://127.0.0.1:" + std::to_string(rx.port) + "?memory=4k", t, err))
        << err;
    Forwarder fwd(t, "box", 1);
    ASSERT_TRUE(fwd.OpenSpool(dir, err)) << err;
    fwd.Start(nullptr);
    rx.Accept();

    // Far more than the socket buffers and the memory bound hold, so the
    // sender sticks and memory spills many times over.
    const int n = 60000;
    ASSERT_NE(ThreadWrites(), UINT64_MAX) << "no per-thread I/O accounting to measure with";
    uint64_t writes = UINT64_MAX;
    std::thread reader([&] {
        uint64_t before = ThreadWrites();
        SyslogFields f;
        f.userName = "user";
        f.processId = 42;
        for (int i = 0; i < n; i++) {
            std::string text = "record " + std::to_string(i);
            f.text = text;
            if (run == 1) {
                fwd.Enqueue(f);
                continue;
            }
            fwd.Collect(f);
            if (i % run == run - 1 || i == n - 1)
                fwd.Publish();
        }
        writes = ThreadWrites() - before;
    });
    reader.join();
    // Megabytes had it spilled itself; a sanitizer's own probes write a few
    // bytes on any thread.
    EXPECT_LT(writes, 4096u) << "the record path wrote to the spool itself";

    // While the sender is stuck, the spool takes all but what memory's 4 KiB
    // and the batch in hand hold.
    std::string spool = dir + "/" + Forwarder::SpoolName(t);
    uint64_t inSpool = 0, queued = 0;
    for (int tries = 0; tries < 200; tries++) {
        queued = fwd.Status().queued;
        inSpool = SpoolEntries(spool);
        if (queued - inSpool <= 256 + 4096 / 32)
            break;
        usleep(10000);
    }
    EXPECT_LE(queued - inSpool, 256u + 4096 / 32) << "queued " << queued << ", spooled " << inSpool;
    EXPECT_GT(inSpool, 0u);
    EXPECT_EQ(fwd.Status().dropped, 0u);

    std::vector<std::string> got = rx.Read(n);
    ASSERT_EQ(got.size(), (size_t)n);
    for (int i = 0; i < n; i++)
        if (got[i] != "record " + std::to_string(i)) {
            ADD_FAILURE() << "message " << i << " is \"" << got[i] << "\"";
            break;
        }
    fwd.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    EXPECT_EQ(SpoolEntries(spool), 0u);
    unlink(spool.c_str());
    rmdir(dir.c_str());
}

TEST(ForwarderTest, StuckSenderSpillsOffTheRecordPathAndKeepsEveryRecordInOrder)
{
    for (int run : {1, 37}) {
        SCOPED_TRACE(run == 1 ? "one at a time" : "in runs of 37");
        StuckSenderCase(run);
    }
}

} // namespace
