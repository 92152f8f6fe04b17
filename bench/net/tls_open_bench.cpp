// How long a client waits for a remote stream to open (connect, name
// frame, the taken byte), over plain TCP and over TLS, through the real
// listener on 127.0.0.1 with certificates made by openssl.  The plain
// opens are the reference, taken in the same run right after the TLS ones;
// the median of each and their ratio are printed.
//
//   bench_tls_open [ROUNDS]      (default 41)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_env.h"
#include "platform/doscalls.h"
#include "platform/kernel/tcp_listener.h"

namespace {

const char *kPipe = "\\PIPE\\QELMBENCH\\OPEN";

double OpenMs(const std::string &name)
{
    auto t0 = std::chrono::steady_clock::now();
    PIPESTREAM *ps = StreamOpen(name.c_str(), "w");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ps == nullptr) {
        char why[256] = "";
        StreamOpenError(why, sizeof why);
        fprintf(stderr, "bench_tls_open: %s did not open: %s\n", name.c_str(), why);
        exit(1);
    }
    StreamClose(ps);
    return ms;
}

// Opens and closes a stream rounds times against a listener made for it
// (the listener speaks TLS or plain text, never both); the times in ms.
std::vector<double> Rounds(bool tls, int rounds)
{
    HPIPE hp = 0;
    if (DosMakeNmPipe(kPipe, &hp, NP_ACCESS_DUPLEX, NP_WAIT | NP_READMODE_MESSAGE | 1, 512, 512, 0) != NO_ERROR)
        exit(1);
    std::string port = std::to_string(qelm::kernel::TcpListenerPort());
    // One instance takes each client in turn and lets it go at its end.
    std::thread taker([&] {
        for (int i = 0; i < rounds; i++) {
            if (DosConnectNmPipe(hp) != NO_ERROR)
                break;
            char b[64];
            USHORT got = 0;
            DosRead(hp, b, sizeof b, &got);  // 0 at the client's end
            DosDisConnectNmPipe(hp);
        }
    });
    std::string name = (tls ? "\\\\tls:localhost:" : "\\\\127.0.0.1:") + port + kPipe;
    std::vector<double> ms;
    for (int i = 0; i < rounds; i++)
        ms.push_back(OpenMs(name));
    taker.join();
    DosClose(hp);
    return ms;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 41;
    std::string dir = BenchEnvironment("qelm-tlsopen");
    if (dir.empty() || rounds < 1)
        return 1;
    std::string cmd = std::string(QELM_SOURCE_DIR) + "/tests/common/make_test_certs.sh " + dir;
    if (system(cmd.c_str()) != 0)
        return 1;
    setenv("QELM_LISTEN", "127.0.0.1:0", 1);
    setenv("QELM_TLS_CERT", (dir + "/logger.pem").c_str(), 1);
    setenv("QELM_TLS_KEY", (dir + "/logger.key").c_str(), 1);
    setenv("QELM_TLS_CA", (dir + "/ca.pem").c_str(), 1);
    std::vector<double> tls = Rounds(true, rounds);
    unsetenv("QELM_TLS_CERT");
    unsetenv("QELM_TLS_KEY");
    std::vector<double> plain = Rounds(false, rounds);
    double t = Median(tls), p = Median(plain);
    printf("remote stream open, median of %d: plain %.2f ms, TLS %.2f ms, TLS/plain %.1fx\n", rounds, p, t, t / p);
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
