// The Lua side of worker threads with an interpreter: the set-up of a worker's interpreter
// and the class "SLB.LuaThread".
#include "lua/LuaThreadLua.h"
#include "lua/RunnableLua.h"
#include "threadMgr/LuaThread.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "slb/LuaString.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include "lua/ZipLoader.h"
#include "platform/Event.h"
#include "slb/Slb.h"
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

// ---- interpreter set-up ---------------------------------------------------

namespace {
// The globals dom0 (a handle of the state's own: the global may outlive whatever handle dom0
// points at) and dom.
void SetWorkerGlobals(lua_State* L, void* ctx)
{
    CDom* dom = static_cast<CDom*>(ctx);
    if (CDom::Dom0() && PushDom0(L)) lua_setglobal(L, "dom0");
    if (dom && PushDomValue(L, dom)) lua_setglobal(L, "dom");
}

IThreadInterpreter* NewThreadInterpreter(CRunnable*, const wchar_t* name)
{
    return new CLuaInterpreter(false, name, true);
}

// The globals dom0 and dom, the domain's package paths and its module loader.
void SetUpThreadInterpreter(CRunnable* thread, IThreadInterpreter* base)
{
    CLuaInterpreter* interp = static_cast<CLuaInterpreter*>(base);
    lua_State* L = interp->L();
    CDom* dom = thread->GetDom();
    if (dom) interp->SetPackagePaths(dom->Get("app.path.bin"), dom->Get("app.lua.path"), dom->Get("app.lua.cpath"));
    if (!slb::Protect(L, &SetWorkerGlobals, dom))
        VYK_LOG(wxLOG_Error, "Thread '%s': cannot set the globals dom0 and dom",
                wxString::FromUTF8(thread->GetThreadName() ? thread->GetThreadName() : ""));
    if (!dom) return;
    // The module "callback" is a start-up requirement like the package paths.
    std::string error;
    if (!InstallZipLoader(L, dom->ZipLoader(), &error))
        throw std::runtime_error("cannot set up its Lua interpreter: " + error);
}

bool InstallThreadInterpreter()
{
    RunnableHooks hooks = GetRunnableHooks();
    hooks.newInterpreter = NewThreadInterpreter;
    hooks.setUpInterpreter = SetUpThreadInterpreter;
    SetRunnableHooks(hooks);
    return true;
}

const bool s_interpreterInstalled = InstallThreadInterpreter();
} // namespace

// ---- Stats --------------------------------------------------------------------

namespace {
void PushCounters(lua_State* L, void* ctx)
{
    const CLuaThread::Counters& c = *static_cast<const CLuaThread::Counters*>(ctx);
    lua_createtable(L, 0, 4);
    const NumberField fields[] = {{"run", lua_Number(c.runs)}, {"fail", lua_Number(c.failures)},
                                  {"pass", lua_Number(c.passes)}, {"last", lua_Number(c.last)}};
    SetNumberFields(L, fields, 4);
}
} // namespace

int CLuaThread::Stats(lua_State* L)
{
    Counters c = GetCounters();
    if (!slb::Protect(L, &PushCounters, &c)) return slb::RaisePending(L);
    return 1;
}

// ---- "SLB.LuaThread" ------------------------------------------------------------

namespace {

const char* const kRunnableExpected = "Invalid object for this method - CRunnable expected";
const char* const kDescriptorsExpected = "table of event descriptors expected";

// An event descriptor: the event's number in the event registry, as an integer or as the
// light userdata that ShouldExitChannel gives. 0 when the value is neither.
uint32_t DescriptorAt(lua_State* L, int idx)
{
    if (lua_type(L, idx) == LUA_TLIGHTUSERDATA) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(lua_touserdata(L, idx));
        return v <= 0xFFFFFFFFu ? uint32_t(v) : 0;
    }
    if (lua_type(L, idx) != LUA_TNUMBER) return 0;
    const lua_Number n = lua_tonumber(L, idx);
    if (!(n >= 1 && n <= 4294967295.0) || n != lua_Number(uint32_t(n))) return 0;
    return uint32_t(n);
}

int StatsLua(lua_State* L, CLuaThread* self)
{
    return self->Stats(L);
}

int ThisLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        CLuaThread* self = CLuaThread::This();
        if (!self || self->GetHandle() == 0) {
            lua_pushnil(L);
            return 1;
        }
        if (!slb::Protect(L, [](lua_State* S, void*) {
                DefineLuaThreadClass(S);
                lua_pop(S, 1);
            }, nullptr))
            return -1;
        return slb::PushPointer(L, self) ? 1 : -1;
    });
}

// SLB.LuaThread(script, name, dom): the object is not started. It lives on the heap, owned by
// the userdata, so that a collection that finds its thread still running can leave both
// running rather than free them under the thread.
int ConstructLua(lua_State* L)
{
    lua_remove(L, 1);  // the class table
    lua_settop(L, 3);
    for (int i = 1; i <= 2; ++i)
        if (lua_type(L, i) == LUA_TNUMBER) lua_tostring(L, i);   // converted here: it allocates
    DefineLuaThreadClass(L);
    lua_pop(L, 1);
    return slb::Guard(L, [](lua_State* L) -> int {
        bool isConst = false;
        CDom* dom = LuaToDom(L, 3, &isConst);
        if (isConst) dom = nullptr;
        size_t nameLen = 0;
        const char* nameBytes = lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &nameLen) : nullptr;
        const wxString script = lua_type(L, 1) == LUA_TSTRING ? LuaToWxString(L, 1) : wxString();
        const std::string name = nameBytes ? std::string(nameBytes, nameLen) : std::string();
        CLuaThread* thread = new CLuaThread(script, name, dom);
        if (!slb::PushOwned(L, thread)) {
            delete thread;
            return -1;
        }
        return 1;
    });
}

// Collection of an "SLB.LuaThread": a thread that does not end soon on its own request is
// left running with its object and interpreter (see CRunnable::Release).
int CollectLua(lua_State* L)
{
    slb::ObjectHeader* h = slb::HeaderAt(L, 1);
    if (!h || !h->object) return 0;
    if ((h->flags & slb::kStorageMask) != slb::kPointer || !(h->flags & slb::kOwned)) return slb::Finalise(L);
    CLuaThread* thread = static_cast<CLuaThread*>(slb::Get<CLuaThread>(L, 1));
    h->object = nullptr;
    h->flags = 0;
    if (thread) CRunnable::Release(thread, CRunnable::kCollectWaitMs);
    return 0;
}

int SetAwakenEventsInner(lua_State* L, CRunnable* self, int idx, int n)
{
    std::vector<VykPlatform::VykEventPtr> events;
    events.reserve(size_t(n));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, i);
        const uint32_t id = DescriptorAt(L, -1);
        lua_pop(L, 1);
        if (VykPlatform::VykEventPtr e = id ? VykPlatform::Events().Find(id) : nullptr) events.push_back(e);
    }
    self->SetAwakenEvents(std::move(events));
    return 0;
}

} // namespace

int CLuaThread::SetAwakenEvents(lua_State* L)
{
    if (!LuaToRunnable(L, 1)) return luaL_error(L, "%s", kRunnableExpected);
    if (lua_isnoneornil(L, 2)) return 0;
    if (!lua_istable(L, 2)) return luaL_argerror(L, 2, kDescriptorsExpected);
    if (lua_rawlen(L, 2) == 0) return 0;
    if (!lua_checkstack(L, 2)) return luaL_error(L, "stack overflow");
    return slb::Guard(L, [](lua_State* L) -> int {
        CRunnable* self = LuaToRunnable(L, 1);
        return SetAwakenEventsInner(L, self, 2, int(lua_rawlen(L, 2)));
    });
}

int CLuaThread::RemoveAwakenEvent(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        CRunnable* self = LuaToRunnable(L, 1);
        if (!self) return slb::Fail(kRunnableExpected);
        if (lua_isnoneornil(L, 2)) return slb::FailArg(2, "event descriptor expected");
        const uint32_t id = DescriptorAt(L, 2);
        if (id == 0) return 0;
        if (VykPlatform::VykEventPtr e = VykPlatform::Events().Find(id)) self->RemoveAwakenEvent(e);
        return 0;
    });
}

void DefineLuaThreadClass(lua_State* L)
{
    slb::Class<CLuaThread> c(L, "SLB.LuaThread", DefineLuaThreadClass);
    if (!c.IsNew()) return;
    c.Base<CRunnable>(DefineRunnableClass)
        .Base<wxThread>(DefineWxThreadClass)
        .CallOperator(ConstructLua)
        .Method("IdleTime", &CLuaThread::IdleTime)
        .Method("isIdle", &CLuaThread::isIdle)
        .Method("RunScript", &CLuaThread::RunScript)
        .CFunction("SetAwakenEvents", &CLuaThread::SetAwakenEvents)
        .CFunction("RemoveAwakenEvent", &CLuaThread::RemoveAwakenEvent)
        .Method("SetIdle", &CLuaThread::SetIdle)
        .CFunction("This", ThisLua)
        .CFunction("Stats", &slb::ObjectMethod<CLuaThread, &StatsLua>);
    lua_pushcfunction(L, CollectLua);
    lua_setfield(L, c.Metatable(), "__gc");
}

} // namespace VykCore
