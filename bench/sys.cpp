// System services: one counter sample of the processor and memory objects beside reading
// /proc/stat and /proc/vmstat directly; the crash handler's dump record, timed by crashing a
// child with and without the handler.
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "msw/PdhQuery.h"
#include "platform/CrashDump.h"
#include "platform/Root.h"
#include "platform/ServiceControl.h"
#include "platform/ServiceTable.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace {

using namespace VykCore;

// One sample of "\Processor(*)\% Processor Time" and "\Memory\Pages/sec" and their values
// (the query was primed with a first sample; the second's wait is not part of it).
void BM_CounterSampleProcessorMemory(benchmark::State& state)
{
    Pdh::HQUERY q = nullptr;
    Pdh::OpenQuery(&q);
    Pdh::HCOUNTER cpu = nullptr, pages = nullptr;
    Pdh::AddEnglishCounter(q, "\\Processor(*)\\% Processor Time", &cpu);
    Pdh::AddEnglishCounter(q, "\\Memory\\Pages/sec", &pages);
    Pdh::CollectQueryData(q);
    std::vector<Pdh::FormattedItem> items;
    for (auto _ : state) {
        Pdh::CollectQueryData(q);
        Pdh::GetFormattedCounterArray(cpu, Pdh::PDH_FMT_LARGE, items);
        benchmark::DoNotOptimize(items.data());
        Pdh::GetFormattedCounterArray(pages, Pdh::PDH_FMT_DOUBLE, items);
        benchmark::DoNotOptimize(items.data());
    }
    Pdh::CloseQuery(q);
}

size_t ReadFile(const char* path, char* buf, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf + total, size - total)) > 0) total += size_t(n);
    close(fd);
    return total;
}

// Anchor: the two files read whole, nothing parsed.
void BM_ReadProcStatAndVmstat(benchmark::State& state)
{
    static char buf[1 << 16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadFile("/proc/stat", buf, sizeof buf));
        benchmark::DoNotOptimize(ReadFile("/proc/vmstat", buf, sizeof buf));
    }
}

volatile int* volatile g_null = reinterpret_cast<int*>(0x10);

// A child that crashes with a null write, with the handler installed (range 1) or not (0).
void CrashChild(bool handler, const std::string& folder)
{
    const pid_t pid = fork();
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        if (handler) {
            const int err2 = open("/dev/null", O_WRONLY);
            dup2(err2, 2);   // the handler's line to the standard error
            if (!VykPlatform::InstallCrashHandler(folder + "/bench.dmp", "", false)) _exit(3);
        }
        *g_null = 1;
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSIGNALED(status)) std::abort();
}

void BM_CrashChild(benchmark::State& state)
{
    char tmpl[] = "/tmp/vyk_bench_crash_XXXXXX";
    const std::string folder = mkdtemp(tmpl);
    const bool handler = state.range(0) != 0;
    for (auto _ : state) CrashChild(handler, folder);
    std::system(("rm -rf '" + folder + "'").c_str());
    state.SetLabel(handler ? "with the dump record" : "anchor: default action only");
}

// The status of one service: the file-backed table (this machine has no systemd), or systemd's.
void BM_ServiceStatus(benchmark::State& state)
{
    char tmpl[] = "/tmp/vyk_bench_svc_XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::string name = "ssh.service";
    if (!VykPlatform::ServiceTable::SystemdRuns()) {
        VykPlatform::SetRoot(root);
        std::string table = "{\"services\": [";
        for (int i = 0; i < 100; ++i)
            table += std::string(i ? "," : "") + "{\"name\": \"svc" + std::to_string(i) + "\", \"state\": 4}";
        table += "]}";
        FILE* f = fopen(VykPlatform::ServiceTable::DefaultFilePath().c_str(), "w");
        fputs(table.c_str(), f);
        fclose(f);
        name = "svc50";
        state.SetLabel("file-backed table of 100 services");
    }
    VykPlatform::ServiceStatusRecord st;
    for (auto _ : state) benchmark::DoNotOptimize(VykPlatform::QueryServiceStatus(name, st));
    std::system(("rm -rf '" + root + "'").c_str());
}

// Anchor where systemd runs: `systemctl show -p ActiveState` timed whole.
void BM_SystemctlShow(benchmark::State& state)
{
    if (!VykPlatform::ServiceTable::SystemdRuns()) {
        state.SkipWithError("systemd does not run here");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(std::system("systemctl show -p ActiveState ssh.service >/dev/null"));
}

} // namespace

BENCHMARK(BM_CounterSampleProcessorMemory);
BENCHMARK(BM_ServiceStatus);
BENCHMARK(BM_SystemctlShow);
BENCHMARK(BM_ReadProcStatAndVmstat);
BENCHMARK(BM_CrashChild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
