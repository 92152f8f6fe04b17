// Forwarding's TCP connect: a receiver that does not answer in time, and
// signals arriving while the connect waits for it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net/tcp_socket.h"
#include "tests/common/sys_util.h"

using qelm::net::TcpSocket;

namespace {

void Nothing(int) {}

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops
// further SYNs, so a connect to it waits for an answer that never comes.
class DeafListener {
public:
    DeafListener()
    {
        sockaddr_in a;
        m_listen = qelm_test::ListenLoopback(0, &a);
        port = std::to_string(ntohs(a.sin_port));
        /* The one connection the queue holds, never accepted. */
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(m_filler, (sockaddr*)&a, sizeof a);
    }
    ~DeafListener()
    {
        close(m_filler);
        close(m_listen);
    }
    std::string port;

private:
    int m_listen = -1;
    int m_filler = -1;
};

TEST(TcpSocketTest, ConnectWaitsOutSignalsUntilItsTimeLimit)
{
    struct sigaction sa = {}, old = {};
    sa.sa_handler = Nothing; /* no SA_RESTART: a wait the signal cuts returns EINTR */
    sigaction(SIGUSR1, &sa, &old);
    DeafListener deaf;

    for (bool withSignals : {false, true}) {
        SCOPED_TRACE(withSignals ? "signals meanwhile" : "no signals");
        TcpSocket s;
        std::string err;
        bool ok = true;
        std::atomic<bool> done{false};
        std::thread connecting([&] {
            ok = s.Connect("127.0.0.1", deaf.port, 500, err);
            done = true;
        });
        while (!done) {
            if (withSignals)
                pthread_kill(connecting.native_handle(), SIGUSR1);
            usleep(20000);
        }
        connecting.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, "no answer");
    }
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
