// Starting a service up to the first line of its main, and handing an empty script to an idle
// Lua worker until it is idle again, beside luaL_newstate + luaL_openlibs + lua_close (the
// anchor: the least any thread with an interpreter of its own costs).
#include <benchmark/benchmark.h>
#include "LuaAnchors.h"
#include <wx/init.h>
#include <wx/log.h>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include "threadMgr/LuaThread.h"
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

BENCHMARK(BM_ServiceStartToFirstLine)->UseRealTime();
BENCHMARK(BM_RunEmptyScriptOnIdleWorker)->UseRealTime();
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
    // In a running agent the domain's own state keeps lfs loaded; without a holder every
    // service's interpreter would map and unmap the library afresh.
    lua_State* holder = luaL_newstate();
    luaL_openlibs(holder);
    luaL_dostring(holder, "package.cpath = '" LUA_CPATH_DEFAULT "' require 'lfs'");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    lua_close(holder);
    std::remove(module.c_str());
    rmdir(dir);
    wxLog::FlushActive();
    return 0;
}
