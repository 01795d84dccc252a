// The process's compiled chunks. Lua raises with longjmp: the functions here that hold C++
// objects call only Lua functions that do not raise (lua_load, lua_dump, lua_pcall, the kit's
// protected pushes); the searcher raises only from its own frame, which holds none.
#include "lua/ChunkCache.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <luaconf.h>
}
#include "platform/Clock.h"
#include "slb/Slb.h"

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

namespace {

// LoadLuaFileCached with the file's stamp already taken (stamped: whether it could be).
int LoadStampedFile(lua_State* L, const char* path, bool stamped, const VykPlatform::FileStamp& before)
{
    if (!lua_checkstack(L, 4)) return LUA_ERRMEM;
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

} // namespace

int LoadLuaFileCached(lua_State* L, const char* path)
{
    VykPlatform::FileStamp before;
    const bool stamped = VykPlatform::StampFile(path, before);
    return LoadStampedFile(L, path, stamped, before);
}

namespace {

namespace slb = VykPlatform::slb;

// The interpreter's own marks of a search path (its loadlib's LUA_PATH_SEP and LUA_PATH_MARK).
const char kPathSep = ';';
const char kPathMark = '?';

// What the search of package.path found.
struct SearchResult {
    bool found = false;
    bool stamped = false;
    VykPlatform::FileStamp stamp;
};

// package.searchpath(name, path) as Lua's file searcher calls it, with the files tried by
// opening them as Lua's own does (readable: opens for reading) and the stamp of the one found
// taken from that opening: the templates of path between ";" in order, each "?" replaced by
// the name whose dots became the directory separator; the first readable file wins. Pushes its
// name (result->found), or else the text "\n\tno file 'F'" for every file F tried. Raises
// nothing: -1 with the error pending when the text cannot be made.
int SearchPath(lua_State* L, const char* name, const char* path, SearchResult* result)
{
    try {
        std::string module(name);
        for (char& c : module)
            if (c == '.') c = *LUA_DIRSEP;
        std::string tried;
        std::string file;
        const char* p = path;
        for (;;) {
            while (*p == kPathSep) ++p;
            if (*p == '\0') break;
            const char* end = std::strchr(p, kPathSep);
            if (!end) end = p + std::strlen(p);
            file.clear();
            for (const char* c = p; c < end; ++c) {
                if (*c == kPathMark)
                    file += module;
                else
                    file += *c;
            }
            p = end;
            if (VykPlatform::StampReadableFile(file.c_str(), result->stamp, &result->stamped)) {
                result->found = true;
                return slb::PushBytes(L, file.data(), file.size()) ? 1 : -1;
            }
            tried += "\n\tno file '";
            tried += file;
            tried += "'";
        }
        return slb::PushBytes(L, tried.data(), tried.size()) ? 1 : -1;
    } catch (...) {
        return slb::Fail("not enough memory");
    }
}

// Lua's file searcher over the cache; upvalue: the package table.
int CachedFileSearcher(lua_State* L)
{
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, lua_upvalueindex(1), "path");
    const char* path = lua_tostring(L, -1);
    if (path == nullptr) luaL_error(L, "'package.%s' must be a string", "path");
    SearchResult found;
    if (SearchPath(L, name, path, &found) < 0) slb::RaisePending(L);
    if (!found.found) return 1; // the list of the files tried
    const char* filename = lua_tostring(L, -1);
    if (LoadStampedFile(L, filename, found.stamped, found.stamp) == LUA_OK) {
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
    if (lua_istable(L, -1) && lua_rawlen(L, -1) >= 2) {
        lua_pushvalue(L, package);
        lua_pushcclosure(L, &CachedFileSearcher, 1);
        lua_rawseti(L, -2, 2);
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
