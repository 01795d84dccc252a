// The Lua class "SLB.Dom": domain handles for scripts.
//
// Every function follows one discipline: Lua arguments are checked (and errors raised) in
// the outer frame while no C++ object is alive; the C++ work runs in an inner function
// that catches every exception and returns a status; no lock is held while a Lua call that
// may raise runs.
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

const char* const kDomClass = "SLB.Dom";
const char* const kDomExpected = "Dom object expected";
const char* const kNullObject = "Expected non-null object(SLB.Dom) as first argument to method call";

// Storage of a domain userdata.
enum DomStorage { kEmpty = 0, kOwned = 1, kReference = 2, kConstReference = 3 };

struct DomUserdata {
    int storage;
    CDom* ptr;
    alignas(CDom) unsigned char value[sizeof(CDom)];
};

// Error text of a failed inner call, raised by the outer frame.
thread_local char t_error[256];

int Failed(const std::exception* e)
{
    std::snprintf(t_error, sizeof t_error, "%s", e ? e->what() : "unknown native exception");
    return -1;
}

#define VYK_INNER_TRY try {
#define VYK_INNER_CATCH                                   \
    }                                                     \
    catch (const std::exception& e) { return Failed(&e); } \
    catch (...) { return Failed(nullptr); }

int RaiseFailed(lua_State* L)
{
    lua_pushstring(L, t_error);
    return lua_error(L);
}

// A new, empty domain userdata with the class metatable; filled by an inner function.
DomUserdata* NewDomUserdata(lua_State* L)
{
    auto* ud = static_cast<DomUserdata*>(lua_newuserdata(L, sizeof(DomUserdata)));
    ud->storage = kEmpty;
    ud->ptr = nullptr;
    DefineDomClass(L);
    lua_setmetatable(L, -2);
    return ud;
}

int CopyInto(DomUserdata* ud, const CDom& dom) noexcept
{
    VYK_INNER_TRY
    ud->ptr = new (ud->value) CDom(dom);
    ud->storage = kOwned;
    return 0;
    VYK_INNER_CATCH
}

int DomGc(lua_State* L)
{
    auto* ud = static_cast<DomUserdata*>(luaL_testudata(L, 1, kDomClass));
    if (ud && ud->storage == kOwned) {
        ud->storage = kEmpty;
        ud->ptr->~CDom();
        ud->ptr = nullptr;
    }
    return 0;
}

// The domain of argument 1 for members written against the Lua API.
CDom* CheckDom(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) luaL_argerror(L, 1, kDomExpected);
    return dom;
}

// The domain of argument 1 for the plainly wrapped members.
CDom* CheckSelf(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) luaL_error(L, kNullObject);
    return dom;
}

// A variable name: a string or a number (converted to its text).
const char* CheckName(lua_State* L, int idx)
{
    const int type = lua_type(L, idx);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(L, idx, "Invalid setting name");
    return lua_tostring(L, idx);
}

// ---- variables -------------------------------------------------------------

int GetInner(lua_State* L, CDom* dom, const char* name) noexcept
{
    VYK_INNER_TRY
    dom->Body()->Get(name, DomPrivateData::KindLuaState, L);
    return 0;
    VYK_INNER_CATCH
}

int DomGet(lua_State* L)
{
    CDom* dom = CheckDom(L);
    const char* name = CheckName(L, 2);
    if (GetInner(L, dom, name) != 0) return RaiseFailed(L);
    return 1;
}

int SetInner(CDom* dom, const char* name, int kind, const void* value, size_t len) noexcept
{
    VYK_INNER_TRY
    dom->Body()->Set(name, kind, value, len);
    return 0;
    VYK_INNER_CATCH
}

int DomSet(lua_State* L)
{
    CDom* dom = CheckDom(L);
    const char* name = CheckName(L, 2);
    int kind = DomPrivateData::KindNil;
    bool b = false;
    void* handle = nullptr;
    double n = 0;
    const char* s = nullptr;
    size_t len = 0;
    const void* value = nullptr;
    switch (lua_type(L, 3)) {
    case LUA_TNONE:
    case LUA_TNIL: break;
    case LUA_TBOOLEAN:
        kind = DomPrivateData::KindBool;
        b = lua_toboolean(L, 3) != 0;
        value = &b;
        break;
    case LUA_TLIGHTUSERDATA:
        kind = DomPrivateData::KindHandle;
        handle = lua_touserdata(L, 3);
        value = &handle;
        break;
    case LUA_TNUMBER:
        kind = DomPrivateData::KindNumber;
        n = lua_tonumber(L, 3);
        value = &n;
        break;
    case LUA_TSTRING:
        kind = DomPrivateData::KindString;
        s = lua_tolstring(L, 3, &len);
        value = s;
        break;
    default: return luaL_argerror(L, 3, "Unsupported value type");
    }
    if (SetInner(dom, name, kind, value, len) != 0) return RaiseFailed(L);
    return 0;
}

int CompareAndSwapInner(lua_State* L, CDom* dom, const char* name, bool* equal) noexcept
{
    VYK_INNER_TRY
    *equal = dom->Body()->CompareAndSwap(name, L, 3, 4);
    return 0;
    VYK_INNER_CATCH
}

int DomCompareAndSwap(lua_State* L)
{
    CDom* dom = CheckDom(L);
    const char* name = CheckName(L, 2);
    bool equal = false;
    if (CompareAndSwapInner(L, dom, name, &equal) != 0) return RaiseFailed(L);
    lua_pushboolean(L, equal);
    return 1;
}

int SetNilInner(CDom* dom, const char* name, size_t len, bool* result) noexcept
{
    VYK_INNER_TRY
    *result = dom->SetNil(std::string(name, len));
    return 0;
    VYK_INNER_CATCH
}

int DomSetNil(lua_State* L)
{
    CDom* dom = CheckSelf(L);
    size_t len = 0;
    const char* name = luaL_checklstring(L, 2, &len);
    bool result = false;
    if (SetNilInner(dom, name, len, &result) != 0) return RaiseFailed(L);
    lua_pushboolean(L, result);
    return 1;
}

int TestAndSetInner(CDom* dom, const char* name, size_t len, bool value, bool* result) noexcept
{
    VYK_INNER_TRY
    *result = dom->TestAndSet(std::string(name, len), value);
    return 0;
    VYK_INNER_CATCH
}

int DomTestAndSet(lua_State* L)
{
    CDom* dom = CheckSelf(L);
    size_t len = 0;
    const char* name = luaL_checklstring(L, 2, &len);
    const bool value = lua_toboolean(L, 3) != 0;
    bool result = false;
    if (TestAndSetInner(dom, name, len, value, &result) != 0) return RaiseFailed(L);
    lua_pushboolean(L, result);
    return 1;
}

int GetSettingsInner(lua_State* L, CDom* dom) noexcept
{
    VYK_INNER_TRY
    const std::string dump = dom->GetSettings();
    lua_pushlstring(L, dump.data(), dump.size());
    return 0;
    VYK_INNER_CATCH
}

int DomGetSettings(lua_State* L)
{
    CDom* dom = CheckSelf(L);
    if (GetSettingsInner(L, dom) != 0) return RaiseFailed(L);
    return 1;
}

// ---- operating system ------------------------------------------------------

int DomIsProtectingOS(lua_State* L)
{
    CDom* dom = CheckSelf(L);
    lua_pushboolean(L, dom->IsProtectingOS(int(luaL_checkinteger(L, 2))));
    return 1;
}

int DomIsProtectingWindows(lua_State* L)
{
    lua_pushboolean(L, CheckSelf(L)->IsProtectingWindows());
    return 1;
}

int DomIsProtectingLinux(lua_State* L)
{
    lua_pushboolean(L, CheckSelf(L)->IsProtectingLinux());
    return 1;
}

int DomIsProtectingUnix(lua_State* L)
{
    lua_pushboolean(L, CheckSelf(L)->IsProtectingUnix());
    return 1;
}

// ---- registry --------------------------------------------------------------

int DeleteInner(const char* id) noexcept
{
    VYK_INNER_TRY
    CDom::Delete(id);
    return 0;
    VYK_INNER_CATCH
}

int DomDelete(lua_State* L)
{
    const char* id = luaL_checkstring(L, 1);
    if (DeleteInner(id) != 0) return RaiseFailed(L);
    return 0;
}

// Pushes the table of members and constants into the class table at the top.
void SetMembers(lua_State* L)
{
    static const luaL_Reg members[] = {
        {"CompareAndSwap", DomCompareAndSwap},
        {"Delete", DomDelete},
        {"Enum", CDom::EnumLua},
        {"FromID", CDom::FromIDLua},
        {"Get", DomGet},
        {"GetSettings", DomGetSettings},
        {"IsProtectingLinux", DomIsProtectingLinux},
        {"IsProtectingOS", DomIsProtectingOS},
        {"IsProtectingUnix", DomIsProtectingUnix},
        {"IsProtectingWindows", DomIsProtectingWindows},
        {"New", CDom::NewLua},
        {"Set", DomSet},
        {"SetNil", DomSetNil},
        {"TestAndSet", DomTestAndSet},
        {nullptr, nullptr},
    };
    luaL_setfuncs(L, members, 0);
    static const struct {
        const char* name;
        lua_Integer value;
    } constants[] = {
        {"_CRTDBG_ALLOC_MEM_DF", 1},
        {"_CRTDBG_DELAY_FREE_MEM_DF", 2},
        {"_CRTDBG_CHECK_ALWAYS_DF", 4},
        {"_CRTDBG_CHECK_CRT_DF", 16},
        {"_CRTDBG_LEAK_CHECK_DF", 32},
        {"_CRTDBG_CHECK_EVERY_16_DF", 0x100000},
        {"_CRTDBG_CHECK_EVERY_128_DF", 0x800000},
        {"_CRTDBG_CHECK_EVERY_1024_DF", 0x4000000},
    };
    for (const auto& c : constants) {
        lua_pushinteger(L, c.value);
        lua_setfield(L, -2, c.name);
    }
}

// Leaves the table t[name] on the stack, creating it when missing (t at idx).
void OpenSubtable(lua_State* L, int idx, const char* name)
{
    idx = lua_absindex(L, idx);
    lua_getfield(L, idx, name);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, idx, name);
    }
}

} // namespace

// ---- class and conversions ------------------------------------------------

void DefineDomClass(lua_State* L)
{
    if (!luaL_newmetatable(L, kDomClass)) return;
    const int mt = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    OpenSubtable(L, -1, "SLB");
    OpenSubtable(L, -1, "Dom");
    const int cls = lua_gettop(L);
    lua_pushvalue(L, cls);
    lua_setfield(L, mt, "__index");
    lua_pushstring(L, kDomClass);
    lua_setfield(L, mt, "__class");
    lua_pushcfunction(L, DomGc);
    lua_setfield(L, mt, "__gc");
    lua_newtable(L);
    lua_setmetatable(L, cls);
    SetMembers(L);
    lua_settop(L, mt);
}

void PushDomValue(lua_State* L, const CDom* dom)
{
    if (!dom) {
        lua_pushnil(L);
        return;
    }
    DomUserdata* ud = NewDomUserdata(L);
    if (CopyInto(ud, *dom) != 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

void PushDomReference(lua_State* L, CDom* dom)
{
    if (!dom) {
        lua_pushnil(L);
        return;
    }
    DomUserdata* ud = NewDomUserdata(L);
    ud->ptr = dom;
    ud->storage = kReference;
}

CDom* LuaToDom(lua_State* L, int idx, bool* isConst)
{
    if (isConst) *isConst = false;
    auto* ud = static_cast<DomUserdata*>(luaL_testudata(L, idx, kDomClass));
    if (!ud || ud->storage == kEmpty) return nullptr;
    if (isConst) *isConst = ud->storage == kConstReference;
    return ud->ptr;
}

// ---- the Lua functions that make handles ------------------------------------

namespace {

int NewInner(const char* id, bool lookupOnly, DomUserdata* ud, bool* created) noexcept
{
    VYK_INNER_TRY
    std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
    CDom* found = CDom::New(id, nullptr, created, lookupOnly);
    if (found) return CopyInto(ud, *found);
    return 0;
    VYK_INNER_CATCH
}

int FromIDInner(const char* id, DomUserdata* ud) noexcept
{
    VYK_INNER_TRY
    std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
    if (CDom* found = CDom::FromID(id)) return CopyInto(ud, *found);
    return 0;
    VYK_INNER_CATCH
}

int EnumInner(lua_State* L) noexcept
{
    VYK_INNER_TRY
    const std::vector<std::string> ids = CDom::Enum();
    lua_createtable(L, int(ids.size()), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
        lua_pushlstring(L, ids[i].data(), ids[i].size());
        lua_rawseti(L, -2, int(i + 1));
    }
    return 0;
    VYK_INNER_CATCH
}

} // namespace

int CDom::NewLua(lua_State* L)
{
    const char* id = luaL_checkstring(L, 1);
    const bool lookupOnly = lua_toboolean(L, 2) != 0;
    DomUserdata* ud = NewDomUserdata(L);
    bool created = false;
    int rc = 0;
    {
        // The call's own handle stands for dom0 while no dom0 exists, so that a script's New
        // leaves no dom0 behind. Only plain pointers here: nothing below may skip a destructor.
        std::recursive_mutex& reg = DomRegistryLock();
        reg.lock();
        CDom* callHandle = nullptr;
        if (!Dom0()) {
            try {
                callHandle = new CDom;
            } catch (...) {
                rc = Failed(nullptr);
            }
        }
        if (rc == 0) rc = NewInner(id, lookupOnly, ud, &created);
        delete callHandle;
        reg.unlock();
    }
    if (rc != 0) return RaiseFailed(L);
    if (ud->storage == kEmpty) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    lua_pushboolean(L, created);
    return 2;
}

int CDom::FromIDLua(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        PushDomReference(L, Dom0());
        return 1;
    }
    const char* id = luaL_checkstring(L, 1);
    if (std::strcmp(id, "nil") == 0) {
        PushDomReference(L, Dom0());
        return 1;
    }
    DomUserdata* ud = NewDomUserdata(L);
    if (FromIDInner(id, ud) != 0) return RaiseFailed(L);
    if (ud->storage == kEmpty) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

int CDom::EnumLua(lua_State* L)
{
    if (EnumInner(L) != 0) return RaiseFailed(L);
    return 1;
}

} // namespace VykCore
