#pragma once
// Anchors that several benchmark programs measure beside their own figures.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <string>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
int luaopen_vyk_core(lua_State* L);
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

// The folder of the vyk_core.so this program runs with (for a package.cpath that finds it).
inline std::string ModuleFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&luaopen_vyk_core), &info) || !info.dli_fname) return ".";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace VykBench
