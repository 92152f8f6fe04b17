// The server path under load: K clients (1, 8, 64, 200) on real pipe
// streams send records as fast as they can into the real server in this
// process, with file output and screen output on (the list control,
// headless, so not drawn).  Reported: records per second from the first
// send until the last line is in the file, and the time from a record's
// send to its line in the file (median, p99), at full load and at a steady
// 20,000 records/s.  Beside it, in the same run, one thread write()s the
// same lines to a file: the floor for any logger that writes each line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_env.h"
#include "output/output.h"
#include "output/testing.h"
#include "platform/winsys.h"
#include "server/server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir, g_logPath;
const char *kPipe = "\\PIPE\\QELMBENCH\\LOGGER";
const char *kSem = "\\SEM\\QELMBENCH\\LOGGER";
const int kRecordsPerRun = 100000;
const int kTextLength = 100;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Text: "<client> <seq> <send time ns> " padded with 'p' to kTextLength.
std::string Text(int client, int seq, int64_t sent)
{
    char head[64];
    int n = snprintf(head, sizeof head, "%d %d %lld ", client, seq, (long long)sent);
    std::string t(head, (size_t)n);
    t.resize(kTextLength, 'p');
    return t;
}

std::string Record(const std::string &text)
{
    std::string r = "bench";
    r.push_back('\0');
    r.append("\x34\x12\x01\x00", 4);
    r += text;
    r.push_back('\0');
    return r;
}

// Follows the log file as the server writes it and takes each line's
// latency from the send time it carries.
struct Tail {
    std::vector<int64_t> latencies;
    int64_t lines = 0;
    int64_t lastLineAt = 0;
    void Run(int64_t expected)
    {
        int fd = -1;
        while ((fd = open(g_logPath.c_str(), O_RDONLY)) < 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::string pending;
        char buf[1 << 16];
        while (lines < expected) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                continue;
            }
            int64_t now = NowNs();
            pending.append(buf, (size_t)got);
            size_t p = 0, e;
            while ((e = pending.find("\r\n", p)) != std::string::npos) {
                int client, seq;
                long long sent;
                if (sscanf(pending.c_str() + p, "%d %d %lld", &client, &seq, &sent) == 3)
                    latencies.push_back(now - sent);
                lines++;
                p = e + 2;
            }
            pending.erase(0, p);
            lastLineAt = now;
        }
        close(fd);
    }
};

void StartServerOnce()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    // The message area lives on a window thread with a message loop, as in
    // the program: the reader's sends cross to it.
    std::atomic<bool> ready{false};
    std::thread([&ready] {
        HAB hab = WinInitialize(0);
        WinCreateMsgQueue(hab, 0);
        OutputWindows.hwndList = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", 0, 0, 0, 80, 24, NULLHANDLE,
                                                 HWND_TOP, 3, nullptr, nullptr);
        OutputWindows.hwndFrame = OutputWindows.hwndList;
        ready = true;
        QMSG q;
        while (WinGetMsg(hab, &q, NULLHANDLE, 0, 0))
            WinDispatchMsg(hab, &q);
    }).detach();
    while (!ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OutputResetForTest();
    SetLogFileName((g_dir + "/bench.log").c_str());
    g_logPath = g_dir + "/BENCH.LOG";
    OutputSettings.logToFile = 1;
    OutputSettings.screenScroll = 1;
    StartPipeServer(kSem, kPipe, RecordHandler);
    // Wait until the listener has an instance waiting.
    for (int tries = 0; tries < 5000; tries++) {
        PIPESTREAM *ps = StreamOpen(kPipe, "w");
        if (ps) {
            StreamClose(ps);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double Percentile(std::vector<int64_t> &v, double q)
{
    if (v.empty())
        return 0;
    size_t i = (size_t)(q * (double)(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + (long)i, v.end());
    return (double)v[i] / 1000.0;
}

// One run: K clients share total records; rate 0 means as fast as they can,
// otherwise the clients together send rate records per second.
void Run(benchmark::State &state, int k, int total, double rate)
{
    StartServerOnce();
    // Start from an empty file: the first line after an open cuts it.
    OpenLogFile(OutputWindows.hwndFrame);
    TruncateLogFile();

    std::vector<PIPESTREAM *> streams;
    for (int i = 0; i < k; i++) {
        PIPESTREAM *ps = nullptr;
        for (int tries = 0; !ps && tries < 50; tries++)
            ps = StreamOpen(kPipe, "w");
        if (!ps) {
            state.SkipWithError("a client could not connect");
            return;
        }
        streams.push_back(ps);
    }
    Tail tail;
    std::thread tailer([&] { tail.Run(total); });
    // Every sender is running before the clock starts, so that late-started
    // threads do not send a catch-up burst.
    std::atomic<int> ready{0};
    std::atomic<int64_t> startAt{0};
    std::vector<std::thread> senders;
    int per = total / k;
    for (int i = 0; i < k; i++) {
        senders.emplace_back([&, i] {
            int h = StreamHandle(streams[(size_t)i]);
            ready++;
            while (startAt.load() == 0)
                std::this_thread::yield();
            int64_t start = startAt.load();
            double interval = rate > 0 ? 1e9 * k / rate : 0;
            for (int s = 0; s < per; s++) {
                if (interval > 0) {
                    int64_t due = start + (int64_t)(interval * s) + (int64_t)(interval * i / k);
                    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(due)));
                }
                std::string r = Record(Text(i, s, NowNs()));
                StreamWrite(h, r.data(), (unsigned)r.size());
            }
        });
    }
    while (ready.load() < k)
        std::this_thread::yield();
    int64_t start = NowNs();
    startAt = start;
    for (auto &t : senders)
        t.join();
    tailer.join();
    double seconds = (double)(tail.lastLineAt - start) / 1e9;
    for (PIPESTREAM *ps : streams)
        StreamClose(ps);

    state.SetIterationTime(seconds);
    state.counters["records_per_s"] = (double)tail.lines / seconds;
    state.counters["p50_us"] = Percentile(tail.latencies, 0.50);
    state.counters["p99_us"] = Percentile(tail.latencies, 0.99);
    state.counters["lines"] = (double)tail.lines;
}

void BM_ServerFlood(benchmark::State &state)
{
    int k = (int)state.range(0);
    for (auto _ : state)
        Run(state, k, kRecordsPerRun - kRecordsPerRun % k, 0);
}

void BM_ServerSteady20k(benchmark::State &state)
{
    int k = (int)state.range(0);
    for (auto _ : state)
        Run(state, k, 40000 - 40000 % k, 20000);
}

// The floor: the same kind of lines written by one thread, one write() each.
void BM_RawWriteLines(benchmark::State &state)
{
    std::string path = g_dir + "/raw.log";
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int64_t start = NowNs();
        for (int s = 0; s < kRecordsPerRun; s++) {
            std::string line = Text(0, s, NowNs()) + "\r\n";
            benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        }
        double seconds = (double)(NowNs() - start) / 1e9;
        close(fd);
        state.SetIterationTime(seconds);
        state.counters["records_per_s"] = kRecordsPerRun / seconds;
    }
}

BENCHMARK(BM_RawWriteLines)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerFlood)->Arg(1)->Arg(8)->Arg(64)->Arg(200)->UseManualTime()->Iterations(1)->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerSteady20k)->Arg(1)->Arg(8)->Arg(64)->Arg(200)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    g_dir = BenchEnvironment("qelm-sbench");
    if (g_dir.empty())
        return 1;
    setenv("QELM_MSGBOX_AUTO", "1", 1);
    HAB hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseLogFileAtExit();
    ShutdownPipeServer();
    std::string cmd = "rm -rf '" + g_dir + "'";
    (void)system(cmd.c_str());
    DosExit(EXIT_PROCESS, 0);
}
