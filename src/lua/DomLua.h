#pragma once
// The Lua class "SLB.Dom" and the conversions between domain handles and Lua values.
#include "common/domain/Domain.h"
#include "slb/Slb.h"

template <>
struct VykPlatform::slb::Wrapper<VykCore::CDom> {
    // Sets the members and constants of "SLB.Dom" on the class under construction.
    VYK_EXPORT static void Register(VykPlatform::slb::Class<VykCore::CDom>& c);
};

namespace VykCore {

// Pushes a new "SLB.Dom" userdata owning a copy of the handle (nil for null). Protected:
// false with the error pending and nothing pushed when the userdata cannot be made.
VYK_EXPORT bool PushDomValue(lua_State* L, const CDom* dom);
// Pushes a "SLB.Dom" userdata that refers to the handle without owning it (nil for null);
// only for handles that outlive the state. Protected like PushDomValue.
VYK_EXPORT bool PushDomReference(lua_State* L, CDom* dom);
// Pushes a new "SLB.Dom" userdata owning a copy of dom0's handle (nil when there is no dom0).
// Protected like PushDomValue.
VYK_EXPORT bool PushDom0(lua_State* L);
// The handle held by an "SLB.Dom" userdata at idx, or null; *isConst tells a constant reference.
VYK_EXPORT CDom* LuaToDom(lua_State* L, int idx, bool* isConst = nullptr);
// Defines the class "SLB.Dom" when needed and leaves its metatable on the stack.
VYK_EXPORT void DefineDomClass(lua_State* L);

// Lua's unsigned 32-bit reading of the number at idx (so -1 gives 0xFFFFFFFF; numeric strings
// count as numbers), 0 for anything else: ids, time-outs and ms of the domain's members.
inline uint32_t LuaArgUnsigned(lua_State* L, int idx)
{
    return uint32_t(lua_tounsigned(L, idx));
}

// For the hand-written members, inside a guard: the domain object at argument 1 (constant
// references refused), or null after FailArg(1, "Dom object expected").
CDom* DomSelf(lua_State* L);
// The same for the outer frame of a member: the domain of argument 1, or the argument error
// raised (only while no C++ object with a destructor is alive).
CDom* CheckDom(lua_State* L);
// The Lua functions of "SLB.Dom" that build handles of their own. New(id, lookupOnly): the
// handle and whether it was created now; a domain that a script creates while there is no
// dom0 does not become dom0. FromID(id): dom0 for none, nil or "nil". Enum(): the ids.
int DomNewLua(lua_State* L);
int DomFromIDLua(lua_State* L);
int DomEnumLua(lua_State* L);
// Module loading in an interpreter of the domain: the zip searchers of the domain's archives
// and the global `callback` (require "callback"). Lua errors propagate unprotected; returns 0.
VYK_EXPORT int RegisterDomLoader(CDom& dom, lua_State* L);
// "LoadCallback"(dom, name): a new table of every archive's copy of the module.
int DomLoadCallbackLua(lua_State* L);
// "ShouldExit"(dom, ms): true when shutting down, false after a wait of ms that timed out,
// nil otherwise.
int DomShouldExitLua(lua_State* L);
// "DumpAllLua"(dom, mask, globals, traceback, locals): the dumps of every interpreter; the
// calling state is dumped at once when it is not a worker's.
int DomDumpAllLua(lua_State* L);

// Lua's own text of a number argument, made in place (outer frame: it may raise), so that a
// guard reads numbers as strings without allocating.
inline void NumberArgToText(lua_State* L, int idx)
{
    if (lua_type(L, idx) == LUA_TNUMBER) lua_tolstring(L, idx, nullptr);
}

} // namespace VykCore
