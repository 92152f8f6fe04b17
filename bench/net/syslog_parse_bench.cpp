// Reading one syslog message of each form, beside a plain copy of its bytes
// in the same run: what the fields cost the input's thread per message.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/net/syslog_parse.h"

using namespace qelm::net;

namespace {

const std::string kRfc5424 =
    "<13>1 2027-01-03T19:02:11.483211+01:00 box app 4242 - [timeQuality tzKnown=\"1\"] "
    "a message of about a hundred bytes, as a program writes it";
const std::string kBsd = "<13>Jan  3 19:02:11 box app[4242]: a message of about a hundred bytes, "
                         "as a program writes it";

void Parse(benchmark::State& state, const std::string& in)
{
    SyslogParseContext ctx;
    ctx.nowSeconds = (int64_t)time(nullptr);
    SyslogParsed p;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ParseSyslog(in, ctx, p));
        benchmark::DoNotOptimize(p.msg.data());
    }
}

void BM_Copy(benchmark::State& state)
{
    char out[256];
    for (auto _ : state) {
        memcpy(out, kBsd.data(), kBsd.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void BM_ParseRfc5424(benchmark::State& state) { Parse(state, kRfc5424); }
void BM_ParseBsd(benchmark::State& state) { Parse(state, kBsd); }

BENCHMARK(BM_Copy)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseRfc5424)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ParseBsd)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
