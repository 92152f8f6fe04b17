/*
 * Sends N records "ping NS" (NS: the realtime clock when sent) to the
 * logger on this machine, one every INTERVAL microseconds, for qelm-log
 * -f's latency.
 *
 *   history_ping N INTERVAL_US
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "client/qelmclient.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: history_ping N INTERVAL_US\n");
        return 2;
    }
    long n = atol(argv[1]);
    auto interval = std::chrono::microseconds(atol(argv[2]));
    ClientOpenQuiet(NULL);
    if (ClientStreams() == 0) return 1;
    auto next = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ClientPrintf("ping %lld", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        next += interval;
        std::this_thread::sleep_until(next);
    }
    ClientClose();
    return 0;
}
