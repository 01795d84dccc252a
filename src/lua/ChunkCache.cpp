// The process's compiled chunks. Lua raises with longjmp: the functions here that hold C++
// objects call only Lua functions that do not raise (lua_load, lua_dump, lua_pcall, the kit's
// protected pushes); the searcher raises only from its own frame, which holds none.
#include "lua/ChunkCache.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include "platform/Clock.h"

namespace VykCore {

namespace {

struct Entry {
    VykPlatform::FileStamp stamp;
    std::shared_ptr<const std::string> code;
};

const size_t kMaxEntries = 1024;
std::mutex s_lock;
std::atomic<int64_t> s_settleMs{3000};
std::atomic<uint64_t> s_hits{0}, s_stores{0};

std::unordered_map<std::string, Entry>& Entries()
{
    static std::unordered_map<std::string, Entry>* entries = new std::unordered_map<std::string, Entry>;
    return *entries;
}

// Whether the file has not changed for the settle time (so a later write shows in its stamp).
bool Settled(const VykPlatform::FileStamp& stamp)
{
    const int64_t nowNs = VykPlatform::WallClockMicros() * 1000;
    const int64_t latest = stamp.modifiedNs > stamp.changedNs ? stamp.modifiedNs : stamp.changedNs;
    return nowNs - latest >= s_settleMs.load() * 1000000;
}

int DumpWriter(lua_State*, const void* p, size_t size, void* ud)
{
    try {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
        return 0;
    } catch (...) {
        return 1;
    }
}

// luaL_loadfilex(path) run protected: [function or message, status].
int LoadFileStep(lua_State* L)
{
    const char* path = static_cast<const char*>(lua_touserdata(L, 1));
    const int status = luaL_loadfilex(L, path, nullptr);
    lua_pushinteger(L, status);
    return 2;
}

} // namespace

bool LoadCachedChunk(lua_State* L, const std::string& key, const VykPlatform::FileStamp& stamp, const char* chunkName)
{
    std::shared_ptr<const std::string> code;
    try {
        std::lock_guard<std::mutex> g(s_lock);
        const auto it = Entries().find(key);
        if (it == Entries().end()) return false;
        if (it->second.stamp != stamp || !Settled(stamp)) {
            Entries().erase(it);
            return false;
        }
        code = it->second.code;
    } catch (...) {
        return false;
    }
    if (luaL_loadbufferx(L, code->data(), code->size(), chunkName, "b") != LUA_OK) {
        lua_pop(L, 1);
        return false;
    }
    s_hits.fetch_add(1);
    return true;
}

void StoreCachedChunk(lua_State* L, const std::string& key, const VykPlatform::FileStamp& stamp)
{
    if (!lua_isfunction(L, -1) || lua_iscfunction(L, -1) || !Settled(stamp)) return;
    try {
        auto code = std::make_shared<std::string>();
        if (lua_dump(L, DumpWriter, code.get()) != 0) return;
        std::lock_guard<std::mutex> g(s_lock);
        if (Entries().size() >= kMaxEntries) Entries().clear();
        Entries()[key] = Entry{stamp, code};
        s_stores.fetch_add(1);
    } catch (...) {
    }
}

int LoadLuaFileCached(lua_State* L, const char* path)
{
    if (!lua_checkstack(L, 4)) return LUA_ERRMEM;
    VykPlatform::FileStamp before;
    bool stamped = VykPlatform::StampFile(path, before);
    std::string key;
    std::string chunkName;
    try {
        key.assign(path);
        chunkName = "@" + key;
    } catch (...) {
        stamped = false; // no memory to spare for the cache: a plain load
    }
    if (stamped && LoadCachedChunk(L, key, before, chunkName.c_str())) return LUA_OK;

    lua_pushcfunction(L, &LoadFileStep);
    lua_pushlightuserdata(L, const_cast<char*>(path));
    if (lua_pcall(L, 1, 2, 0) != LUA_OK) return LUA_ERRMEM; // the message is on top
    const int status = int(lua_tointeger(L, -1));
    lua_pop(L, 1);
    if (status != LUA_OK) return status;
    VykPlatform::FileStamp after;
    if (stamped && VykPlatform::StampFile(path, after) && after == before) StoreCachedChunk(L, key, before);
    return LUA_OK;
}

namespace {

// Lua's file searcher over the cache; upvalues: the package table, Lua's own searchpath.
int CachedFileSearcher(lua_State* L)
{
    luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    if (lua_tostring(L, -1) == nullptr) luaL_error(L, "'package.%s' must be a string", "path");
    const int path = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_pushvalue(L, 1);
    lua_pushvalue(L, path);
    lua_call(L, 2, 2);
    if (lua_isnil(L, -2)) return 1; // the list of the files tried
    lua_pop(L, 1);
    const char* filename = lua_tostring(L, -1);
    if (LoadLuaFileCached(L, filename) == LUA_OK) {
        lua_pushvalue(L, -2);
        return 2;
    }
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1), filename,
                      lua_tostring(L, -1));
}

} // namespace

void InstallCachedFileSearcher(lua_State* L)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int package = lua_gettop(L);
    lua_getfield(L, package, "searchers");
    lua_getfield(L, package, "searchpath");
    if (lua_istable(L, -2) && lua_iscfunction(L, -1) && lua_rawlen(L, -2) >= 2) {
        lua_pushvalue(L, package);
        lua_insert(L, -2);
        lua_pushcclosure(L, &CachedFileSearcher, 2);
        lua_rawseti(L, -2, 2);
    } else {
        lua_pop(L, 1);
    }
    lua_settop(L, package - 1);
}

ChunkCacheCounts GetChunkCacheCounts()
{
    ChunkCacheCounts c;
    c.hits = s_hits.load();
    c.stores = s_stores.load();
    return c;
}

void SetChunkCacheSettleMs(int64_t ms)
{
    s_settleMs.store(ms < 0 ? 0 : ms);
}

} // namespace VykCore
