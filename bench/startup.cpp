// Start-up of the Lua module beside the bare interpreter: "lua5.2 -e 'require \"vyk_core\"'"
// (the library found where this program loaded it from) and "lua5.2 -e ''", spawned in turn,
// each timed from spawn to exit. Counters: the median of each, the median of the pair by pair
// ratio (pairs keep the ratio sound while the machine's speed drifts) and each one's peak
// resident memory (VmHWM, which the interpreter reads from /proc/self/status in runs of its own
// at the end: the kernel's accounting of a spawned child counts its parent's pages too).
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "LuaAnchors.h"
#include "Spawn.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The peak resident memory in MiB of "lua5.2 -e CHUNK", as the interpreter reports it at its end.
double PeakMiB(const std::string& chunk)
{
    const std::string command = "lua5.2 -e \"" + chunk +
        " print(io.open('/proc/self/status'):read('*a'):match('VmHWM:%s*(%d+)'))\"";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return -1;
    long kib = -1;
    if (std::fscanf(out, "%ld", &kib) != 1) kib = -1;
    return pclose(out) == 0 && kib > 0 ? double(kib) / 1024 : -1;
}

void RequireBesideBareInterpreter(benchmark::State& state)
{
    const std::string require = "package.cpath='" + VykBench::ModuleFolder() + "/?.so;'..package.cpath; require 'vyk_core';";
    const std::vector<std::string> ours = {"lua5.2", "-e", require};
    const std::vector<std::string> anchor = {"lua5.2", "-e", ""};
    std::vector<double> oursTimes, anchorTimes, ratios;
    for (auto _ : state) {
        const VykBench::ChildRun a = VykBench::SpawnTimed(ours);
        const VykBench::ChildRun b = VykBench::SpawnTimed(anchor);
        if (!a.ok || !b.ok) {
            state.SkipWithError(a.ok ? "lua5.2 -e '' failed" : "require \"vyk_core\" failed");
            return;
        }
        state.SetIterationTime(a.seconds);
        oursTimes.push_back(a.seconds);
        anchorTimes.push_back(b.seconds);
        ratios.push_back(a.seconds / b.seconds);
    }
    std::vector<double> oursPeaks, anchorPeaks;
    for (int i = 0; i < 5; ++i) {
        oursPeaks.push_back(PeakMiB(require));
        anchorPeaks.push_back(PeakMiB(""));
    }
    state.counters["ours_ms"] = Median(oursTimes) * 1e3;
    state.counters["anchor_ms"] = Median(anchorTimes) * 1e3;
    state.counters["ratio"] = Median(ratios);
    state.counters["ours_peak_MiB"] = Median(oursPeaks);
    state.counters["anchor_peak_MiB"] = Median(anchorPeaks);
}

} // namespace

BENCHMARK(RequireBesideBareInterpreter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
