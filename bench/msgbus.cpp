// Round trip of one message over a domain's message bus between two threads (enqueue on
// one queue, dequeue on the other and back), beside the anchor: a raw mutex and condition
// variable ping-pong between two threads.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include <atomic>
#include <cstdio>
#include <unistd.h>
#include <vector>
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

const unsigned kNoLimit = 0xFFFFFFFFu;

std::string AgentModules()
{
    std::string here = __FILE__;
    here.erase(here.find_last_of('/'));
    return here + "/../tests/lua/agent/?.lua";
}

void BM_RawCondVarPingPong(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 1: the partner's turn, 0: ours, -1: stop
    std::thread partner([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0; });
            if (turn < 0) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        turn = -1;
    }
    cv.notify_all();
    partner.join();
}
BENCHMARK(BM_RawCondVarPingPong)->UseRealTime();

void BM_MsgBusRoundTrip(benchmark::State& state)
{
    VykCore::CDom::New(nullptr)->Set("app.lua.path", AgentModules());  // dom0 hears of the new domain
    VykCore::CDom* dom = VykCore::CDom::New("bench.msgbus");
    dom->Set("app.lua.path", AgentModules());
    if (dom->MsgBusEnqueue("warm", "up", false) == 0) {
        state.SkipWithError("the bus module was not found");
        return;
    }
    std::thread partner([dom] {
        std::string message;
        unsigned id = 0;
        for (;;) {
            if (!dom->MsgBusDequeue("ping", kNoLimit, message, id, false)) continue;
            if (message == "stop") return;
            dom->MsgBusEnqueue("pong", message, false);
        }
    });
    const std::string ping = "ping";
    std::string message;
    unsigned id = 0;
    for (auto _ : state) {
        dom->MsgBusEnqueue("ping", ping, false);
        while (!dom->MsgBusDequeue("pong", kNoLimit, message, id, false)) {
        }
    }
    dom->MsgBusEnqueue("ping", "stop", false);
    partner.join();
    VykCore::CDom::Delete("bench.msgbus");
}
BENCHMARK(BM_MsgBusRoundTrip)->UseRealTime();

// Anchor of the raise with waiters: one notify_one of a plain condition variable on which
// state.range(0) threads wait (each goes back to waiting when woken).
void BM_RawNotifyOneWithWaiters(benchmark::State& state)
{
    std::mutex m;
    std::condition_variable cv;
    uint64_t signals = 0;
    bool stop = false;
    std::atomic<int64_t> waiting{0};
    std::vector<std::thread> waiters;
    for (int64_t i = 0; i < state.range(0); ++i)
        waiters.emplace_back([&] {
            std::unique_lock<std::mutex> lock(m);
            while (!stop) {
                const uint64_t seen = signals;
                ++waiting;
                cv.wait(lock, [&] { return stop || signals != seen; });
                --waiting;
            }
        });
    while (waiting.load() != state.range(0)) std::this_thread::yield();
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lock(m);
            ++signals;
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    for (std::thread& t : waiters) t.join();
}
BENCHMARK(BM_RawNotifyOneWithWaiters)->Arg(0)->Arg(200)->UseRealTime();

// A condition raise while state.range(0) threads wait on the domain (each goes back to
// waiting when woken) beside the same raise with nobody waiting.
void BM_ConditionRaiseWithWaiters(benchmark::State& state)
{
    VykCore::CDom::New(nullptr)->Set("app.lua.path", AgentModules());
    VykCore::CDom* dom = VykCore::CDom::New("bench.raise");
    dom->Set("app.lua.path", AgentModules());
    dom->ConditionRaise("warm");
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    for (int64_t i = 0; i < state.range(0); ++i)
        waiters.emplace_back([&] {
            while (!stop.load()) dom->ShouldExit(kNoLimit);
        });
    while (dom->Body()->WaiterCount() != size_t(state.range(0))) std::this_thread::yield();
    for (auto _ : state) dom->ConditionRaise("tick");
    stop = true;
    dom->RequestShutdown();
    for (std::thread& t : waiters) t.join();
    VykCore::CDom::Delete("bench.raise");
}
BENCHMARK(BM_ConditionRaiseWithWaiters)->Arg(0)->Arg(200)->UseRealTime();

// Resident set size in MB (Linux).
double ResidentMb()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A million messages through one queue and out again, then a full collection of the domain
// state: the resident size afterwards beside the size before (counters, in MB).
void BM_MsgBusDrainMillion(benchmark::State& state)
{
    VykCore::CDom::New(nullptr)->Set("app.lua.path", AgentModules());
    VykCore::CDom* dom = VykCore::CDom::New("bench.drain");
    dom->Set("app.lua.path", AgentModules());
    dom->MsgBusEnqueue("warm", "up", false);
    double before = 0, after = 0;
    for (auto _ : state) {
        before = ResidentMb();
        std::string message;
        unsigned id = 0;
        for (int i = 0; i < 1000000; ++i) dom->MsgBusEnqueue("bulk", "message number " + std::to_string(i), false);
        while (dom->MsgBusDequeue("bulk", 0, message, id, false)) {
        }
        dom->DumpAllLua("bench.nomask", false, false, false);  // its full collection, nothing logged
        after = ResidentMb();
    }
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["rss_kept_mb"] = after - before;
    VykCore::CDom::Delete("bench.drain");
}
BENCHMARK(BM_MsgBusDrainMillion)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
