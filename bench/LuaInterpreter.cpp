// A protected run of a small chunk in a CLuaInterpreter beside luaL_loadbuffer +
// lua_pcall on a plain state (the anchor); and creating an interpreter beside
// luaL_newstate + luaL_openlibs.
#include <benchmark/benchmark.h>
#include "LuaAnchors.h"
#include "BenchMain.h"
#include "lua/LuaInterpreter.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

const char kChunk[] = "local s = 0 for i = 1, 100 do s = s + i end return s";

void BM_RunScript(benchmark::State& state)
{
    VykCore::CLuaInterpreter lua(false, L"bench", false);
    const wxString chunk(kChunk);
    for (auto _ : state) {
        lua.RunScript(chunk, 0, 1, "=bench");
        lua_pop(lua.L(), 1);
    }
}

void BM_PlainPcallAnchor(benchmark::State& state)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    for (auto _ : state) {
        luaL_loadbuffer(L, kChunk, sizeof kChunk - 1, "=bench");
        lua_pcall(L, 0, 1, 0);
        lua_pop(L, 1);
    }
    lua_close(L);
}

void BM_CreateInterpreter(benchmark::State& state)
{
    for (auto _ : state) {
        VykCore::CLuaInterpreter lua(false, L"bench", false);
        benchmark::DoNotOptimize(lua.L());
    }
}

BENCHMARK(BM_RunScript);
BENCHMARK(BM_PlainPcallAnchor);
BENCHMARK(BM_CreateInterpreter);
BENCHMARK(VykBench::BM_NewStateAnchor);

} // namespace

int main(int argc, char** argv)
{
    return VykBench::RunBenchmarks(argc, argv);
}
