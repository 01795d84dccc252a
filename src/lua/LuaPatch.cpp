// The UTF-8 path patch. Lua raises with longjmp: the functions that raise keep no C++ object
// alive in their frames (traces build their texts in temporaries of one statement; converted
// arguments are pushed with the kit's protected push).
#include "lua/LuaPatch.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include <wx/string.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include "common/Utf8Text.h"
#include "logging/Log.h"
#include "lua/ZipLoader.h"
#include "platform/FileStamp.h"
#include "platform/SharedLibrary.h"
#include "slb/Slb.h"

namespace {

namespace slb = VykPlatform::slb;

const wchar_t* const kMask = L"LuaPatch";

// A trace of this file's mask; a failure to log (no memory) never escapes into Lua's frames.
template <class... A>
void Trace(const char* format, A... args) noexcept
{
    try {
        VYK_TRACE(kMask, format, args...);
    } catch (...) {
    }
}
const char* const kLfsFunctions[] = {"attributes", "chdir", "dir", "mkdir", "rmdir", "symlinkattributes"};

// Traces the failure and raises it; the error carries the same text.
int PatchFailed(lua_State* L, const char* format, const char* what)
{
    Trace(format, what);
    return luaL_error(L, format, what);
}

// Replaces the function on top of the stack by its wrapper (function, name, argument 1).
void PushWrapper(lua_State* L, const char* name)
{
    lua_pushstring(L, name);
    lua_pushinteger(L, 1);
    lua_pushcclosure(L, &LuaPatchForWin::PreprocessedFunction, 3);
}

void WrapGlobal(lua_State* L, const char* name)
{
    Trace("overwriting lua function: %s", name);
    lua_getglobal(L, name);
    if (!lua_isfunction(L, -1)) PatchFailed(L, "ERROR: %s function doesn't load yet, overwriting failed.", name);
    PushWrapper(L, name);
    lua_setglobal(L, name);
}

// Wraps table[name] in place, the table at idx; `prefix` names the table in traces.
void WrapField(lua_State* L, int idx, const char* prefix, const char* name)
{
    if (std::strcmp(prefix, "os") == 0)
        Trace("overwriting lua function: os.%s", name);
    else
        Trace("overwriting lua function: lfs.%s", name);
    lua_getfield(L, idx, name);
    if (!lua_isfunction(L, -1)) {
        if (std::strcmp(prefix, "os") == 0) PatchFailed(L, "ERROR: os.%s function doesn't load yet, overwriting failed.", name);
        PatchFailed(L, "ERROR: lfs.%s function doesn't load yet, overwriting failed.", name);
    }
    PushWrapper(L, name);
    lua_setfield(L, idx, name);
}

// require(name) in protected mode; the module or the error text on top; true on success.
bool RequireProtected(lua_State* L, const char* name)
{
    lua_getglobal(L, "require");
    lua_pushstring(L, name);
    return lua_pcall(L, 1, 1, 0) == LUA_OK;
}

// ---- "lfs", resolved once per process ----
//
// Every worker's interpreter requires "lfs" for the patch: Lua's searchers would look for it in
// every folder of package.path and package.cpath and open the C module again. The module that a
// search found is kept with what decided the search (the two paths, the searchers in order) and
// the library file's stamp; a state with the same paths and searchers, no "lfs" preloaded and no
// zip archive holding it gets the same module's entry point called as require calls it.

struct LfsResolution {
    std::string path, cpath;
    std::vector<lua_CFunction> searchers;
    std::string file;
    VykPlatform::FileStamp stamp;
    lua_CFunction open = nullptr;
};

const size_t kMaxResolutions = 16;
std::mutex s_lfsLock;
// Never shrinks: a resolution found once stays valid for the states that match it.
std::deque<LfsResolution>& Resolutions()
{
    static std::deque<LfsResolution>* list = new std::deque<LfsResolution>;
    return *list;
}

std::string StringAt(lua_State* L, int idx)
{
    size_t len = 0;
    const char* s = lua_type(L, idx) == LUA_TSTRING ? lua_tolstring(L, idx, &len) : nullptr;
    return s ? std::string(s, len) : std::string();
}

// The searchers at idx as entry points; false when one of them is no C function or is a zip
// searcher whose archives hold the module (the search then depends on more than the paths).
bool SearcherList(lua_State* L, int idx, const char* module, std::vector<lua_CFunction>& out)
{
    const size_t n = lua_rawlen(L, idx);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, int(i));
        const lua_CFunction fn = lua_tocfunction(L, -1);
        bool finds = false;
        const bool zip = fn && VykCore::IsZipModuleSearcher(L, -1, module, &finds);
        lua_pop(L, 1);
        if (!fn || (zip && finds)) return false;
        if (!zip) out.push_back(fn);
    }
    return true;
}

// The resolution that matches the state (package.path, package.cpath and package.searchers at
// base, base + 1, base + 2), or null. Raises nothing.
const LfsResolution* FindLfs(lua_State* L, int base) noexcept
{
    try {
        std::vector<lua_CFunction> searchers;
        if (!SearcherList(L, base + 2, "lfs", searchers)) return nullptr;
        const std::string path = StringAt(L, base), cpath = StringAt(L, base + 1);
        std::lock_guard<std::mutex> g(s_lfsLock);
        for (const LfsResolution& r : Resolutions()) {
            if (r.path != path || r.cpath != cpath || r.searchers != searchers) continue;
            VykPlatform::FileStamp now;
            return VykPlatform::StampFile(r.file.c_str(), now) && now == r.stamp ? &r : nullptr;
        }
    } catch (...) {
    }
    return nullptr;
}

// Keeps what a search of this state found: the file at fileIdx (package.cpath's match; the Lua
// path had none). Raises nothing.
void KeepLfs(lua_State* L, int base, int fileIdx) noexcept
{
    try {
        LfsResolution r;
        if (!SearcherList(L, base + 2, "lfs", r.searchers)) return;
        r.path = StringAt(L, base);
        r.cpath = StringAt(L, base + 1);
        r.file = StringAt(L, fileIdx);
        if (r.file.empty() || !VykPlatform::StampFile(r.file.c_str(), r.stamp)) return;
        std::lock_guard<std::mutex> g(s_lfsLock);
        if (Resolutions().size() >= kMaxResolutions) return;
        for (const LfsResolution& known : Resolutions())
            if (known.path == r.path && known.cpath == r.cpath && known.searchers == r.searchers) return;
        r.open = reinterpret_cast<lua_CFunction>(VykPlatform::KeepLibrarySymbol(r.file.c_str(), "luaopen_lfs"));
        if (r.open) Resolutions().push_back(std::move(r));
    } catch (...) {
    }
}

// What require does once its searchers gave the loader: (resolution) -> the module.
int RequireResolvedStep(lua_State* L)
{
    const LfsResolution* r = static_cast<const LfsResolution*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    lua_pushcfunction(L, r->open);
    lua_pushliteral(L, "lfs");
    lua_pushstring(L, r->file.c_str());
    lua_call(L, 2, 1);
    if (!lua_isnil(L, -1)) lua_setfield(L, 1, "lfs");
    lua_getfield(L, 1, "lfs");
    if (lua_isnil(L, -1)) {
        lua_pushboolean(L, 1);
        lua_pushvalue(L, -1);
        lua_setfield(L, 1, "lfs");
    }
    return 1;
}

// package.searchpath(name, package[field]) -> the file or nil, protected: [result].
int SearchPathStep(lua_State* L)
{
    lua_getfield(L, 1, "searchpath");
    lua_pushliteral(L, "lfs");
    lua_getfield(L, 1, lua_tostring(L, 2));
    lua_call(L, 2, 1);
    return 1;
}

bool RequireProtected(lua_State* L, const char* name);

// require "lfs" with the process's resolution: the module or the error text on top; true on
// success. Whatever the resolution does not cover goes through require itself.
bool RequireLfs(lua_State* L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    const bool loadedTable = lua_istable(L, -1);
    if (loadedTable) lua_getfield(L, -1, "lfs");
    const bool loaded = loadedTable && lua_toboolean(L, -1);
    lua_settop(L, lua_gettop(L) - (loadedTable ? 2 : 1));
    lua_getglobal(L, "package");
    const int base = lua_gettop(L) + 1;
    bool plain = loaded || !lua_istable(L, -1);
    if (!plain) {
        lua_getfield(L, -1, "preload");
        plain = !lua_istable(L, -1);
        if (!plain) {
            lua_getfield(L, -1, "lfs");
            plain = !lua_isnil(L, -1);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    if (!plain) {
        lua_getfield(L, base - 1, "path");
        lua_getfield(L, base - 1, "cpath");
        lua_getfield(L, base - 1, "searchers");
        plain = lua_type(L, base) != LUA_TSTRING || lua_type(L, base + 1) != LUA_TSTRING || !lua_istable(L, base + 2);
    }
    if (plain) {
        lua_settop(L, base - 2);
        return RequireProtected(L, "lfs");
    }
    if (const LfsResolution* r = FindLfs(L, base)) {
        lua_pushcfunction(L, &RequireResolvedStep);
        lua_pushlightuserdata(L, const_cast<LfsResolution*>(r));
        const bool ok = lua_pcall(L, 1, 1, 0) == LUA_OK;
        lua_replace(L, base - 1);
        lua_settop(L, base - 1);
        return ok;
    }
    if (!RequireProtected(L, "lfs")) {
        lua_replace(L, base - 1);
        lua_settop(L, base - 1);
        return false;
    }
    const int module = lua_gettop(L);
    // Found on the native path alone: that file's entry point serves the next states.
    bool viaC = false;
    lua_pushcfunction(L, &SearchPathStep);
    lua_pushvalue(L, base - 1);
    lua_pushliteral(L, "path");
    if (lua_pcall(L, 2, 1, 0) == LUA_OK && lua_isnil(L, -1)) {
        lua_pushcfunction(L, &SearchPathStep);
        lua_pushvalue(L, base - 1);
        lua_pushliteral(L, "cpath");
        viaC = lua_pcall(L, 2, 1, 0) == LUA_OK && lua_type(L, -1) == LUA_TSTRING;
    }
    if (viaC) KeepLfs(L, base, lua_gettop(L));
    lua_pushvalue(L, module);
    lua_replace(L, base - 1);
    lua_settop(L, base - 1);
    return true;
}

const char* ErrorText(lua_State* L)
{
    const char* text = lua_tostring(L, -1);
    return text ? text : "(error object is not a string)";
}

bool IsPenlightName(lua_State* L, int idx)
{
    if (lua_type(L, idx) != LUA_TSTRING) return false;
    size_t len = 0;
    const char* key = lua_tolstring(L, idx, &len);
    return (len == 2 && std::memcmp(key, "pl", 2) == 0) || (len > 3 && std::memcmp(key, "pl.", 3) == 0);
}

// Reloads every loaded "pl" module once. The names are collected first, so modules that the
// reloading loads for the first time are left alone (and the walk is not disturbed).
void ReloadPenlight(lua_State* L)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_getfield(L, -1, "loaded");
    lua_remove(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int loaded = lua_gettop(L);
    lua_newtable(L);
    const int names = loaded + 1;
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, loaded)) {
        lua_pop(L, 1);
        if (IsPenlightName(L, -1)) {
            lua_pushvalue(L, -1);
            lua_rawseti(L, names, ++count);
        }
    }
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, names, i);
        const char* name = lua_tostring(L, -1);
        Trace("reload %s", name);
        lua_pushnil(L);
        lua_setfield(L, loaded, name);
        if (!RequireProtected(L, name)) {
            Trace("require %s failed. ERROR: %s", name, ErrorText(L));
            luaL_error(L, "require %s failed. ERROR: %s", name, ErrorText(L));
        }
        lua_pop(L, 2);
    }
    lua_pop(L, 2);
}

// Pushes the argument in the process's encoding; false with the error pending when it cannot be
// pushed (the caller raises it once this frame's objects are gone).
bool PushConverted(lua_State* L, const char* text)
{
    return slb::CallInner(L, [text](lua_State* S) {
        const std::string converted = LuaPatchForWin::ToCurrentLocaleEncoding(text);
        return slb::PushCString(S, converted.c_str()) ? 1 : -1;
    }) == 1;
}

} // namespace

int LuaPatchForWin::LuaPatch(lua_State* L)
{
    Trace("start overwriting lua function");
    WrapGlobal(L, "loadfile");
    WrapGlobal(L, "dofile");

    lua_getglobal(L, "os");
    if (lua_isnil(L, -1)) PatchFailed(L, "ERROR: module %s doesn't load yet, overwriting failed.", "os");
    WrapField(L, lua_gettop(L), "os", "execute");
    lua_pop(L, 1);

    if (!RequireLfs(L)) {
        Trace("lua pcall failed, ERROR: %s, overwriting failed.", ErrorText(L));
        return luaL_error(L, "lua pcall failed, ERROR: %s, overwriting failed.", ErrorText(L));
    }
    if (!lua_istable(L, -1)) PatchFailed(L, "ERROR: module %s doesn't load yet, overwriting failed.", "lfs");
    const int lfs = lua_gettop(L);
    for (const char* name : kLfsFunctions) WrapField(L, lfs, "lfs", name);
    lua_pop(L, 1);

    ReloadPenlight(L);
    Trace("finished overwriting lua function");
    return 0;
}

int LuaPatchForWin::PreprocessedFunction(lua_State* L)
{
    const int n = lua_gettop(L);
    const char* name = lua_tostring(L, lua_upvalueindex(2));
    const lua_Integer convert = lua_tointeger(L, lua_upvalueindex(3));
    luaL_checkstack(L, n + 1, "too many arguments");
    lua_pushvalue(L, lua_upvalueindex(1));
    if (!lua_isfunction(L, -1)) {
        Trace("ERROR: Unable to load %s() function for patch", name ? name : "?");
        return luaL_error(L, "Unable to load %s() function for patch", name ? name : "?");
    }
    for (int i = 1; i <= n; ++i) {
        const char* arg = luaL_checkstring(L, i);
        if (i == convert) {
            if (!PushConverted(L, arg)) return VykPlatform::slb::RaisePending(L);
        } else
            lua_pushstring(L, arg);
    }
    if (lua_pcall(L, n, LUA_MULTRET, 0) != LUA_OK) {
        Trace("lua pcall failed, ERROR: %s", ErrorText(L));
        return lua_error(L);
    }
    return lua_gettop(L) - n;
}

std::string LuaPatchForWin::ToCurrentLocaleEncoding(const char* utf8)
{
    VYK_TRACE(kMask, "convert to current locale encoding, str: %s", wxString::FromUTF8(utf8 ? utf8 : ""));
    std::string converted = ToCurrentLocaleEncoding(std::string(utf8 ? utf8 : ""));
    VYK_TRACE(kMask, "converted str: %s", wxString::FromUTF8(converted.c_str()));
    return converted;
}

std::string LuaPatchForWin::ToCurrentLocaleEncoding(const std::string& utf8)
{
    // The process's multibyte encoding is UTF-8 here: legal UTF-8 converts to itself.
    return VykCore::IsValidUtf8(utf8.data(), utf8.size()) ? utf8 : std::string();
}

int luaopen_vyk_core_pathpatch(lua_State* L)
{
    LuaPatchForWin::LuaPatch(L);
    lua_pushboolean(L, 1);
    return 1;
}
