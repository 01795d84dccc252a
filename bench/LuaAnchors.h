#pragma once
// Anchors that several benchmark programs measure beside their own figures.
#include <benchmark/benchmark.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace VykBench {

// A bare interpreter: luaL_newstate + luaL_openlibs + lua_close.
inline void BM_NewStateAnchor(benchmark::State& state)
{
    for (auto _ : state) {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        benchmark::DoNotOptimize(L);
        lua_close(L);
    }
}

} // namespace VykBench
