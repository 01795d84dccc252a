// A shared-table write and read from a script (dom:TableNewindex + dom:TableIndex: the
// caller's interpreter, the domain's lock and its own interpreter, a copy each way) beside
// the anchor: the raw Lua table pair rawset + rawget on a table of the script's own state.
#include "common/domain/Domain.h"
#include "lua/VykApis.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
#include "ScriptLoop.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// The loop f(n) in a state with the library's Lua API and the global d, a domain.
void RunLoop(benchmark::State& state, const char* loop)
{
    lua_State* L = VykBench::NewVykState();
    if (luaL_dostring(L, "d = SLB.Dom.New('bench.sharedtables')") != LUA_OK || !VykBench::LoadLoop(L, loop))
        state.SkipWithError("the script could not be set up");
    else
        VykBench::RunBatches(state, L, 1, 1000);
    lua_close(L);
}

// Items: one write and one read of a number under a string key.
void BM_SharedTableNewindexIndex(benchmark::State& state)
{
    RunLoop(state, "local d = d return function(n) local v for i = 1, n do d:TableNewindex('bench', 'k', i) "
                   "v = d:TableIndex('bench', 'k') end return v end");
}
BENCHMARK(BM_SharedTableNewindexIndex);

// Anchor: the same pair on a plain table of the script's state, through rawset and rawget.
void BM_RawLuaTablePair(benchmark::State& state)
{
    RunLoop(state, "local t, rawset, rawget = {}, rawset, rawget return function(n) local v for i = 1, n do "
                   "rawset(t, 'k', i) v = rawget(t, 'k') end return v end");
}
BENCHMARK(BM_RawLuaTablePair);

// A small nested table value (three fields, one sub-table) written and read back.
void BM_SharedTableNestedValue(benchmark::State& state)
{
    RunLoop(state, "local d, v0 = d, { a = 1, b = 'two', c = { 3 } } return function(n) local v for i = 1, n do "
                   "d:TableNewindex('bench', 'n', v0) v = d:TableIndex('bench', 'n') end return v end");
}
BENCHMARK(BM_SharedTableNestedValue);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv, [] { VykCore::CDom::New(nullptr); return true; });
}
