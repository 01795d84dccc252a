// A shared-table write and read from a script (dom:TableNewindex + dom:TableIndex: the
// caller's interpreter, the domain's lock and its own interpreter, a copy each way) beside
// the anchor: the raw Lua table pair rawset + rawget on a table of the script's own state.
#include "common/Domain.h"
#include "lua/VykApis.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// A state with the library's Lua API and the global d, a domain; the loop is a function f(n).
lua_State* NewScriptState(const char* loop)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    if (luaL_dostring(L, "d = SLB.Dom.New('bench.sharedtables')") != LUA_OK || luaL_loadstring(L, loop) != LUA_OK ||
        lua_pcall(L, 0, 1, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

void RunLoop(benchmark::State& state, const char* loop)
{
    lua_State* L = NewScriptState(loop);
    if (!L) {
        state.SkipWithError("the script could not be set up");
        return;
    }
    const int kBatch = 1000;
    for (auto _ : state) {
        lua_pushvalue(L, 1);
        lua_pushinteger(L, kBatch);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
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
