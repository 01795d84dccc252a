#include "threadMgr/LuaThread.h"
#include "threadMgr/RunnableLua.h"
#include "common/Domain.h"
#include "lua/DomLua.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include "lua/ZipLoader.h"
#include "platform/Event.h"
#include "platform/HandleRegistry.h"
#include "platform/Thread.h"
#include <wx/utils.h>
#include "platform/slb/Slb.h"
#include <wx/mstream.h>
#include <cstring>
#include <stdexcept>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// A tick that is never 0, so that 0 keeps meaning "busy".
uint32_t IdleTick()
{
    const uint32_t now = VykPlatform::TickCount();
    return now ? now : 1;
}

} // namespace

// ---- interpreter set-up ---------------------------------------------------

void CRunnable::InitLua(const wchar_t* name, bool full)
{
    SetInterpreter(nullptr);
    CLuaInterpreter* interp = new CLuaInterpreter(false, name, true);
    SetInterpreter(interp);
    if (!full) return;
    lua_State* L = interp->L();
    // A handle of the state's own: the global may outlive whatever handle dom0 points at.
    if (CDom::Dom0() && PushDom0(L)) lua_setglobal(L, "dom0");
    CDom* dom = GetDom();
    if (!dom) return;
    interp->SetPackagePaths(dom->Get("app.path.bin"), dom->Get("app.lua.path"), dom->Get("app.lua.cpath"));
    if (PushDomValue(L, dom)) lua_setglobal(L, "dom");
    // Failures are logged there; the thread runs its script without what is missing.
    InstallZipLoader(L, dom->ZipLoader());
}

// ---- CLuaThread -------------------------------------------------------------

CLuaThread::CLuaThread(const wxString& script, const std::string& name, CDom* dom)
    : CRunnable(false, -1, false)
{
    // A name that begins with a NUL byte would read as empty.
    if (name.empty() || name[0] == '\0') throw std::invalid_argument("CLuaThread: a thread needs a name");
    const size_t n = name.size() < kMaxNameBytes ? name.size() : kMaxNameBytes;
    std::memcpy(m_name, name.data(), n);
    m_name[n] = '\0';
    const wxScopedCharBuffer utf8 = script.utf8_str();
    m_script.assign(utf8.data(), utf8.length());
    if (dom) SetDom(dom);
}

CLuaThread::~CLuaThread()
{
    if (!isRunning()) return;
    requestExit();
    InterruptScript();
    // Bounded: a thread that still does not end is logged and left.
    EndBeforeDestroy();
}

namespace {
// Raises at every instruction, so that a script that catches the error is stopped too: after each
// catch, the catching level raises at its next step.
void RaiseInterrupt(lua_State* L, lua_Debug*)
{
    luaL_error(L, "script interrupted: its thread is being destroyed");
}
} // namespace

void CLuaThread::InterruptHook(lua_State* L, unsigned long long)
{
    lua_sethook(L, &RaiseInterrupt, LUA_MASKCOUNT, 1);
    RaiseInterrupt(L, nullptr);
}

void CLuaThread::InterruptScript()
{
    std::lock_guard<std::mutex> lock(m_runLock);
    if (!m_running) return;
    // Another one-shot request (a state dump) may be pending: it fires at the next step, so
    // arming is retried for a short while.
    for (int i = 0; i < 100 && !m_interrupted; ++i) {
        m_interrupted = m_running->OneShotHook(&CLuaThread::InterruptHook, LUA_MASKCALL | LUA_MASKRET |
                                                   LUA_MASKLINE | LUA_MASKCOUNT, 1,
                                               uintptr_t(this));
        if (!m_interrupted) wxMilliSleep(1);
    }
}

CLuaThread* CLuaThread::This()
{
    return dynamic_cast<CLuaThread*>(CRunnable::This());
}

void CLuaThread::OnRun()
{
    InitLua((wxString::FromUTF8(m_name) + ".lua").wc_str(), true);
    bool worker;
    {
        std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
        worker = m_script.empty();
    }
    for (;;) {
        std::string script;
        {
            std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
            script = m_script;
            m_idle = false;
            m_idleSince = 0;
            ++m_runs;
        }
        int status = LUA_ERRRUN;
        if (CLuaInterpreter* interp = Lua()) {
            {
                std::lock_guard<std::mutex> lock(m_runLock);
                m_running = interp;
            }
            wxMemoryInputStream in(script.data(), script.size());
            status = interp->RunScript(in, 0, 0, "vyk", nullptr);
            std::lock_guard<std::mutex> lock(m_runLock);
            m_running = nullptr;
            // An armed interrupt must not outlive the script into the interpreter's clean-up.
            if (m_interrupted) lua_sethook(interp->L(), nullptr, 0, 0);
        }
        uint32_t awaken = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
            m_script.clear();
            m_idle = true;
            m_last = status;
            m_idleSince = IdleTick();
            if (status != 0)
                ++m_failures;
            else
                ++m_passes;
            awaken = m_awakenOnEnd;
            m_awakenOnEnd = 0;
        }
        // Looked up and awakened under the registry's lock: the thread cannot go meanwhile.
        if (awaken) CRunnable::AwakenByHandle(awaken);
        if (!worker) break;
        if (TestDestroy(VykPlatform::kInfinite, nullptr)) break;
    }
}

bool CLuaThread::RunScript(const wxString& script, unsigned awakenHandle)
{
    const wxScopedCharBuffer utf8 = script.utf8_str();
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    if (!m_idle || !m_script.empty()) return false;
    m_script.assign(utf8.data(), utf8.length());
    m_idle = false;
    if (awakenHandle != 0) m_awakenOnEnd = awakenHandle;
    Awaken();
    return true;
}

bool CLuaThread::isIdle()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return m_idle;
}

unsigned CLuaThread::IdleTime()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return m_idleSince == 0 ? 0u : unsigned(VykPlatform::TickCount() - m_idleSince);
}

// Under the script lock like every other change of the idle state: the flag is read and
// written by the worker and by the threads that hand scripts over.
void CLuaThread::SetIdle(bool idle)
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    const bool changed = m_idle != idle;
    m_idle = idle;
    m_idleSince = idle ? IdleTick() : 0;
    if (changed && m_awakenOnEnd != 0) CRunnable::AwakenByHandle(m_awakenOnEnd);
}

CLuaThread::Counters CLuaThread::GetCounters()
{
    std::lock_guard<std::recursive_mutex> lock(m_scriptLock);
    return Counters{m_runs, m_failures, m_passes, m_last};
}

int CLuaThread::Stats(lua_State* L)
{
    const Counters c = GetCounters();
    lua_createtable(L, 0, 4);
    lua_pushnumber(L, c.runs);
    lua_setfield(L, -2, "run");
    lua_pushnumber(L, c.failures);
    lua_setfield(L, -2, "fail");
    lua_pushnumber(L, c.passes);
    lua_setfield(L, -2, "pass");
    lua_pushinteger(L, c.last);
    lua_setfield(L, -2, "last");
    return 1;
}

// ---- Lua face -----------------------------------------------------------------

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

// Reads the array part of the table at idx (raw reads only) and makes those events the
// thread's awaken events; descriptors that name no event are left out.
int SetAwakenEventsInner(lua_State* L, CRunnable* self, int idx, int n) noexcept
{
    try {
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
    } catch (...) {
        return slb::FailException(std::current_exception());
    }
}

int RemoveAwakenEventInner(CRunnable* self, uint32_t id) noexcept
{
    try {
        if (VykPlatform::VykEventPtr e = VykPlatform::Events().Find(id)) self->RemoveAwakenEvent(e);
        return 0;
    } catch (...) {
        return slb::FailException(std::current_exception());
    }
}

int StatsLua(lua_State* L)
{
    bool isConst = false;
    CLuaThread* self = slb::Get<CLuaThread>(L, 1, &isConst);
    if (!self || isConst) return luaL_error(L, "upvalue 1 is a nil lightuserdata");
    return self->Stats(L);
}

int ThisLua(lua_State* L)
{
    CLuaThread* self = CLuaThread::This();
    if (!self || self->GetHandle() == 0) {
        lua_pushnil(L);
        return 1;
    }
    DefineLuaThreadClass(L);
    lua_pop(L, 1);
    if (!slb::PushPointer(L, self)) return slb::RaisePending(L);
    return 1;
}

// Converts the arguments and constructs the thread in the userdata's room; every C++ object
// of the construction lives here, never in a frame that raises.
int MakeThread(lua_State* L, slb::ObjectHeader* h, void* where, CDom* dom) noexcept
{
    try {
        size_t nameLen = 0;
        const char* nameBytes = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER
                                    ? lua_tolstring(L, 2, &nameLen)
                                    : nullptr;
        const wxString script = LuaToWxString(L, 1);
        const std::string name = nameBytes ? std::string(nameBytes, nameLen) : std::string();
        h->object = new (where) CLuaThread(script, name, dom);
        h->flags = slb::kInside;
        return 0;
    } catch (...) {
        return slb::FailException(std::current_exception());
    }
}

// SLB.LuaThread(script, name, dom): the object lives in the userdata and is not started.
int ConstructLua(lua_State* L)
{
    lua_remove(L, 1);  // the class table
    lua_settop(L, 3);
    bool isConst = false;
    CDom* dom = LuaToDom(L, 3, &isConst);
    if (isConst) dom = nullptr;
    DefineLuaThreadClass(L);
    lua_pop(L, 1);
    slb::ObjectHeader* h = slb::NewObject(L, slb::InfoOf<CLuaThread>(), sizeof(CLuaThread), alignof(CLuaThread));
    void* where = h->object;
    h->object = nullptr;  // no object until the constructor has succeeded
    if (MakeThread(L, h, where, dom) != 0) return slb::RaisePending(L);
    return 1;
}

} // namespace

int CLuaThread::SetAwakenEvents(lua_State* L)
{
    CRunnable* self = LuaToRunnable(L, 1);
    if (!self) return luaL_error(L, "%s", kRunnableExpected);
    if (lua_isnoneornil(L, 2)) return 0;
    if (!lua_istable(L, 2)) return luaL_argerror(L, 2, kDescriptorsExpected);
    const int n = int(lua_rawlen(L, 2));
    if (n == 0) return 0;
    if (!lua_checkstack(L, 2)) return luaL_error(L, "stack overflow");
    const int rc = SetAwakenEventsInner(L, self, 2, n);
    if (rc != 0) return slb::RaisePending(L);
    return 0;
}

int CLuaThread::RemoveAwakenEvent(lua_State* L)
{
    CRunnable* self = LuaToRunnable(L, 1);
    if (!self) return luaL_error(L, "%s", kRunnableExpected);
    if (lua_isnoneornil(L, 2)) return luaL_argerror(L, 2, "event descriptor expected");
    const uint32_t id = DescriptorAt(L, 2);
    if (id != 0 && RemoveAwakenEventInner(self, id) != 0) return slb::RaisePending(L);
    return 0;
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
        .CFunction("Stats", StatsLua);
}

} // namespace VykCore
