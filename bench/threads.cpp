// Cost of a worker thread's life and of one profiler event, each beside its anchor. The
// thread benchmarks count the CPU time of the whole process (the started thread's too) and
// compare wall time.
#include "logging/Profiler.h"
#include "threadMgr/Runnable.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <ctime>
#include <thread>

namespace {

class EmptyThread : public VykCore::CRunnable {
public:
    const char* GetThreadName() override { return "bench"; }
    void OnRun() override {}
};

void BM_BareThreadStartJoin(benchmark::State& state)
{
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_BareThreadStartJoin)->MeasureProcessCPUTime()->UseRealTime();

// The framework's own joinable thread, which CRunnable is: the floor of what it can cost.
class BareWxThread : public wxThread {
public:
    BareWxThread() : wxThread(wxTHREAD_JOINABLE) {}
    ExitCode Entry() override { return nullptr; }
};

void BM_BareWxThreadStartJoin(benchmark::State& state)
{
    for (auto _ : state) {
        BareWxThread t;
        t.Run();
        benchmark::DoNotOptimize(t.Wait());
    }
}
BENCHMARK(BM_BareWxThreadStartJoin)->MeasureProcessCPUTime()->UseRealTime();

void BM_RunnableStartJoin(benchmark::State& state)
{
    for (auto _ : state) {
        EmptyThread t;
        t.startWithDefaults();
        benchmark::DoNotOptimize(t.join());
    }
}
BENCHMARK(BM_RunnableStartJoin)->MeasureProcessCPUTime()->UseRealTime();

void BM_ClockGettime(benchmark::State& state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_REALTIME, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettime);

void BM_ProfilerEvent(benchmark::State& state)
{
    profiler_threadcreate();
    for (auto _ : state) profiler_running();
    profiler_threaddestroy();
}
BENCHMARK(BM_ProfilerEvent);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
