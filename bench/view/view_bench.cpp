// The live view's costs on the main thread, each beside a reference in the
// same run: a paint of a full 200x60 message area through the view proc
// (features off; the search highlight and time column; those with colours
// and a text filter) beside the same paint with no view proc; and the
// filter's tick over the area's 300 lines beside one copy of every line's
// text, which is what the tick used to read.  Then how long one pattern can
// hold the main thread: a paint with every row's highlights to find, a
// filter tick with every line to look at, and a search through the whole
// area, over 300 lines of 255 bytes, for the slowest pattern the matcher
// takes beside a plain text in the same run.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/view.h"
#include "bench/bench_env.h"
#include "output/output.h"
#include "output/testing.h"
#include "platform/window/testing.h"
#include "platform/winsys.h"
#include "record/record.h"

namespace {

enum Features { kNoViewProc, kAllOff, kSearchAndTimes, kEverything };

// A text like the load generator's: client, sequence, padding.
std::string Text(int client, int seq)
{
    char head[64];
    snprintf(head, sizeof head, "c%d_s%d_t1766666666_", client, seq);
    std::string t(head);
    t.resize(100, 'x');
    return t;
}

// 300 records from 8 clients through the formatter into the message area.
void FillArea()
{
    ClearMessageArea(appState.hwndList);
    for (int i = 0; i < 300; i++) {
        BYTE buf[RECORD_BUFFER_SIZE + 128];
        char user[16];
        snprintf(user, sizeof user, "user%d", i % 8);
        USHORT n = EncodeRecord(buf, sizeof buf, user, (USHORT)(0x100 + i % 8), 1, Text(i % 8, i).c_str());
        PBYTE copy = (PBYTE)malloc(n);
        memcpy(copy, buf, n);
        FormatRecord(copy, n);
    }
}

void Use(Features f)
{
    CHAR why[STATUS_SEGMENT_SIZE];
    PatternSet(&ViewState.search, f >= kSearchAndTimes ? "_s" : "", why, sizeof why);
    ViewState.timestamps = f >= kSearchAndTimes ? VIEW_TIME_CLOCK : VIEW_TIME_OFF;
    ViewState.colourByClient = f == kEverything;
    FilterSetText(f == kEverything ? "re:_s[0-9]*[02468]_" : "", why, sizeof why);
    FilterUpdate(TRUE);
    WinSendMsg(appState.hwndList, LM_SETVIEWPROC, MPFROMP(f == kNoViewProc ? nullptr : (PVOID)ViewRowProc), MPVOID);
}

void BM_PaintArea(benchmark::State &state)
{
    Use((Features)state.range(0));
    for (auto _ : state) {
        // Every row's highlights found anew, as for lines never drawn before.
        ViewState.searchGeneration++;
        ViewState.hiliteSpentMs = 0;
        WinInvalidateRect(appState.hwndList, nullptr, FALSE);
        qelm::win::testing::RunPendingPaint();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    Use(kAllOff);
}

// The slowest pattern the matcher takes (5,000 compiled steps, the most it
// allows) against a plain text that is never found, both over lines of 255
// bytes that make the expression do its most.
const char *const kHoldPatterns[] = {"zzz", "re:(.?){999}.{999}x"};

void FillLongLines()
{
    ClearMessageArea(appState.hwndList);
    std::string line(255, 'a');
    for (int i = 0; i < 300; i++)
        AppendLine(appState.hwndList, line.c_str());
}

void BM_HoldPaint(benchmark::State &state)
{
    CHAR why[STATUS_SEGMENT_SIZE];
    FillLongLines();
    PatternSet(&ViewState.search, kHoldPatterns[state.range(0)], why, sizeof why);
    WinSendMsg(appState.hwndList, LM_SETVIEWPROC, MPFROMP((PVOID)ViewRowProc), MPVOID);
    for (auto _ : state) {
        ViewState.searchGeneration++;
        ViewState.hiliteSpentMs = 0; /* a tick came */
        WinInvalidateRect(appState.hwndList, nullptr, FALSE);
        qelm::win::testing::RunPendingPaint();
    }
    PatternSet(&ViewState.search, "", why, sizeof why);
    FillArea();
}

void BM_HoldFilterTick(benchmark::State &state)
{
    CHAR why[STATUS_SEGMENT_SIZE];
    FillLongLines();
    for (auto _ : state) {
        state.PauseTiming();
        FilterSetText(kHoldPatterns[state.range(0)], why, sizeof why); /* every line to look at anew */
        state.ResumeTiming();
        FilterUpdate(FALSE);
    }
    FilterSetText("", why, sizeof why);
    FilterUpdate(TRUE);
    FillArea();
}

void BM_HoldSearch(benchmark::State &state)
{
    CHAR why[STATUS_SEGMENT_SIZE];
    FillLongLines();
    PatternSet(&ViewState.search, kHoldPatterns[state.range(0)], why, sizeof why);
    for (auto _ : state) {
        ViewState.matchSerial = 0;
        SearchNext(FALSE); /* from the oldest line to the newest: never found */
    }
    PatternSet(&ViewState.search, "", why, sizeof why);
    FillArea();
}

void BM_FilterTick(benchmark::State &state)
{
    Use(kEverything);
    for (auto _ : state)
        FilterUpdate(FALSE);
    benchmark::DoNotOptimize(ViewState.hiddenLines);
    Use(kAllOff);
}

void BM_CopyEveryLine(benchmark::State &state)
{
    CHAR line[1024];
    for (auto _ : state) {
        LONG n = SLONGFROMMR(WinSendMsg(appState.hwndList, LM_QUERYITEMCOUNT, MPVOID, MPVOID));
        for (LONG i = 0; i < n; i++)
            benchmark::DoNotOptimize(
                WinSendMsg(appState.hwndList, LM_QUERYITEMTEXT, MPFROM2SHORT(i, sizeof line), MPFROMP(line)));
    }
}

BENCHMARK(BM_PaintArea)->ArgName("features")->Arg(kNoViewProc)->Arg(kAllOff)->Arg(kSearchAndTimes)->Arg(kEverything);
BENCHMARK(BM_FilterTick);
BENCHMARK(BM_CopyEveryLine);
BENCHMARK(BM_HoldPaint)->ArgName("slow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoldFilterTick)->ArgName("slow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoldSearch)->ArgName("slow")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    std::string dir = BenchEnvironment("qelm-bench");
    if (dir.empty())
        return 1;
    setenv("QELM_COLS", "200", 1);
    setenv("QELM_ROWS", "60", 1);
    appState.hab = WinInitialize(0);
    WinCreateMsgQueue(appState.hab, 0);
    appState.hwndList = WinCreateWindow(HWND_DESKTOP, WC_LISTBOX, "", WS_VISIBLE, 0, 0, 200 * 8, 60 * 16,
                                        NULLHANDLE, HWND_TOP, 3, nullptr, nullptr);
    OutputWindows.hwndList = OutputWindows.hwndFrame = appState.hwndList;
    OutputSettings.screenScroll = 1;
    OutputSettings.logToFile = 0;
    FillArea();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    return 0;
}
