// The running-processes query beside `ps -eo pid,user,args` (the anchor: the same walk of /proc
// by the system's own tool, timed whole with its start and its output), and the
// installed-software query beside `dpkg-query -W` over the same package database, and an
// "SLB.hmd" call beside running the same query natively and pushing its table.
#include <benchmark/benchmark.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchMain.h"
#include "common/domain/Domain.h"
#include "hmd/HostMetaData.h"
#include "msw/HmdInstalledSoftware.h"
#include "msw/HmdProcesses.h"
#include "platform/Root.h"
#include "hmd/queries/HmdQueries.h"
#include "lua/HmdLua.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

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

// Runs the query for each iteration; the records of the last run as the counter "records".
void RunQuery(benchmark::State& state, HostMetaDataQueryFn query)
{
    size_t records = 0;
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        RunHostMetaDataQuery(query, r, 0, nullptr);
        records = r.GetHostMetaDatas().Count();
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = double(records);
}

void BM_RunningProcessesQuery(benchmark::State& state) { RunQuery(state, GetHmdRunningProcesses); }

void BM_PsAnchor(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(RunWhole("ps -eo pid,user,args"));
}

void BM_InstalledSoftwareQuery(benchmark::State& state) { RunQuery(state, GetHmdInstalledSoftware); }

void BM_DpkgQueryAnchor(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(RunWhole("dpkg-query -W"));
}

void BM_HmdLuaCall(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    HostMetaDataLua_Init(L);
    lua_getglobal(L, "SLB");
    lua_getfield(L, -1, "hmd");
    lua_getfield(L, -1, "GetEnvironment");
    const int fn = lua_gettop(L);
    for (auto _ : state) {
        lua_pushvalue(L, fn);
        lua_pushstring(L, "PATH");
        lua_pushstring(L, "HOME");
        if (lua_pcall(L, 2, 2, 0) != 0) state.SkipWithError("the call failed");
        lua_pop(L, lua_gettop(L) - fn);
    }
    lua_close(L);
}

void BM_HmdNativeAnchor(benchmark::State& state)
{
    // The same state as the call's, so that both pay the same collector.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    HostMetaDataLua_Init(L);
    const wxString args[2] = {"PATH", "HOME"};
    for (auto _ : state) {
        CHostMetaDataQueryResult r;
        if (RunHostMetaDataQuery(GetHmdEnvironment, r, 2, args)) {
            lua_pushboolean(L, 1);
            r.toLua(L);
        }
        lua_settop(L, 0);
    }
    lua_close(L);
}

BENCHMARK(BM_HmdLuaCall);
BENCHMARK(BM_HmdNativeAnchor);
BENCHMARK(BM_RunningProcessesQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstalledSoftwareQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DpkgQueryAnchor)->Unit(benchmark::kMillisecond);

std::string g_root;

bool SetUp()
{
    wxLog::SetLogLevel(wxLOG_FatalError);
    char tmpl[] = "/tmp/vyk_bench_hmdq_XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    g_root = tmpl;
    if (!VykPlatform::SetRoot(tmpl)) return false;
    CDom::New(nullptr);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int rc = VykBench::RunBenchmarks(argc, argv, SetUp);
    if (!g_root.empty()) (void)std::system(("rm -rf '" + g_root + "'").c_str());
    return rc;
}
