// Domain variables and the deep copy, each beside its raw Lua anchor.
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomLuaState.h"
#include <benchmark/benchmark.h>
#include "BenchMain.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

using VykCore::CDom;

namespace {

// A variable write and read through the domain (lock, settings table, conversions).
void BM_DomainVariableRoundTrip(benchmark::State& state)
{
    CDom* dom = CDom::New("bench");
    const std::string name = "bench.counter";
    int64_t i = 0, v = 0;
    for (auto _ : state) {
        // The counter rises on each pass, so every write carries a new value.
        dom->Set(name, ++i);
        dom->Get(name, v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DomainVariableRoundTrip);

// Anchor: lua_setfield/lua_getfield on a table of a plain state.
void BM_RawFieldPair(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    lua_newtable(L);
    lua_Integer i = 0, v = 0;
    for (auto _ : state) {
        lua_pushinteger(L, ++i);
        // Pops the pushed value, and the read below is popped as well, so the table stays alone at
        // index 1.
        lua_setfield(L, 1, "bench.counter");
        lua_getfield(L, 1, "bench.counter");
        v = lua_tointeger(L, -1);
        lua_pop(L, 1);
        benchmark::DoNotOptimize(v);
    }
    lua_close(L);
}
BENCHMARK(BM_RawFieldPair);

// 1,000 entries: 100 sub-tables of 9 values each under a top table.
void BuildNested(lua_State* L)
{
    // Leaves the top table at index 1 of a fresh state. Each sub-table holds five numbers (odd j)
    // and four strings such as 'v2' (even j).
    luaL_dostring(L,
                  "local t = {} for i = 1, 100 do local s = {} for j = 1, 9 do s[j] = (j % 2 == 0) and "
                  "('v' .. j) or j end t['k' .. i] = s end return t");
}

void BM_PushLuaValueNested1000(benchmark::State& state)
{
    lua_State* from = luaL_newstate();
    lua_State* to = luaL_newstate();
    BuildNested(from);
    for (auto _ : state) {
        lua_newtable(to);
        VykCore::PushLuaValue(from, 1, to, 1);
        // Empties the destination stack, so it does not grow with the passes and the finished copy
        // can be collected.
        lua_settop(to, 0);
    }
    lua_close(from);
    lua_close(to);
}
BENCHMARK(BM_PushLuaValueNested1000);

// Anchor: a bare recursive copy loop without identity cache or checks.
void RawCopy(lua_State* from, int idx, lua_State* to)
{
    // idx must be a positive index: the recursion pushes onto the same stack, which would shift a
    // negative one.
    switch (lua_type(from, idx)) {
    case LUA_TNUMBER: lua_pushnumber(to, lua_tonumber(from, idx)); break;
    case LUA_TSTRING: {
        size_t n = 0;
        // Reached only for real strings, so no number is converted in place; converting a key
        // would confuse lua_next.
        const char* s = lua_tolstring(from, idx, &n);
        lua_pushlstring(to, s, n);
        break;
    }
    case LUA_TTABLE:
        lua_newtable(to);
        lua_pushnil(from);
        while (lua_next(from, idx)) {
            const int top = lua_gettop(from);
            // lua_next leaves the key at top - 1 and the value at top.
            RawCopy(from, top - 1, to);
            RawCopy(from, top, to);
            lua_rawset(to, -3);
            // Drops the value and keeps the key, from which lua_next continues.
            lua_pop(from, 1);
        }
        break;
    // Other types become nil, which is enough here because BuildNested uses only number and string
    // keys and leaves.
    default: lua_pushnil(to); break;
    }
}

void BM_RawCopyLoopNested1000(benchmark::State& state)
{
    lua_State* from = luaL_newstate();
    lua_State* to = luaL_newstate();
    BuildNested(from);
    for (auto _ : state) {
        RawCopy(from, 1, to);
        lua_settop(to, 0);
    }
    lua_close(from);
    lua_close(to);
}
BENCHMARK(BM_RawCopyLoopNested1000);

} // namespace

int main(int argc, char** argv)
{
    // The domain with the null id is created before any benchmark asks for "bench".
    return VykBench::RunBenchmarks(argc, argv, [] { CDom::New(nullptr); return true; });
}
