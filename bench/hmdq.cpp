// The running-processes query beside `ps -eo pid,user,args` (the anchor: the same walk of /proc
// by the system's own tool, timed whole with its start and its output), and the
// installed-software query beside `dpkg-query -W` over the same package database.
#include <benchmark/benchmark.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchMain.h"
#include "common/Domain.h"
#include "hmd/HostMetaData.h"
#include "msw/HmdInstalledSoftware.h"
#include "msw/HmdProcesses.h"
#include "platform/Root.h"

namespace {

using namespace VykCore;

// Runs a command and reads its whole output, as a caller of the tool would.
size_t RunWhole(const char* command)
{
    FILE* p = popen(command, "r");
    if (!p) return 0;
    char buf[65536];
    size_t total = 0, n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
    pclose(p);
    return total;
}

void BM_RunningProcessesQuery(benchmark::State& state)
{
    size_t records = 0;
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        RunHostMetaDataQuery(GetHmdRunningProcesses, r, 0, nullptr);
        records = r.GetHostMetaDatas().Count();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = double(records);
}

void BM_PsAnchor(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(RunWhole("ps -eo pid,user,args"));
}

void BM_InstalledSoftwareQuery(benchmark::State& state)
{
    size_t records = 0;
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        RunHostMetaDataQuery(GetHmdInstalledSoftware, r, 0, nullptr);
        records = r.GetHostMetaDatas().Count();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = double(records);
}

void BM_DpkgQueryAnchor(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(RunWhole("dpkg-query -W"));
}

BENCHMARK(BM_RunningProcessesQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstalledSoftwareQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpkgQueryAnchor)->Unit(benchmark::kMillisecond);

bool SetUp()
{
    wxLog::SetLogLevel(wxLOG_FatalError);
    char tmpl[] = "/tmp/vyk_bench_hmdq_XXXXXX";
    if (!mkdtemp(tmpl) || !VykPlatform::SetRoot(tmpl)) return false;
    CDom::New(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, SetUp);
}
