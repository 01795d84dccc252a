// Hostile module archives: the bytes become an archive file that is indexed, and the modules
// "a", "b", "a.b" and "m" are loaded from it (every copy, as "LoadCallback" does) in a fresh Lua
// state. Nothing may crash; every failure must be a Lua error. Seed the corpus with small zips
// holding a.lua, b.lua, a/b.lua or m.lua.
#include "FuzzSupport.h"
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <wx/init.h>
#include <wx/log.h>
#include "lua/ZipLoader.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

int LoadCopies(lua_State* L)
{
    const auto* loader = static_cast<const VykCore::CZipLoader*>(lua_touserdata(L, 1));
    return VykCore::LoadCallbackLua(L, loader, 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VykFuzz::QuietFramework();
    static const std::string path = "/tmp/vyk_ziploader_fuzz_" + std::to_string(getpid()) + ".zip";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    VykCore::CZipLoader loader(wxString::FromUTF8(path.c_str()));
    lua_State* L = luaL_newstate();
    for (const char* name : {"a", "b", "a.b", "m"}) {
        lua_pushcfunction(L, &LoadCopies);
        lua_pushlightuserdata(L, &loader);
        lua_pushstring(L, name);
        lua_pcall(L, 2, 1, 0);
        lua_settop(L, 0);
    }
    lua_close(L);
    return 0;
}
