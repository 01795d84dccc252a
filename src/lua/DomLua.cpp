// The Lua class "SLB.Dom": domain handles for scripts.
//
// Every function follows one discipline: Lua arguments are checked (and errors raised) in
// the outer frame while no C++ object is alive; the C++ work runs in the kit's guard and its
// results are pushed with protected pushes; no lock is held while a Lua call that may raise
// runs.
#include "lua/DomLua.h"
#include "lua/DomDbKeyLua.h"
#include "lua/DomAccountsLua.h"
#include "lua/DomEventsLua.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomConfigLua.h"
#include "lua/ConditionLua.h"
#include "lua/LuaInterpreter.h"
#include "lua/MsgBusLua.h"
#include "lua/ZipLoader.h"
#include "threadMgr/Runnable.h"
#include <cstring>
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

// The class, defined when needed, under a protected call.
bool DefineDomClassProtected(lua_State* L)
{
    if (!lua_checkstack(L, 4)) {
        slb::Fail("stack overflow");
        return false;
    }
    return slb::Protect(L, [](lua_State* L, void*) {
        DefineDomClass(L);
        lua_pop(L, 1);
    }, nullptr);
}

// A new "SLB.Dom" userdata without a handle yet (protected); a handle is built at *where by
// FillDom. Null with the error pending when the userdata cannot be made.
slb::ObjectHeader* NewEmptyDom(lua_State* L, void** where)
{
    if (!DefineDomClassProtected(L)) return nullptr;
    slb::ObjectHeader* h = slb::TryNewObject(L, slb::InfoOf<CDom>(), sizeof(CDom), alignof(CDom));
    if (!h) return nullptr;
    *where = h->object;
    h->object = nullptr;
    return h;
}

// Copies the handle into the userdata made by NewEmptyDom (a copy never throws).
void FillDom(slb::ObjectHeader* h, void* where, const CDom& dom)
{
    h->object = new (where) CDom(dom);
    h->flags = slb::kInside;
}

// Replaces an empty userdata at the top by nil.
void NilWhenEmpty(lua_State* L, const slb::ObjectHeader* h)
{
    if (h->object) return;
    lua_pop(L, 1);
    lua_pushnil(L);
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
// *converted tells whether a number was turned into its text (which may have run a
// finaliser); *length is the name's length. The name stays valid while the argument is on
// the stack.
const char* CheckName(lua_State* L, int idx, size_t* length = nullptr, bool* converted = nullptr)
{
    const int type = lua_type(L, idx);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_argerror(L, idx, "Invalid setting name");
    size_t len = 0;
    const char* name = lua_tolstring(L, idx, &len);
    if (std::strlen(name) != len) luaL_argerror(L, idx, "Invalid setting name");
    if (length) *length = len;
    if (converted) *converted = type != LUA_TSTRING;
    return name;
}

// ---- variables -------------------------------------------------------------

// The checked arguments of a variable's read or write: the domain as the check found it and
// the name (its text stays on the stack).
struct VariableArgs {
    CDom* dom;
    const char* name;
    size_t length;
    bool converted;

    // The domain; found again when the name's conversion may have run a finaliser since the
    // check. Null with the error pending when it is gone.
    CDom* Self(lua_State* L) const { return converted ? DomSelf(L) : dom; }
};

VariableArgs CheckVariableArgs(lua_State* L)
{
    VariableArgs a{};
    a.dom = CheckDom(L);
    a.name = CheckName(L, 2, &a.length, &a.converted);
    return a;
}

int DomGet(lua_State* L)
{
    const VariableArgs args = CheckVariableArgs(L);
    return slb::Guard(L, [args](lua_State* L) -> int {
        CDom* self = args.Self(L);
        if (!self) return -1;
        DomValue v;
        self->Body()->GetValue(args.name, args.length, v);
        switch (v.type) {
        case DomValue::Boolean: lua_pushboolean(L, v.boolean); break;
        case DomValue::Handle: lua_pushlightuserdata(L, v.handle); break;
        case DomValue::Number: lua_pushnumber(L, v.number); break;
        case DomValue::String:
            if (!slb::PushString(L, v.text)) return -1;
            break;
        default: lua_pushnil(L); break;
        }
        return 1;
    });
}

int DomSet(lua_State* L)
{
    const VariableArgs args = CheckVariableArgs(L);
    const int type = lua_type(L, 3);
    if (type != LUA_TNONE && type != LUA_TNIL && type != LUA_TBOOLEAN && type != LUA_TLIGHTUSERDATA &&
        type != LUA_TNUMBER && type != LUA_TSTRING)
        return luaL_argerror(L, 3, "Unsupported value type");
    return slb::Guard(L, [args, type](lua_State* L) -> int {
        CDom* self = args.Self(L);
        if (!self) return -1;
        DomValue v;
        switch (type) {
        case LUA_TBOOLEAN:
            v.type = DomValue::Boolean;
            v.boolean = lua_toboolean(L, 3) != 0;
            break;
        case LUA_TLIGHTUSERDATA:
            v.type = DomValue::Handle;
            v.handle = lua_touserdata(L, 3);
            break;
        case LUA_TNUMBER:
            v.type = DomValue::Number;
            v.number = lua_tonumber(L, 3);
            break;
        case LUA_TSTRING: {
            size_t len = 0;
            const char* s = lua_tolstring(L, 3, &len);
            v.type = DomValue::String;
            v.text.assign(s, len);
            break;
        }
        default: break;
        }
        self->Body()->SetValue(args.name, args.length, v);
        return 0;
    });
}

int DomCompareAndSwap(lua_State* L)
{
    CheckDom(L);
    CheckName(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        const bool equal = DomSelf(L)->Body()->CompareAndSwap(lua_tostring(L, 2), L, 3, 4);
        lua_pushboolean(L, equal);
        return 1;
    });
}

// ---- registry --------------------------------------------------------------

int DomDelete(lua_State* L)
{
    CheckId(L, 1);
    return slb::Guard(L, [](lua_State* L) -> int {
        CDom::Delete(lua_tostring(L, 1));
        return 0;
    });
}

} // namespace

// ---- class and conversions ------------------------------------------------

CDom* DomSelf(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) {
        slb::FailArg(1, kDomExpected);
        return nullptr;
    }
    return dom;
}

CDom* CheckDom(lua_State* L)
{
    CDom* dom = DomSelf(L);
    if (!dom) slb::RaisePending(L);
    return dom;
}

void DefineDomClass(lua_State* L)
{
    slb::Class<CDom> c(L, "SLB.Dom", DefineDomClass);
    if (c.IsNew()) slb::Wrapper<CDom>::Register(c);
    if (c.IsNew()) RegisterDomAccountsMembers(c);
    if (c.IsNew()) RegisterDomDbKeyMembers(c);
    if (c.IsNew()) RegisterDomEventsMembers(c);
}

bool PushDomValue(lua_State* L, const CDom* dom)
{
    if (!dom) {
        lua_pushnil(L);
        return true;
    }
    void* where = nullptr;
    slb::ObjectHeader* h = NewEmptyDom(L, &where);
    if (!h) return false;
    FillDom(h, where, *dom);
    return true;
}

bool PushDomReference(lua_State* L, CDom* dom)
{
    return DefineDomClassProtected(L) && slb::PushPointer(L, dom);
}

bool PushDom0(lua_State* L)
{
    void* where = nullptr;
    slb::ObjectHeader* h = NewEmptyDom(L, &where);
    if (!h) return false;
    {
        std::lock_guard<std::recursive_mutex> g(Dom0Lock());
        if (CDom* dom0 = CDom::Dom0()) FillDom(h, where, *dom0);
    }
    NilWhenEmpty(L, h);
    return true;
}

CDom* LuaToDom(lua_State* L, int idx, bool* isConst)
{
    return slb::Get<CDom>(L, idx, isConst);
}

// ---- the Lua functions that make handles ------------------------------------

// The result is copied under the registry lock, so that it cannot be deleted before. A domain
// that a script creates while there is no dom0 does not become dom0.
int DomNewLua(lua_State* L)
{
    CheckId(L, 1);
    return slb::Guard(L, [](lua_State* L) -> int {
        const bool lookupOnly = lua_toboolean(L, 2) != 0;
        void* where = nullptr;
        slb::ObjectHeader* h = NewEmptyDom(L, &where);
        if (!h) return -1;
        bool created = false;
        {
            std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
            if (CDom* found = CDom::NewEntry(lua_tostring(L, 1), nullptr, &created, lookupOnly, false))
                FillDom(h, where, *found);
        }
        NilWhenEmpty(L, h);
        lua_pushboolean(L, created);
        return 2;
    });
}

// dom0 (no id, nil or "nil") arrives as a handle of the script's own, like every other result.
int DomFromIDLua(lua_State* L)
{
    const bool dom0 = lua_isnoneornil(L, 1) || std::strcmp(CheckId(L, 1), "nil") == 0;
    if (dom0) return slb::Guard(L, [](lua_State* L) -> int { return PushDom0(L) ? 1 : -1; });
    return slb::Guard(L, [](lua_State* L) -> int {
        void* where = nullptr;
        slb::ObjectHeader* h = NewEmptyDom(L, &where);
        if (!h) return -1;
        {
            std::lock_guard<std::recursive_mutex> reg(DomRegistryLock());
            if (CDom* found = CDom::FromID(lua_tostring(L, 1))) FillDom(h, where, *found);
        }
        NilWhenEmpty(L, h);
        return 1;
    });
}

namespace {

// The ids as a sequence (run protected).
void PushIds(lua_State* L, void* ctx)
{
    const std::vector<std::string>& ids = *static_cast<const std::vector<std::string>*>(ctx);
    lua_createtable(L, int(ids.size()), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
        lua_pushlstring(L, ids[i].data(), ids[i].size());
        lua_rawseti(L, -2, int(i + 1));
    }
}

} // namespace

int DomEnumLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        std::vector<std::string> ids = CDom::Enum();
        return slb::Protect(L, PushIds, &ids) ? 1 : -1;
    });
}

int RegisterDomLoader(CDom& dom, lua_State* L)
{
    return RegisterZipLoader(L, dom.ZipLoader());
}

// A table of every copy of the callback module named by argument 2, from the domain's loader.
int DomLoadCallbackLua(lua_State* L)
{
    return LoadCallbackLua(L, CheckDom(L)->ZipLoader(), 2);
}

// ---- the shutdown test and the dump of every interpreter -----------------------

int DomShouldExitLua(lua_State* L)
{
    if (!DomSelf(L)) slb::RaisePending(L);
    if (!lua_isnoneornil(L, 2)) luaL_checkinteger(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        const uint32_t ms = lua_isnoneornil(L, 2) ? 0 : LuaArgUnsigned(L, 2);
        bool timedOut = false;
        const bool exit = DomSelf(L)->ShouldExit(ms, &timedOut);
        if (exit)
            lua_pushboolean(L, 1);
        else if (ms != 0 && timedOut)
            lua_pushboolean(L, 0);
        else
            lua_pushnil(L);
        return 1;
    });
}

int DomDumpAllLua(lua_State* L)
{
    if (!DomSelf(L)) slb::RaisePending(L);
    return slb::Guard(L, [](lua_State* L) -> int {
        const bool maskGiven = lua_type(L, 2) == LUA_TSTRING;
        const wxString mask = maskGiven ? wxString::FromUTF8(lua_tostring(L, 2), lua_rawlen(L, 2)) : wxString();
        const bool globals = lua_toboolean(L, 3) != 0;
        const bool traceback = lua_toboolean(L, 4) != 0;
        const bool locals = lua_toboolean(L, 5) != 0;
        if (!CRunnable::FromLua(L)) {
            // Not a worker's state: the calling state is dumped here, as the main thread.
            const std::string dump = CLuaInterpreter::DumpState(L, "Main Thread", globals, traceback, locals);
            CLuaInterpreter::LogDump(maskGiven ? mask : wxString(), dump);
        }
        DomSelf(L)->DumpAllLua(mask, globals, traceback, locals);
        return 0;
    });
}

} // namespace VykCore

// ---- members --------------------------------------------------------------

void VykPlatform::slb::Wrapper<VykCore::CDom>::Register(slb::Class<VykCore::CDom>& c)
{
    using VykCore::CDom;
    c.CFunction("CompareAndSwap", VykCore::DomCompareAndSwap)
        .CFunction("ConditionQuery", &VykCore::DomConditionQueryLua)
        .Method("ConditionRaise", &CDom::ConditionRaise)
        .Method("ConditionRegister", &CDom::ConditionRegister)
        .Method("ConditionUnregister", &CDom::ConditionUnregister)
        .CFunction("Delete", VykCore::DomDelete)
        .CFunction("DumpAllLua", &VykCore::DomDumpAllLua)
        .CFunction("Enum", &VykCore::DomEnumLua)
        .CFunction("FromID", &VykCore::DomFromIDLua)
        .CFunction("Get", VykCore::DomGet)
        .Method("GetSettings", &CDom::GetSettings)
        .Method("InitiateShutdown", &CDom::InitiateShutdownW)
        .Method("IsProtectingLinux", &CDom::IsProtectingLinux)
        .Method("IsProtectingOS", &CDom::IsProtectingOS)
        .Method("IsProtectingUnix", &CDom::IsProtectingUnix)
        .Method("IsProtectingWindows", &CDom::IsProtectingWindows)
        .CFunction("LoadCallback", &VykCore::DomLoadCallbackLua)
        .CFunction("MsgBusDequeue", &VykCore::DomMsgBusDequeueLua)
        .CFunction("MsgBusEnqueue", &VykCore::DomMsgBusEnqueueLua)
        .CFunction("MsgBusGetReply", &VykCore::DomMsgBusGetReplyLua)
        .CFunction("MsgBusQueueLen", &VykCore::DomMsgBusQueueLenLua)
        .Method("MsgBusReply", &CDom::MsgBusReply)
        .Method("MsgBusTerminate", &CDom::MsgBusTerminate)
        .CFunction("New", &VykCore::DomNewLua)
        .CFunction("Set", VykCore::DomSet)
        .Method("SetNil", &CDom::SetNil)
        .Method("ServiceAwaken", &CDom::ServiceAwaken)
        .Method("ServiceExists", &CDom::ServiceExists)
        .Method("ServiceIsRunning", &CDom::ServiceIsRunning)
        .Method("ServiceStart", &CDom::ServiceStart)
        .Method("ServiceStop", &CDom::ServiceStop)
        .CFunction("ShouldExit", &VykCore::DomShouldExitLua)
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
    VykCore::RegisterDomConfigMembers(c);
}
