// The Lua faces of a domain's security configuration, environment and shared tables
// ("SLB.Dom" members). Argument checks raise from the outer frame; the work runs in the
// kit's guard; nothing raises while the domain's lock is held.
#include "lua/DomConfigLua.h"
#include "common/domain/DomainPrivate.h"
#include <new>
#include <string>
#include <utility>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// luaL_argerror does not return, so code after this check can rely on a string or number at index
// 2. It must be called outside the guard.
void CheckTableName(lua_State* L)
{
    CheckDom(L);
    const int type = lua_type(L, 2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(L, 2, "String table name expected");
}

void CheckKey(lua_State* L)
{
    // nil and a missing key are refused along with tables, functions and userdata.
    const int type = lua_type(L, 3);
    if (type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING)
        luaL_argerror(L, 3, "Lua primitive value expected for table key");
}

// The outcome of a shared-table operation inside the guard: n results, or -1 pending.
int TableResult(DomPrivateData::TableStatus status, const std::string& error, int n)
{
    switch (status) {
    // The operation has already pushed its n results, so the count is simply passed on.
    case DomPrivateData::TableOk: return n;
    case DomPrivateData::TableBusy:
        return slb::Fail("A shared table cannot be changed while it is being copied out of the domain");
    case DomPrivateData::TableFailed: return slb::Fail(error.c_str());
    // Ends in "return 0", no values, which is what TableInit and TableNewindex give. The reading
    // functions handle this status themselves beforehand.
    case DomPrivateData::TableNoRoom: break;
    }
    return 0;
}

// A function of its own because lua_newtable can raise a memory error and therefore goes through
// slb::Protect.
void PushEmptyTable(lua_State* L, void*)
{
    lua_newtable(L);
}

// No C++ exception may cross the Lua frames above it, so a failed allocation becomes false. The
// temporary strings are gone by the time the caller raises its Lua error.
bool AddEntry(Entries* out, const char* k, size_t kl, const char* v, size_t vl) noexcept
{
    try {
        out->emplace_back(std::string(k, kl), std::string(v, vl));
        return true;
    } catch (...) {
        return false;
    }
}

// Arguments: the table and the entries (light userdata); every pair as texts, converted as
// tostring does.
int CollectEnvStep(lua_State* L)
{
    Entries* out = static_cast<Entries*>(lua_touserdata(L, 2));
    luaL_checkstack(L, 5, "environment");
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        size_t kl = 0, vl = 0;
        // luaL_tolstring pushes a new string and leaves the key itself unchanged, which lua_next
        // depends on.
        const char* k = luaL_tolstring(L, -2, &kl);
        // The index is again -2, but the key's text now lies on top, so this is the value.
        const char* v = luaL_tolstring(L, -2, &vl);
        if (!AddEntry(out, k, kl, v, vl)) return luaL_error(L, "not enough memory");
        // Removes the value and both texts and leaves the key for lua_next. The texts had to stay
        // until AddEntry had copied them.
        lua_pop(L, 3);
    }
    return 0;
}

// Collects the pairs of the table at idx protected: a failing conversion (a "__tostring" that
// raises) becomes the pending error, and nothing is changed.
bool CollectEnv(lua_State* L, int idx, Entries& entries)
{
    if (!lua_checkstack(L, 4)) {
        slb::Fail("stack overflow");
        return false;
    }
    lua_pushcfunction(L, CollectEnvStep);
    // The function has already been pushed, so idx must be a positive index; a negative one would
    // now point at another value.
    lua_pushvalue(L, idx);
    lua_pushlightuserdata(L, &entries);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) return true;
    // An error object can be of any type. Its text is used only if it is a string, and Fail reads
    // it before lua_pop releases the value that owns it.
    if (lua_type(L, -1) == LUA_TSTRING)
        slb::Fail(lua_tostring(L, -1));
    else
        slb::Fail("error in a conversion to text");
    lua_pop(L, 1);
    return false;
}

} // namespace

int DomEnvGetLua(lua_State* L)
{
    CheckDom(L);
    // A number is converted to its text here, where a raise is harmless; inside the guard
    // lua_tolstring then finds a string.
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        // Bytes both ways: a value that is not UTF-8 keeps every byte.
        size_t len = 0;
        const char* name = lua_tolstring(L, 2, &len);
        std::string value;
        if (!DomSelf(L)->Body()->EnvGetBytes(std::string(name, len), value)) {
            lua_pushnil(L);
            return 1;
        }
        return slb::PushString(L, value) ? 1 : -1;
    });
}

int DomEnvSetLua(lua_State* L)
{
    CheckDom(L);
    if (!lua_istable(L, 2)) luaL_argerror(L, 2, "table expected");
    return slb::Guard(L, [](lua_State* L) -> int {
        Entries entries;
        // All pairs are collected before the domain is touched, so a failing conversion leaves the
        // old environment in place.
        if (!CollectEnv(L, 2, entries)) return -1;
        if (!DomSelf(L)->Body()->EnvSet(entries)) return slb::Fail("The domain environment could not be replaced");
        return 0;
    });
}

int DomTableInitLua(lua_State* L)
{
    CheckTableName(L);
    if (!lua_istable(L, 3)) luaL_argerror(L, 3, "Lua table expected");
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string error;
        return TableResult(DomSelf(L)->Body()->TableInit(L, 2, 3, &error), error, 0);
    });
}

int DomTableNewindexLua(lua_State* L)
{
    CheckTableName(L);
    CheckKey(L);
    const int type = lua_type(L, 4);
    // nil and a missing value are both allowed. The lua_settop below turns a missing one into nil,
    // so index 4 exists when TableNewindex reads it.
    if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TBOOLEAN && type != LUA_TNUMBER && type != LUA_TSTRING &&
        type != LUA_TTABLE)
        luaL_argerror(L, 4, "Lua primitive value or table expected for table value");
    lua_settop(L, 4);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string error;
        return TableResult(DomSelf(L)->Body()->TableNewindex(L, 2, 3, 4, &error), error, 0);
    });
}

int DomTableIndexLua(lua_State* L)
{
    CheckTableName(L);
    CheckKey(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string error;
        const DomPrivateData::TableStatus status = DomSelf(L)->Body()->TableIndex(L, 2, 3, &error);
        // Answered here with an explicit nil, since TableResult would return no value at all for
        // this status.
        if (status == DomPrivateData::TableNoRoom) {
            lua_pushnil(L);
            return 1;
        }
        return TableResult(status, error, 1);
    });
}

int DomTableKeysLua(lua_State* L)
{
    CheckTableName(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string error;
        const DomPrivateData::TableStatus status = DomSelf(L)->Body()->TableKeys(L, 2, &error);
        // Gives an empty table instead of nil, so a script can loop over the result without
        // testing it first.
        if (status == DomPrivateData::TableNoRoom) return slb::Protect(L, PushEmptyTable, nullptr) ? 1 : -1;
        return TableResult(status, error, 1);
    });
}

int DomTableLenLua(lua_State* L)
{
    CheckTableName(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string error;
        const DomPrivateData::TableStatus status = DomSelf(L)->Body()->TableLen(L, 2, &error);
        // As in TableIndex, the script gets nil, which it can tell from a length of 0.
        if (status == DomPrivateData::TableNoRoom) {
            lua_pushnil(L);
            return 1;
        }
        return TableResult(status, error, 1);
    });
}

void RegisterDomConfigMembers(slb::Class<CDom>& c)
{
    // The three configuration members are bound straight to CDom methods. The others are C
    // functions because they check argument types and work on the Lua stack themselves.
    c.Method("ConfigGet", &CDom::ConfigGet)
        .Method("ConfigIsEmpty", &CDom::ConfigIsEmpty)
        .Method("ConfigSet", &CDom::ConfigSet)
        .CFunction("EnvGet", &DomEnvGetLua)
        .CFunction("EnvSet", &DomEnvSetLua)
        .CFunction("TableIndex", &DomTableIndexLua)
        .CFunction("TableInit", &DomTableInitLua)
        .CFunction("TableKeys", &DomTableKeysLua)
        .CFunction("TableLen", &DomTableLenLua)
        .CFunction("TableNewindex", &DomTableNewindexLua);
}

} // namespace VykCore
