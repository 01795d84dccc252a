// Starting a service up to the first line of its main, and handing an empty script to an idle
// Lua worker until it is idle again, beside luaL_newstate + luaL_openlibs + lua_close (the
// anchor: the least any thread with an interpreter of its own costs).
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "LuaAnchors.h"
#include <wx/init.h>
#include <wx/log.h>
#include <cstdio>
#include <string>
#include <chrono>
#include <thread>
#include <unistd.h>
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "platform/Clock.h"
#include "threadMgr/LuaThread.h"
#include "lua/DomLua.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

using VykCore::CDom;

std::string g_moduleDir;

CDom* BenchDom()
{
    std::string source = __FILE__;
    source = source.substr(0, source.find_last_of('/'));
    // The agent's modules (callback, conditions) and the system's folders (the path patch needs lfs).
    const std::string path = g_moduleDir + "/?.lua;" + source + "/../tests/lua/agent/?.lua;" LUA_PATH_DEFAULT;
    CDom::New(nullptr)->Set("app.lua.path", path);
    CDom* dom = CDom::New("bench-services");
    dom->Set("app.lua.path", path);
    dom->Set("app.lua.cpath", LUA_CPATH_DEFAULT);
    return dom;
}

void BM_ServiceStartToFirstLine(benchmark::State& state)
{
    CDom* dom = BenchDom();
    VykCore::DomPrivateData* body = dom->Body();
    for (auto _ : state) {
        // The first line of main wakes the domain's waiters; the ticket keeps an early wake-up.
        const uint64_t ticket = body->WakeTicket();
        dom->ServiceStart("benchsvc");
        body->WaitForWake(10000, ticket);
        state.PauseTiming();
        while (!dom->ServiceStop("benchsvc")) {
        }
        state.ResumeTiming();
    }
    CDom::Delete("bench-services");
}

// What every service's interpreter pays for the class of its globals dom and dom0: a bare
// interpreter with the class "SLB.Dom" defined (and closed again), beside the bare interpreter.
void BM_DefineDomClassInBareState(benchmark::State& state)
{
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        VykCore::DefineDomClass(L);
        lua_pop(L, 1);
        benchmark::DoNotOptimize(L);
        lua_close(L);
    }
}

void BM_RunEmptyScriptOnIdleWorker(benchmark::State& state)
{
    CDom* dom = BenchDom();
    VykCore::CLuaThread worker("", "bench-worker", dom);
    worker.startWithDefaults();
    while (!worker.isIdle()) std::this_thread::yield();
    for (auto _ : state) {
        while (!worker.RunScript("", 0)) std::this_thread::yield();
        while (!worker.isIdle()) std::this_thread::yield();
    }
    worker.StopThread(nullptr);
    CDom::Delete("bench-services");
}

// Ten idle services of a fresh domain (each waiting in SLB.ShouldExit) asked to end: by the
// domain's shutdown (ours), and by asking every thread and joining each (the anchor: the
// threads' own exit).
const int kIdleServices = 10;
// The longest wait for the services to be ready; a set-up that takes longer ends the benchmark.
const uint64_t kReadyWithinMs = 60000;

// The domain, or null when its services were not all waiting within kReadyWithinMs (the domain
// is deleted then).
CDom* StartIdleServices(int round)
{
    CDom* seed = BenchDom();
    const std::string name = "bench-stop-" + std::to_string(round);
    CDom* dom = CDom::New(name.c_str());
    dom->Set("app.lua.path", seed->Get("app.lua.path"));
    // The idle services require the module: the cpath finds the one this program runs with.
    dom->Set("app.lua.cpath", VykBench::ModuleFolder() + "/?.so;" LUA_CPATH_DEFAULT);
    for (int i = 0; i < kIdleServices; ++i) dom->ServiceStart(wxString::Format("benchidle%d", i));
    // Each service says when it waits.
    const uint64_t deadline = VykPlatform::MonotonicMillis() + kReadyWithinMs;
    for (int i = 0; i < kIdleServices; ++i) {
        const std::string var = "idle.ready" + std::to_string(i);
        bool ready = false;
        while (!dom->Get(var.c_str(), ready) || !ready) {
            if (VykPlatform::MonotonicMillis() > deadline) {
                dom->InitiateShutdownW();
                dom->Shutdown();
                CDom::Delete(name.c_str());
                return nullptr;
            }
            std::this_thread::yield();
        }
    }
    return dom;
}

const char* const kNotReady = "the idle services were not all waiting within 60 s";

// The domain of the next round with its services waiting, made outside the timing; null (and the
// benchmark ended with an error) when they were not ready in time.
CDom* ReadyDomain(benchmark::State& state, int round)
{
    state.PauseTiming();
    CDom* dom = StartIdleServices(round);
    state.ResumeTiming();
    if (!dom) state.SkipWithError(kNotReady);
    return dom;
}

void BM_ShutdownTenIdleServices(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        CDom* dom = ReadyDomain(state, ++round);
        if (!dom) break;
        dom->InitiateShutdownW();
        dom->Shutdown();
        state.PauseTiming();
        CDom::Delete(dom->Get("uuid").c_str());
        state.ResumeTiming();
    }
}

void BM_JoinTenIdleServicesAnchor(benchmark::State& state)
{
    int round = 0;
    for (auto _ : state) {
        CDom* dom = ReadyDomain(state, ++round);
        if (!dom) break;
        VykCore::DomPrivateData* body = dom->Body();
        {
            std::lock_guard<std::recursive_mutex> lock(body->ServicesLock());
            for (auto& entry : body->Services()) {
                entry.second->requestExit();
                entry.second->interrupt();
            }
            for (auto& entry : body->Services()) entry.second->join();
        }
        state.PauseTiming();
        dom->Shutdown();
        CDom::Delete(dom->Get("uuid").c_str());
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ShutdownTenIdleServices)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinTenIdleServicesAnchor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServiceStartToFirstLine)->UseRealTime();
BENCHMARK(BM_RunEmptyScriptOnIdleWorker)->UseRealTime();
BENCHMARK(BM_DefineDomClassInBareState);
BENCHMARK(VykBench::BM_NewStateAnchor);

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk()) return 2;
    wxLog::GetActiveTarget();
    char dir[] = "/tmp/vyk-bench-services-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    g_moduleDir = dir;
    const std::string module = g_moduleDir + "/benchsvc.lua";
    if (FILE* f = std::fopen(module.c_str(), "w")) {
        std::fputs("return function() return { main = function() dom:WakeMainThread() end } end\n", f);
        std::fclose(f);
    }
    for (int i = 0; i < kIdleServices; ++i) {
        const std::string idle = g_moduleDir + "/benchidle" + std::to_string(i) + ".lua";
        if (FILE* f = std::fopen(idle.c_str(), "w")) {
            std::fprintf(f, "require 'vyk_core'\nreturn function() return { main = function()\n"
                            "  dom:Set('idle.ready%d', true)\n"
                            "  while not SLB.ShouldExit(60000) do end\n"
                            "end } end\n", i);
            std::fclose(f);
        }
    }
    // A deployed agent's modules are older than a few seconds, which lets the process keep their
    // compiled chunks: the bench's own modules get that age before they are measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // In a running agent the domain's own state keeps lfs loaded; without a holder every
    // service's interpreter would map and unmap the library afresh.
    lua_State* holder = luaL_newstate();
    luaL_openlibs(holder);
    luaL_dostring(holder, "package.cpath = '" LUA_CPATH_DEFAULT "' require 'lfs'");
    VykBench::RunInterleaved(argc, argv);
    lua_close(holder);
    std::remove(module.c_str());
    for (int i = 0; i < kIdleServices; ++i)
        std::remove((g_moduleDir + "/benchidle" + std::to_string(i) + ".lua").c_str());
    rmdir(dir);
    wxLog::FlushActive();
    return 0;
}
