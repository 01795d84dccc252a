// SLB.HostStart and SLB.HostStop: the host's start-up (HostStartup, as vy_agent runs it) for a
// script of an interpreter that no host started.
#include "lua/HostLua.h"
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <wx/thread.h>
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "lua/RootLua.h"
#include "lua/ZipLoader.h"
#include "msw/HostStartup.h"
#include "platform/File.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// The options SLB.HostStart takes, in the order they are read onto the stack.
enum OptionIndex {
    kWork, kLuaPath, kLuaCPath, kZipPath, kLogName, kName, kPlatformRoot, kSecrets, kCrashDump, kTrace, kOptionCount
};
const char* const kOptionNames[kOptionCount] = {"work",    "luaPath", "luaCPath",  "zipPath", "logName",
                                                "name",    "platformRoot", "secrets", "crashDump", "trace"};

const char kSentinel[] = "vyk_core.host";

// The host a script started; made and stopped on the main thread (or at the process's exit).
std::mutex s_hostLock;
HostStartup* s_host = nullptr;
// Counts the starts: a state's sentinel ends only the host that state started.
lua_Integer s_generation = 0;
bool s_atExit = false;

std::string LibraryFolder()
{
    const std::string path = VykPlatform::LibraryPath();
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The host's end (only of the start `generation` when not 0); false (the host is kept) while
// a thread of the library still runs.
bool StopHost(lua_Integer generation = 0) noexcept
{
    try {
        std::lock_guard<std::mutex> g(s_hostLock);
        if (!s_host || (generation && generation != s_generation)) return true;
        // The script's handles of the domains may outlive the host (and close their databases
        // when collected): SQLite's process-wide state stays.
        if (!s_host->Stop(false)) return false;
        delete s_host;
        s_host = nullptr;
        return true;
    } catch (...) {
        return false;
    }
}

void StopAtExit()
{
    StopHost();
    FlushLogIfOurs();
}

// "__gc" of the sentinel: the interpreter that started the host closes.
int SentinelGc(lua_State* L)
{
    const lua_Integer* generation = static_cast<const lua_Integer*>(lua_touserdata(L, 1));
    if (!generation) return 0;
    StopHost(*generation);
    FlushLogIfOurs();
    return 0;
}

// Options from the stack at base.. (strings or nil), then the start-up. Leaves dom0, its
// "app.lua.path" and "app.lua.cpath" and the start's number, or nil and the message.
int StartInner(lua_State* L, int base)
{
    HostOptions o;
    std::string* const fields[kOptionCount] = {&o.work, &o.luaPath, &o.luaCPath,     &o.zipPath,   &o.logName,
                                               &o.name, &o.platformRoot, &o.secrets, &o.crashDump, &o.trace};
    bool* const given[kOptionCount] = {nullptr,   &o.haveLuaPath, &o.haveLuaCPath,  &o.haveZipPath, &o.haveLogName,
                                       &o.haveName, nullptr,      nullptr,          &o.haveCrashDump, &o.haveTrace};
    for (int i = 0; i < kOptionCount; ++i) {
        size_t len = 0;
        const char* s = lua_tolstring(L, base + i, &len); // strings only: never raises
        if (!s) continue;
        fields[i]->assign(s, len);
        if (given[i]) *given[i] = true;
    }
    o.binFolder = LibraryFolder();
    o.systemLuaPath = LUA_PATH_DEFAULT;
    o.systemLuaCPath = LUA_CPATH_DEFAULT;
    o.program = "vyk_core";
    std::string error;
    // Off the main thread (a service, a worker) nothing waits for the lock: the main thread may
    // hold it while it waits for that very thread.
    if (!wxThread::IsMain()) {
        lua_pushnil(L);
        return slb::PushCString(L, "the host starts on the main thread only") ? 2 : -1;
    }
    std::lock_guard<std::mutex> g(s_hostLock);
    if (s_host || CDom::Dom0()) {
        error = "dom0 exists already: the host has started";
    } else {
        std::unique_ptr<HostStartup> host(new HostStartup);
        if (host->Start(o, &error)) {
            s_host = host.release();
            if (!s_atExit) s_atExit = std::atexit(StopAtExit) == 0;
            std::string path, cpath;
            s_host->Dom0()->Get("app.lua.path", path);
            s_host->Dom0()->Get("app.lua.cpath", cpath);
            if (!PushDomValue(L, s_host->Dom0()) || !slb::PushString(L, path) || !slb::PushString(L, cpath)) return -1;
            lua_pushinteger(L, ++s_generation);
            return 4;
        }
    }
    lua_pushnil(L);
    return slb::PushString(L, error) ? 2 : -1;
}

int StopInner(lua_State* L)
{
    if (!wxThread::IsMain()) {
        lua_pushnil(L);
        return slb::PushCString(L, "the host stops on the main thread only") ? 2 : -1;
    }
    if (StopHost()) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    return slb::PushCString(L, "a thread of the library is still running") ? 2 : -1;
}

void SetPackageField(lua_State* L, const char* field, int valueIndex)
{
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, valueIndex);
        lua_setfield(L, -2, field);
    }
    lua_pop(L, 1);
}

} // namespace

int HostStartLua(lua_State* L)
{
    constexpr int base = 2;
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 1);
    for (int i = 0; i < kOptionCount; ++i) {
        lua_getfield(L, 1, kOptionNames[i]);
        const int t = lua_type(L, -1);
        if (t != LUA_TNIL && t != LUA_TSTRING)
            return luaL_error(L, "bad argument #1 to 'HostStart' (field '%s' must be a string)", kOptionNames[i]);
    }
    const int results = slb::Guard(L, [](lua_State* S) { return StartInner(S, base); });
    if (results != 4) return results;
    const int dom0 = lua_gettop(L) - 3;
    // What vy_agent gives its script: the globals dom0 and dom, the given search paths (each
    // followed by the system's), and the module archives.
    lua_pushvalue(L, dom0);
    lua_setglobal(L, "dom0");
    lua_pushvalue(L, dom0);
    lua_setglobal(L, "dom");
    if (!lua_isnil(L, base + kLuaPath)) SetPackageField(L, "path", dom0 + 1);
    if (!lua_isnil(L, base + kLuaCPath)) SetPackageField(L, "cpath", dom0 + 2);
    if (!lua_isnil(L, base + kZipPath)) {
        CDom* host = CDom::Dom0();
        if (host) InstallZipLoader(L, host->ZipLoader());
    }
    // The host ends with this interpreter unless the script ends it first.
    const lua_Integer generation = lua_tointeger(L, dom0 + 3);
    *static_cast<lua_Integer*>(lua_newuserdata(L, sizeof generation)) = generation;
    lua_newtable(L);
    lua_pushcfunction(L, &SentinelGc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kSentinel);
    lua_settop(L, dom0);
    return 1;
}

int HostStopLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) { return StopInner(S); });
}

} // namespace VykCore
