// The spool file's two costs that forwarding meets most: a Prepend at exit
// (the batch in hand put in front of a spool that may be large) and the
// small appends of an outage (a tenth of a second of records each).
//
// Prepend: 256 messages of 200 bytes in front of a spool of 10,000 and of
// 1,000,000 entries (about 2 MB and 212 MB), each then sent (committed) so
// that every round starts alike; the cost should not grow with the spool:
// compare the two medians.  Peak RSS is reported as a counter.
//
// Open: a spool of 1,000,000 entries walked and checked, beside reading
// its bytes.
//
// Append: AppendAll of 200 such messages (100 ms at 2,000 records/s) beside
// one plain pwrite of the same bytes, the floor for any spool that writes
// them.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_env.h"
#include "platform/net/spool.h"

namespace {

std::string g_dir;

std::vector<std::string> Messages(size_t n, const char* prefix)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        std::string m = prefix + std::to_string(i) + " ";
        m.resize(200, 'x');
        out.push_back(m);
    }
    return out;
}

double PeakRssMb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_maxrss / 1024.0;
}

void BM_Prepend(benchmark::State& state)
{
    const size_t entries = (size_t)state.range(0);
    std::string path = g_dir + "/prepend-" + std::to_string(entries) + ".spool";
    unlink(path.c_str());
    qelm::net::Spool s;
    std::string err;
    if (!s.Open(path, 1ull << 40, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    const std::vector<std::string> fill = Messages(4096, "fill-");
    for (size_t done = 0; done < entries; done += fill.size())
        s.AppendAll(std::vector<std::string>(fill.begin(), fill.begin() + (ptrdiff_t)std::min(fill.size(), entries - done)));
    const std::vector<std::string> batch = Messages(256, "batch-");
    std::vector<std::string> got;
    std::vector<uint32_t> sizes;
    qelm::net::SpoolMark mark;
    for (auto _ : state) {
        s.Prepend(batch);
        state.PauseTiming();
        s.Peek(batch.size(), SIZE_MAX, got, mark, sizes);
        s.Commit(mark, sizes, got.size());
        state.ResumeTiming();
    }
    if (s.Count() != entries)
        state.SkipWithError("the spool did not come back to its size");
    state.counters["peak_rss_MB"] = PeakRssMb();
    s.Close();
    unlink(path.c_str());
}
BENCHMARK(BM_Prepend)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_AppendSmallBatch(benchmark::State& state)
{
    std::string path = g_dir + "/append.spool";
    unlink(path.c_str());
    qelm::net::Spool s;
    std::string err;
    if (!s.Open(path, 1ull << 30, err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    const std::vector<std::string> batch = Messages(200, "rec-");
    for (auto _ : state)
        s.AppendAll(batch);
    state.SetBytesProcessed((int64_t)state.iterations() * 200 * 200);
    s.Close();
    unlink(path.c_str());
}
BENCHMARK(BM_AppendSmallBatch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The floor: the same bytes (with the spool's 12 per entry) in one pwrite.
void BM_PlainWriteSameBytes(benchmark::State& state)
{
    std::string path = g_dir + "/plain";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bytes(200 * (200 + 12), 'x');
    off_t at = 0;
    for (auto _ : state) {
        if (pwrite(fd, bytes.data(), bytes.size(), at) != (ssize_t)bytes.size())
            state.SkipWithError("write");
        at += (off_t)bytes.size();
        if (at > (1 << 30))
            at = 0;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 200 * 200);
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Open walks and checks every entry: 1,000,000 of them (212 MB, in the
// page cache) beside reading the same file in 256 KiB reads, the floor.
const std::string& LargeSpool()
{
    static const std::string path = [] {
        std::string p = g_dir + "/large.spool";
        qelm::net::Spool s;
        std::string err;
        if (s.Open(p, 1ull << 40, err)) {
            const std::vector<std::string> fill = Messages(4096, "fill-");
            for (size_t done = 0; done < 1000000; done += fill.size())
                s.AppendAll(std::vector<std::string>(fill.begin(),
                                                     fill.begin() + (ptrdiff_t)std::min<size_t>(fill.size(), 1000000 - done)));
        }
        return p;
    }();
    return path;
}

void BM_OpenLarge(benchmark::State& state)
{
    const std::string& path = LargeSpool();
    for (auto _ : state) {
        qelm::net::Spool s;
        std::string err;
        if (!s.Open(path, 1ull << 40, err) || s.Count() != 1000000)
            state.SkipWithError("open");
    }
}
BENCHMARK(BM_OpenLarge)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReadLargeSameBytes(benchmark::State& state)
{
    const std::string& path = LargeSpool();
    std::string buf(256 << 10, '\0');
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
    }
}
BENCHMARK(BM_ReadLargeSameBytes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    g_dir = BenchEnvironment("qelm-bench-spool");
    if (g_dir.empty())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
