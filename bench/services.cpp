// Starting a service up to the first line of its main, and handing an empty script to an idle
// Lua worker until it is idle again, beside luaL_newstate + luaL_openlibs + lua_close (the
// anchor: the least any thread with an interpreter of its own costs).
#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include "common/Domain.h"
#include "threadMgr/LuaThread.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

using VykCore::CDom;

std::string g_moduleDir;

bool Started(CDom* dom)
{
    bool value = false;
    return dom->Get("bench.started", value) && value;
}

CDom* BenchDom()
{
    CDom::New(nullptr);
    CDom* dom = CDom::New("bench-services");
    std::string source = __FILE__;
    source = source.substr(0, source.find_last_of('/'));
    // The system's folders too: the path patch needs lfs.
    dom->Set("app.lua.path", g_moduleDir + "/?.lua;" + source + "/../tests/lua/agent/?.lua;" LUA_PATH_DEFAULT);
    dom->Set("app.lua.cpath", LUA_CPATH_DEFAULT);
    return dom;
}

void BM_ServiceStartToFirstLine(benchmark::State& state)
{
    CDom* dom = BenchDom();
    for (auto _ : state) {
        dom->ServiceStart("benchsvc");
        while (!Started(dom)) std::this_thread::yield();
        state.PauseTiming();
        while (!dom->ServiceStop("benchsvc")) {
        }
        dom->Set("bench.started", false);
        state.ResumeTiming();
    }
    CDom::Delete("bench-services");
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

void BM_NewStateAnchor(benchmark::State& state)
{
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        benchmark::DoNotOptimize(L);
        lua_close(L);
    }
}

BENCHMARK(BM_ServiceStartToFirstLine)->UseRealTime();
BENCHMARK(BM_RunEmptyScriptOnIdleWorker)->UseRealTime();
BENCHMARK(BM_NewStateAnchor);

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
        std::fputs("return function() return { main = function() dom:Set('bench.started', true) end } end\n", f);
        std::fclose(f);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(module.c_str());
    rmdir(dir);
    wxLog::FlushActive();
    return 0;
}
