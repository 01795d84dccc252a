// The Lua class "SLB.Dom": domain handles for scripts.
//
// Every function follows one discipline: Lua arguments are checked (and errors raised) in
// the outer frame while no C++ object is alive; the C++ work runs in an inner function
// that catches every exception and returns a status; no lock is held while a Lua call that
// may raise runs.
#include "lua/DomLua.h"
#include "common/DomainPrivate.h"
#include "lua/ZipLoader.h"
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

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const char* const kDomExpected = "Dom object expected";

#define VYK_INNER_TRY try {
#define VYK_INNER_CATCH \
    }                   \
    catch (...) { return slb::FailException(std::current_exception()); }

// A new "SLB.Dom" userdata without a handle yet; a handle is built at *where by FillDom.
slb::ObjectHeader* NewEmptyDom(lua_State* L, void** where)
{
    DefineDomClass(L);
    lua_pop(L, 1);
    slb::ObjectHeader* h = slb::NewObject(L, slb::InfoOf<CDom>(), sizeof(CDom), alignof(CDom));
    *where = h->object;
    h->object = nullptr;
    return h;
}

int FillDom(slb::ObjectHeader* h, void* where, const CDom& dom) noexcept
{
    VYK_INNER_TRY
    h->object = new (where) CDom(dom);
    h->flags = slb::kInside;
    return 0;
    VYK_INNER_CATCH
}

// The domain of argument 1 for members written against the Lua API: constant objects refused.
CDom* CheckDom(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) luaL_argerror(L, 1, kDomExpected);
    return dom;
}

// A domain id: a string (or number) without NUL bytes. Native ids end at their first NUL,
// so "a\0b" would name the domain "a".
const char* CheckId(lua_State* L, int idx)
{
    size_t len = 0;
    const char* id = luaL_checklstring(L, idx, &len);
    if (std::strlen(id) != len) luaL_argerror(L, idx, "Domain id without NUL bytes expected");
    return id;
}

// A variable name: a string or a number (converted to its text), without NUL bytes: native
// names end at their first NUL, so "a\0b" would name the variable "a".
const char* CheckName(lua_State* L, int idx)
{
    const int type = lua_type(L, idx);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(L, idx, "Invalid setting name");
    size_t len = 0;
    const char* name = lua_tolstring(L, idx, &len);
    if (std::strlen(name) != len) luaL_argerror(L, idx, "Invalid setting name");
    return name;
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
    if (GetInner(L, dom, name) != 0) return slb::RaisePending(L);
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
    if (SetInner(dom, name, kind, value, len) != 0) return slb::RaisePending(L);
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
    if (CompareAndSwapInner(L, dom, name, &equal) != 0) return slb::RaisePending(L);
    lua_pushboolean(L, equal);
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
    const char* id = CheckId(L, 1);
    if (DeleteInner(id) != 0) return slb::RaisePending(L);
    return 0;
}

} // namespace

// ---- class and conversions ------------------------------------------------

void DefineDomClass(lua_State* L)
{
    slb::Class<CDom> c(L, "SLB.Dom", DefineDomClass);
    if (c.IsNew()) slb::Wrapper<CDom>::Register(c);
}

void PushDomValue(lua_State* L, const CDom* dom)
{
    if (!dom) {
        lua_pushnil(L);
        return;
    }
    void* where = nullptr;
    slb::ObjectHeader* h = NewEmptyDom(L, &where);
    if (FillDom(h, where, *dom) != 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
}

void PushDomReference(lua_State* L, CDom* dom)
{
    DefineDomClass(L);
    lua_pop(L, 1);
    if (!slb::PushPointer(L, dom)) slb::RaisePending(L);
}

CDom* LuaToDom(lua_State* L, int idx, bool* isConst)
{
    return slb::Get<CDom>(L, idx, isConst);
}

// ---- the Lua functions that make handles ------------------------------------

namespace {

// Under the registry lock, so that the found handle cannot be deleted before it is copied.
int NewInner(const char* id, bool lookupOnly, slb::ObjectHeader* h, void* where, bool* created) noexcept
{
    VYK_INNER_TRY
    std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
    CDom* found = CDom::New(id, nullptr, created, lookupOnly);
    if (found) return FillDom(h, where, *found);
    return 0;
    VYK_INNER_CATCH
}

int FromIDInner(const char* id, slb::ObjectHeader* h, void* where) noexcept
{
    VYK_INNER_TRY
    std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
    if (CDom* found = CDom::FromID(id)) return FillDom(h, where, *found);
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
    const char* id = CheckId(L, 1);
    const bool lookupOnly = lua_toboolean(L, 2) != 0;
    void* where = nullptr;
    slb::ObjectHeader* h = NewEmptyDom(L, &where);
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
                rc = slb::Fail("out of memory");
            }
        }
        if (rc == 0) rc = NewInner(id, lookupOnly, h, where, &created);
        delete callHandle;
        reg.unlock();
    }
    if (rc != 0) return slb::RaisePending(L);
    if (!h->object) {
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
    const char* id = CheckId(L, 1);
    if (std::strcmp(id, "nil") == 0) {
        PushDomReference(L, Dom0());
        return 1;
    }
    void* where = nullptr;
    slb::ObjectHeader* h = NewEmptyDom(L, &where);
    if (FromIDInner(id, h, where) != 0) return slb::RaisePending(L);
    if (!h->object) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return 1;
}

int CDom::RegisterLoader(lua_State* L)
{
    return RegisterZipLoader(L, Body()->ZipLoader());
}

// A table of every copy of the callback module named by argument 2, from the domain's loader.
int CDom::LoadCallback(lua_State* L)
{
    CDom* dom = CheckDom(L);
    return LoadCallbackLua(L, dom->Body()->ZipLoader(), 2);
}

int CDom::EnumLua(lua_State* L)
{
    if (EnumInner(L) != 0) return slb::RaisePending(L);
    return 1;
}

} // namespace VykCore

// ---- members --------------------------------------------------------------

void VykPlatform::slb::Wrapper<VykCore::CDom>::Register(slb::Class<VykCore::CDom>& c)
{
    using VykCore::CDom;
    c.CFunction("CompareAndSwap", VykCore::DomCompareAndSwap)
        .CFunction("ConditionQuery", static_cast<int (*)(lua_State*)>(&CDom::ConditionQuery))
        .Method("ConditionRaise", &CDom::ConditionRaise)
        .Method("ConditionRegister", &CDom::ConditionRegister)
        .Method("ConditionUnregister", &CDom::ConditionUnregister)
        .CFunction("Delete", VykCore::DomDelete)
        .CFunction("DumpAllLua", static_cast<int (*)(lua_State*)>(&CDom::DumpAllLua))
        .CFunction("Enum", &CDom::EnumLua)
        .CFunction("FromID", &CDom::FromIDLua)
        .CFunction("Get", VykCore::DomGet)
        .Method("GetSettings", &CDom::GetSettings)
        .Method("InitiateShutdown", &CDom::InitiateShutdownW)
        .Method("IsProtectingLinux", &CDom::IsProtectingLinux)
        .Method("IsProtectingOS", &CDom::IsProtectingOS)
        .Method("IsProtectingUnix", &CDom::IsProtectingUnix)
        .Method("IsProtectingWindows", &CDom::IsProtectingWindows)
        .CFunction("LoadCallback", &CDom::LoadCallback)
        .CFunction("MsgBusDequeue", static_cast<int (*)(lua_State*)>(&CDom::MsgBusDequeue))
        .CFunction("MsgBusEnqueue", static_cast<int (*)(lua_State*)>(&CDom::MsgBusEnqueue))
        .CFunction("MsgBusGetReply", static_cast<int (*)(lua_State*)>(&CDom::MsgBusGetReply))
        .CFunction("MsgBusQueueLen", static_cast<int (*)(lua_State*)>(&CDom::MsgBusQueueLen))
        .Method("MsgBusReply", &CDom::MsgBusReply)
        .Method("MsgBusTerminate", &CDom::MsgBusTerminate)
        .CFunction("New", &CDom::NewLua)
        .CFunction("Set", VykCore::DomSet)
        .Method("SetNil", &CDom::SetNil)
        .Method("ServiceAwaken", &CDom::ServiceAwaken)
        .Method("ServiceExists", &CDom::ServiceExists)
        .Method("ServiceIsRunning", &CDom::ServiceIsRunning)
        .Method("ServiceStart", &CDom::ServiceStart)
        .Method("ServiceStop", &CDom::ServiceStop)
        .CFunction("ShouldExit", &CDom::ShouldExitLua)
        .Method("Shutdown", &CDom::Shutdown)
        .Method("TestAndSet", &CDom::TestAndSet)
        .Method("WakeMainThread", &CDom::WakeMainThread)
        .Constant("_CRTDBG_ALLOC_MEM_DF", 1)
        .Constant("_CRTDBG_DELAY_FREE_MEM_DF", 2)
        .Constant("_CRTDBG_CHECK_ALWAYS_DF", 4)
        .Constant("_CRTDBG_CHECK_CRT_DF", 16)
        .Constant("_CRTDBG_LEAK_CHECK_DF", 32)
        .Constant("_CRTDBG_CHECK_EVERY_16_DF", 0x100000)
        .Constant("_CRTDBG_CHECK_EVERY_128_DF", 0x800000)
        .Constant("_CRTDBG_CHECK_EVERY_1024_DF", 0x4000000);
}
