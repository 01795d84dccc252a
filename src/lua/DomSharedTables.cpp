// A domain's shared tables: named tables of the domain state ("sharedTables") that every
// thread reads and writes key by key. Values cross between the caller's state and the
// domain state by deep copy. Everything that may raise in the domain state runs under a
// protected call of the domain state; everything that may raise in the caller's state,
// under one of the caller's state.
#include "lua/DomLuaState.h"
#include "common/domain/DomainPrivate.h"
#include "logging/Log.h"
#include <mutex>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

constexpr int TableOk = DomPrivateData::TableOk;
constexpr int TableNoRoom = DomPrivateData::TableNoRoom;
constexpr int TableBusy = DomPrivateData::TableBusy;
constexpr int TableFailed = DomPrivateData::TableFailed;

// Pushes onto to a copy of a nil, boolean, number or string of from (strings by their bytes).
void PushPrimitive(lua_State* from, int idx, lua_State* to)
{
    switch (lua_type(from, idx)) {
    case LUA_TBOOLEAN: lua_pushboolean(to, lua_toboolean(from, idx)); break;
    case LUA_TNUMBER: lua_pushnumber(to, lua_tonumber(from, idx)); break;
    case LUA_TSTRING: {
        size_t len = 0;
        const char* s = lua_tolstring(from, idx, &len);
        lua_pushlstring(to, s, len);
        break;
    }
    default: lua_pushnil(to); break;
    }
}

struct Job {
    lua_State* from;
    int nameIdx, keyIdx, valueIdx;
    int sharedRef;
    bool copyFailed;
};

// Domain state, protected. Leaves sharedTables[name] (or nil) on the stack.
int LookupStep(lua_State* D)
{
    Job* job = static_cast<Job*>(lua_touserdata(D, 1));
    lua_rawgeti(D, LUA_REGISTRYINDEX, job->sharedRef);
    PushPrimitive(job->from, job->nameIdx, D);
    lua_rawget(D, -2);
    return 1;
}

// Domain state, protected. Leaves sharedTables[name][key] (or nil) on the stack.
int IndexStep(lua_State* D)
{
    Job* job = static_cast<Job*>(lua_touserdata(D, 1));
    lua_rawgeti(D, LUA_REGISTRYINDEX, job->sharedRef);
    PushPrimitive(job->from, job->nameIdx, D);
    lua_rawget(D, -2);
    if (!lua_istable(D, -1)) {
        lua_pushnil(D);
        return 1;
    }
    PushPrimitive(job->from, job->keyIdx, D);
    lua_rawget(D, -2);
    return 1;
}

// Pushes onto D the deep copy of the caller's value at idx, with the cache at cache (a
// table value) or directly (any other value). False when a table could not be copied.
bool PushCopyIn(Job* job, lua_State* D, int idx, int cache)
{
    if (lua_type(job->from, idx) != LUA_TTABLE) {
        PushPrimitive(job->from, idx, D);
        return true;
    }
    return PushLuaValue(job->from, idx, D, cache) && !lua_isnil(D, -1);
}

// Domain state, protected: sharedTables[name][key] = copy of value (nil removes the key).
int NewindexStep(lua_State* D)
{
    Job* job = static_cast<Job*>(lua_touserdata(D, 1));
    lua_rawgeti(D, LUA_REGISTRYINDEX, job->sharedRef);  // 2
    PushPrimitive(job->from, job->nameIdx, D);           // 3
    lua_pushvalue(D, 3);
    lua_rawget(D, 2);                                    // 4
    if (!lua_istable(D, 4)) {
        lua_pop(D, 1);
        lua_newtable(D);
        lua_pushvalue(D, 3);
        lua_pushvalue(D, 4);
        lua_rawset(D, 2);
    }
    // Key and value share one copy-tracking table.
    lua_newtable(D);                                     // 5
    PushPrimitive(job->from, job->keyIdx, D);            // 6
    if (!PushCopyIn(job, D, job->valueIdx, 5)) {
        job->copyFailed = true;
        return 0;
    }
    lua_rawset(D, 4);
    return 0;
}

// Domain state, protected: sharedTables[name] = deep copy of the table.
int InitStep(lua_State* D)
{
    Job* job = static_cast<Job*>(lua_touserdata(D, 1));
    lua_rawgeti(D, LUA_REGISTRYINDEX, job->sharedRef);  // 2
    lua_newtable(D);                                     // 3
    PushPrimitive(job->from, job->nameIdx, D);           // 4
    if (!PushCopyIn(job, D, job->valueIdx, 3)) {
        job->copyFailed = true;
        return 0;
    }
    lua_rawset(D, 2);
    return 0;
}

// Caller's state, protected: a copy of the domain value at valueIdx of D.
struct OutJob {
    lua_State* D;
    int idx;
    bool keys;  // the keys of the table at idx, as an array
};

int CopyOutStep(lua_State* L)
{
    OutJob* job = static_cast<OutJob*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_State* D = job->D;
    if (!job->keys && lua_type(D, job->idx) != LUA_TTABLE) {
        PushPrimitive(D, job->idx, L);
        return 1;
    }
    lua_newtable(L);  // 1: the copy-tracking table
    if (!job->keys) {
        PushLuaValue(D, job->idx, L, 1);
        return 1;
    }
    lua_newtable(L);  // 2: the keys
    int n = 0;
    if (lua_istable(D, job->idx)) {
        luaL_checkstack(L, 4, "shared table keys");
        lua_pushnil(D);
        while (lua_next(D, job->idx)) {
            lua_pop(D, 1);
            PushLuaValue(D, lua_gettop(D), L, 1);
            lua_rawseti(L, 2, ++n);
        }
    }
    return 1;
}

void TakeError(lua_State* L, std::string* error)
{
    if (error) {
        const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        try {
            error->assign(s ? s : "error in a shared-table operation");
        } catch (...) {
        }
    }
    lua_pop(L, 1);
}

// Runs step(job) protected in D with nresults results.
bool RunInDom(lua_State* D, lua_CFunction step, Job* job, int nresults, std::string* error)
{
    lua_pushcfunction(D, step);
    lua_pushlightuserdata(D, job);
    if (lua_pcall(D, 1, nresults, 0) == LUA_OK) return true;
    TakeError(D, error);
    return false;
}

// The domain state itself holds the tables: its values need no copy, and its stack indices
// would not reach into the protected steps.
int FromDomState(std::string* error)
{
    if (error) *error = "shared tables are not reached from the domain's own state";
    return TableFailed;
}

} // namespace

void CDomLuaState::WarnNoStackRoom()
{
    std::string id;
    if (!m_body.Get("uuid", DomPrivateData::KindString, &id)) id = "<zero>";
    VYK_LOG(wxLOG_Warning, "Out of stack space for Lua interpreter in dom %s", wxString::FromUTF8(id.c_str()));
}

int CDomLuaState::TableInit(lua_State* from, int nameIdx, int tableIdx, std::string* error)
{
    Job job{from, lua_absindex(from, nameIdx), 0, lua_absindex(from, tableIdx), m_sharedTablesRef, false};
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    lua_State* const D = m_L;
    if (from == D) return FromDomState(error);
    if (!lua_checkstack(D, 4) || !lua_checkstack(from, 4)) {
        WarnNoStackRoom();
        return TableNoRoom;
    }
    if (!RunInDom(D, InitStep, &job, 0, error)) return TableFailed;
    if (job.copyFailed) {
        if (error) *error = "the table could not be copied into the domain";
        return TableFailed;
    }
    return TableOk;
}

int CDomLuaState::TableNewindex(lua_State* from, int nameIdx, int keyIdx, int valueIdx,
                                                          std::string* error)
{
    Job job{from, lua_absindex(from, nameIdx), lua_absindex(from, keyIdx), lua_absindex(from, valueIdx),
            m_sharedTablesRef, false};
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    lua_State* const D = m_L;
    if (from == D) return FromDomState(error);
    // A write from a finaliser that a copy out of this domain ran would change a table while
    // the copy walks it.
    if (m_copyOutDepth > 0) return TableBusy;
    if (!lua_checkstack(D, 5) || !lua_checkstack(from, 4)) {
        WarnNoStackRoom();
        return TableNoRoom;
    }
    if (!RunInDom(D, NewindexStep, &job, 0, error)) return TableFailed;
    if (job.copyFailed) {
        if (error) *error = "the value could not be copied into the domain";
        return TableFailed;
    }
    return TableOk;
}

namespace {

// Copies the domain value at the top of D (popped) onto from, protected in from.
bool CopyOut(lua_State* D, lua_State* from, bool keys, int& depth, std::string* error)
{
    const int idx = lua_gettop(D);
    const int type = lua_type(D, idx);
    if (!keys && type != LUA_TTABLE && type != LUA_TSTRING) {
        // No allocation in from: pushed as it is.
        PushPrimitive(D, idx, from);
        lua_pop(D, 1);
        return true;
    }
    OutJob job{D, idx, keys};
    ++depth;
    lua_pushcfunction(from, CopyOutStep);
    lua_pushlightuserdata(from, &job);
    const bool ok = lua_pcall(from, 1, 1, 0) == LUA_OK;
    --depth;
    if (!ok) TakeError(from, error);
    lua_pop(D, 1);
    return ok;
}

} // namespace

int CDomLuaState::TableCopyOut(lua_State* from, int nameIdx, int keyIdx, bool keys,
                                                         std::string* error)
{
    Job job{from, lua_absindex(from, nameIdx), keys ? 0 : lua_absindex(from, keyIdx), 0, m_sharedTablesRef, false};
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    lua_State* const D = m_L;
    if (from == D) return FromDomState(error);
    const int top = lua_gettop(D);
    if (!lua_checkstack(D, 4) || !lua_checkstack(from, 4)) {
        WarnNoStackRoom();
        return TableNoRoom;
    }
    if (!RunInDom(D, keys ? LookupStep : IndexStep, &job, 1, error)) return TableFailed;
    const bool ok = CopyOut(D, from, keys, m_copyOutDepth, error);
    lua_settop(D, top);
    return ok ? TableOk : TableFailed;
}

int CDomLuaState::TableIndex(lua_State* from, int nameIdx, int keyIdx, std::string* error)
{
    return TableCopyOut(from, nameIdx, keyIdx, false, error);
}

int CDomLuaState::TableKeys(lua_State* from, int nameIdx, std::string* error)
{
    return TableCopyOut(from, nameIdx, 0, true, error);
}

int CDomLuaState::TableLen(lua_State* from, int nameIdx, std::string* error)
{
    Job job{from, lua_absindex(from, nameIdx), 0, 0, m_sharedTablesRef, false};
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    lua_State* const D = m_L;
    if (from == D) return FromDomState(error);
    const int top = lua_gettop(D);
    if (!lua_checkstack(D, 2) || !lua_checkstack(from, 2)) {
        WarnNoStackRoom();
        return TableNoRoom;
    }
    if (!RunInDom(D, LookupStep, &job, 1, error)) return TableFailed;
    if (lua_istable(D, -1))
        lua_pushinteger(from, lua_Integer(lua_rawlen(D, -1)));
    else
        lua_pushnil(from);
    lua_settop(D, top);
    return TableOk;
}

} // namespace VykCore
