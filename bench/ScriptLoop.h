#pragma once
// The frame of the benchmarks that time a script's loop: a state with the library's Lua API,
// a set-up chunk that returns the loop function f(n), and f called with a batch of n items per
// iteration of the benchmark.
#include "lua/VykApis.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace VykBench {

// A state with the standard libraries and vyk_core loaded.
inline lua_State* NewVykState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
    lua_pop(L, 1);
    return L;
}

// Runs the chunk, which returns the loop function; true with the function on the top of the
// stack, false with the error message there.
inline bool LoadLoop(lua_State* L, const char* chunk)
{
    return luaL_loadstring(L, chunk) == LUA_OK && lua_pcall(L, 0, 1, 0) == LUA_OK;
}

// Runs the chunk with the given texts as its arguments; true with its first result on the top
// of the stack, false with the error message there.
inline bool LoadLoop(lua_State* L, const char* chunk, std::initializer_list<const char*> args)
{
    if (luaL_loadstring(L, chunk) != LUA_OK) return false;
    for (const char* a : args) lua_pushstring(L, a);
    return lua_pcall(L, int(args.size()), 1, 0) == LUA_OK;
}

// Calls the function at stack index fn once with no arguments and leaves its one result on the
// top of the stack (false with the error message there).
inline bool CallOnce(lua_State* L, int fn)
{
    lua_pushvalue(L, fn);
    return lua_pcall(L, 0, 1, 0) == LUA_OK;
}

// Calls the function at stack index fn with batch for each iteration, and counts batch items
// an iteration (and bytesPerItem bytes an item when given). An error raised by the loop skips
// the benchmark with its message.
inline void RunBatches(benchmark::State& state, lua_State* L, int fn, int batch, int64_t bytesPerItem = 0)
{
    for (auto _ : state) {
        lua_pushvalue(L, fn);
        lua_pushinteger(L, batch);
        if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
    if (bytesPerItem) state.SetBytesProcessed(state.iterations() * batch * bytesPerItem);
}

} // namespace VykBench
