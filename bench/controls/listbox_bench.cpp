// A record's lines into a full message area: 13 lines of 240 bytes into a
// list box that holds 300, following the newest (and held), by one
// LM_APPENDLINES beside the same lines by three sends each, which is the
// reference that the block append must beat in the same run.  Headless.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "platform/controls/controls.h"
#include "platform/window/testing.h"
#include "platform/winsys.h"

namespace {

// The cap is not a multiple of the 13 lines in a record, so a full list has to drop old lines as
// each new record goes in.
constexpr LONG kCap = 300;
constexpr int kLines = 13;
constexpr size_t kLineBytes = 240;

// A fresh list box per run, 200 x 60 cells, filled to the cap.
struct Area {
    HWND list = NULLHANDLE;
    std::vector<std::string> texts;
    std::vector<PCSZ> lines;
    std::vector<ULONG> lengths;
    // The number the next line will carry; both ways of appending move it on by kLines per record,
    // so the numbering has no gaps.
    ULONG serial = 0;

    Area()
    {
        list = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", WS_VISIBLE, 0, 0, 200 * 8, 60 * 16, NULLHANDLE,
                               HWND_TOP, 1, nullptr, nullptr);
        for (int i = 0; i < kLines; ++i) {
            std::string t = "c3_s" + std::to_string(i) + "_t1766666666_";
            t.resize(kLineBytes, 'x');
            texts.push_back(t);
        }
        // The pointers lead into texts, so they are taken only once it is complete: a growing
        // vector may move its strings. After this texts must not change.
        for (const auto& t : texts) {
            lines.push_back(t.c_str());
            lengths.push_back(static_cast<ULONG>(t.size()));
        }
        // 23 records of 13 lines make 299, which ends the loop. The bound is kCap - 1 because
        // trimming can leave the list one short of the cap.
        while (list && Count() < kCap - 1)
            Append(false);
        // Painting left over from the fill is done here, before the timed loop starts.
        qelm::win::testing::RunPendingPaint();
    }
    ~Area() { WinDestroyWindow(list); }
    LONG Count() { return SLONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)); }

    void Append(bool with_lengths)
    {
        LISTAPPEND a = {lines.data(), kLines, kCap, TRUE, serial};
        if (with_lengths)
            a.lengths = lengths.data();
        serial += kLines;
        WinSendMsg(list, LM_APPENDLINES, MPFROMSHORT(0), MPFROMP(&a));
    }
    void AppendBySends()
    {
        for (int i = 0; i < kLines; ++i) {
            LONG index = SLONGFROMMR(
                WinSendMsg(list, LM_INSERTITEMTAGGED, MPFROMLONG(serial++), MPFROMP(lines[static_cast<size_t>(i)])));
            WinSendMsg(list, LM_SETTOPINDEX, MPFROMSLONG(index - 1), MPFROMSHORT(1));
            // Drops from the oldest end until the count returned is below the cap. A line landing
            // at index 299 deletes nothing; one at index 300 makes 301 items, and two deletions
            // bring that to 299.
            for (LONG n = index; kCap <= n;)
                n = SLONGFROMMR(WinSendMsg(list, LM_DELETEITEM, MPFROMSHORT(0), nullptr));
        }
    }
};

// Passed as the benchmark's Arg and read back through state.range(0).
enum Way { kSends, kBlock, kBlockWithLengths };

void Run(benchmark::State& state, bool held)
{
    // Built before the timed loop, so creating and filling the list is not measured.
    Area area;
    if (!area.list) {
        state.SkipWithError("no list box");
        return;
    }
    if (held)
        WinSendMsg(area.list, LM_SETHOLD, MPFROMSHORT(TRUE), MPFROMSLONG(0));
    Way way = static_cast<Way>(state.range(0));
    for (auto _ : state) {
        if (way == kSends)
            area.AppendBySends();
        else
            area.Append(way == kBlockWithLengths);
    }
    // Counts lines, not records: 1000 iterations report 13000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
    state.SetLabel(way == kSends ? "3 sends per line" : way == kBlock ? "LM_APPENDLINES" : "LM_APPENDLINES, lengths");
}

void BM_AppendFollowing(benchmark::State& state) { Run(state, false); }
void BM_AppendHeld(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_AppendFollowing)->Arg(kSends)->Arg(kBlock)->Arg(kBlockWithLengths);
BENCHMARK(BM_AppendHeld)->Arg(kSends)->Arg(kBlock)->Arg(kBlockWithLengths);

} // namespace

int main(int argc, char** argv)
{
    std::string dir = BenchEnvironment("qelm-bench");
    if (dir.empty())
        return 1;
    // Same cells as the list box, 200 by 60, and set before WinInitialize so that they are in
    // place when the window system starts.
    setenv("QELM_COLS", "200", 1);
    setenv("QELM_ROWS", "60", 1);
    HAB hab = WinInitialize(0);
    HMQ hmq = WinCreateMsgQueue(hab, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    return 0;
}
