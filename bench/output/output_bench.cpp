// The record path's cost: FormatRecord and EmitLine with file output on,
// for texts of 60, 500 and 3000 bytes, beside a raw write() of the same
// lines to a file in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_env.h"
#include "output/output.h"
#include "output/testing.h"
#include "platform/winsys.h"
#include "server/server.h"

namespace {

std::string g_dir;

std::string Text(size_t n)
{
    // Words of 4 letters and a space: the wrapper cuts at spaces.
    std::string s;
    while (s.size() < n)
        s += "word ";
    s.resize(n);
    if (s.back() == ' ')
        s.back() = 'x';
    return s;
}

// The record as the reader hands it over: a fresh heap block per record.
std::vector<BYTE> Record(size_t textLength)
{
    std::vector<BYTE> r(RECORD_BUFFER_SIZE + textLength);
    USHORT n = EncodeRecord(r.data(), (USHORT)r.size(), "bench", 0x1234, 1, Text(textLength).c_str());
    r.resize(n);
    return r;
}

void UseFile(bool screen)
{
    OutputResetForTest();
    std::string name = g_dir + "/bench.log";
    SetLogFileName(name.c_str());
    OutputSettings.logToFile = 1;
    OutputSettings.screenScroll = screen ? 1 : 0;
}

void FormatRecordBench(benchmark::State &state, bool screen)
{
    UseFile(screen);
    std::vector<BYTE> rec = Record((size_t)state.range(0));
    size_t n = 0;
    for (auto _ : state) {
        PBYTE copy = (PBYTE)malloc(rec.size());
        memcpy(copy, rec.data(), rec.size());
        FormatRecord(copy, (USHORT)rec.size());
        if (++n % 4096 == 0)
            TruncateLogFile(); /* keep the file small; a cheap call */
    }
    state.SetItemsProcessed((int64_t)n);
    state.SetBytesProcessed((int64_t)n * state.range(0));
    CloseLogFile();
}

void BM_FormatRecord_File(benchmark::State &state) { FormatRecordBench(state, false); }
void BM_FormatRecord_FileAndScreen(benchmark::State &state) { FormatRecordBench(state, true); }

// The reference: the lines FormatRecord makes for the same text, written
// with one write() each to a file.
void BM_RawWriteSameLines(benchmark::State &state)
{
    // The exact lines: format the record once and read them back.
    UseFile(false);
    std::vector<BYTE> rec = Record((size_t)state.range(0));
    PBYTE copy = (PBYTE)malloc(rec.size());
    memcpy(copy, rec.data(), rec.size());
    FormatRecord(copy, (USHORT)rec.size());
    CloseLogFile();
    std::ifstream in(g_dir + "/BENCH.LOG", std::ios::binary); /* the name is upper-cased */
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> lines;
    for (size_t p = 0, e; (e = all.find("\r\n", p)) != std::string::npos; p = e + 2)
        lines.push_back(all.substr(p, e + 2 - p));
    std::string path = g_dir + "/raw.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t n = 0;
    for (auto _ : state) {
        for (const std::string &l : lines)
            benchmark::DoNotOptimize(write(fd, l.data(), l.size()));
        if (++n % 4096 == 0) {
            ftruncate(fd, 0);
            lseek(fd, 0, SEEK_SET);
        }
    }
    close(fd);
    state.SetItemsProcessed((int64_t)n);
    state.SetBytesProcessed((int64_t)n * state.range(0));
}

void BM_EmitLine_File(benchmark::State &state)
{
    UseFile(false);
    std::string line = Text((size_t)state.range(0));
    size_t n = 0;
    for (auto _ : state) {
        EmitLine(line.c_str());
        if (++n % 4096 == 0)
            TruncateLogFile();
    }
    state.SetItemsProcessed((int64_t)n);
    CloseLogFile();
}

void BM_RawWriteLine(benchmark::State &state)
{
    std::string line = Text((size_t)state.range(0)) + "\r\n";
    std::string path = g_dir + "/rawline.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
        if (++n % 4096 == 0) {
            ftruncate(fd, 0);
            lseek(fd, 0, SEEK_SET);
        }
    }
    close(fd);
    state.SetItemsProcessed((int64_t)n);
}

BENCHMARK(BM_FormatRecord_File)->Arg(60)->Arg(500)->Arg(3000);
BENCHMARK(BM_FormatRecord_FileAndScreen)->Arg(60)->Arg(500)->Arg(3000);
BENCHMARK(BM_RawWriteSameLines)->Arg(60)->Arg(500)->Arg(3000);
BENCHMARK(BM_EmitLine_File)->Arg(60)->Arg(255);
BENCHMARK(BM_RawWriteLine)->Arg(60)->Arg(255);

} // namespace

int main(int argc, char **argv)
{
    g_dir = BenchEnvironment("qelm-bench");
    if (g_dir.empty())
        return 1;
    HAB hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);
    /* The message area: the real list control, not drawn (headless). */
    OutputWindows.hwndList = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", 0, 0, 0, 80, 24, NULLHANDLE,
                                             HWND_TOP, 3, nullptr, nullptr);
    OutputWindows.hwndFrame = OutputWindows.hwndList;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + g_dir + "'";
    (void)system(cmd.c_str());
    return 0;
}
