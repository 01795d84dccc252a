// Hostile module archives: the bytes become an archive file whose central directory is read
// and whose every entry is read to its end by the native reader; then the file is indexed as a
// module archive and the modules "a", "b", "a.b", "m" and those the index found are loaded in a
// fresh Lua state, through the module searcher that `require` calls and as every copy (as
// "LoadCallback" does). Nothing may crash; every failure must be a Lua error. The seed corpus
// (fuzz/corpus/ziploader/) holds small archives: stored, deflated, with data descriptors,
// zip64, and entries that share a local header.
#include "FuzzSupport.h"
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>
#include "lua/ZipLoader.h"
#include "zip/ZipDirectory.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

const size_t kMostPerEntry = 1 << 20; // an entry that inflates further is not read on

void ReadEveryEntry(const wxString& path)
{
    VykCore::ZipDirectory directory;
    VykCore::ReadZipDirectory(path, directory);
    static char buffer[16 * 1024];
    for (const VykCore::ZipEntryPlace& place : directory.entries) {
        VykCore::CZipEntryReader reader;
        if (!reader.Open(path, place)) continue;
        size_t total = 0, n = 0;
        while (total < kMostPerEntry && (n = reader.Read(buffer, sizeof buffer)) > 0) total += n;
        if (reader.AtEnd() && (reader.Failed() || total != place.size)) __builtin_trap();
    }
}

int LoadCopies(lua_State* L)
{
    const auto* loader = static_cast<const VykCore::CZipLoader*>(lua_touserdata(L, 1));
    return VykCore::LoadCallbackLua(L, loader, 2);
}

int Register(lua_State* L)
{
    return VykCore::RegisterZipLoader(L, static_cast<VykCore::CZipLoader*>(lua_touserdata(L, 1)));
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
    const wxString archive = wxString::FromUTF8(path.c_str());
    ReadEveryEntry(archive);

    VykCore::CZipLoader loader(archive);
    std::vector<std::string> names = {"a", "b", "a.b", "m"};
    VykCore::ZipDirectory directory;
    VykCore::ReadZipDirectory(archive, directory);
    for (const VykCore::ZipEntryPlace& place : directory.entries) {
        if (names.size() >= 12) break;
        const wxString module = VykCore::CZipLoader::ModuleName(VykCore::ZipEntryName(place.name));
        if (!module.empty()) names.push_back(std::string(module.utf8_str()));
    }

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    luaL_dostring(L, "package.preload.callback = function() return { searchers = {} } end");
    lua_pushcfunction(L, &Register);
    lua_pushlightuserdata(L, &loader);
    lua_pcall(L, 1, 0, 0);
    lua_settop(L, 0);
    for (const std::string& name : names) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_getfield(L, -1, "package");
        lua_getfield(L, -1, "searchers");
        lua_rawgeti(L, -1, 2); // the zip searcher
        lua_pushlstring(L, name.data(), name.size());
        lua_pcall(L, 1, 1, 0);
        lua_settop(L, 0);
        lua_pushcfunction(L, &LoadCopies);
        lua_pushlightuserdata(L, &loader);
        lua_pushlstring(L, name.data(), name.size());
        lua_pcall(L, 2, 1, 0);
        lua_settop(L, 0);
    }
    lua_close(L);
    return 0;
}
