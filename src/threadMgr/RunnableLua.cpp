/*
 * Gives Lua scripts access to thread objects and to services of the calling thread. A method call
 * resolves its first argument to a thread pointer through LuaToRunnable, forwards to the C++
 * object and pushes the result back. Threads travel the other way through LuaPushRunnable, which
 * first makes sure the class, and with it its wxThread base, is defined in that Lua state. The
 * member tables are read only when a class is new there. Domain work goes through the function
 * pointers in RunnableHooks, each of which may be null and is tested before it is called.
 */
#include "threadMgr/RunnableLua.h"
#include "threadMgr/Runnable.h"
#include "logging/Profiler.h"
#include "platform/MessageBox.h"
#include "platform/slb/Slb.h"
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const char* const kRunnableClass = "SLB.Runnable";
const char* const kWxThreadClass = "SLB.wx.Thread";

// Raised errors carry fixed texts only, so that no C++ object is alive when raising.
int RaiseNoObject(lua_State* L, const char* className)
{
    // luaL_error does not return; the int result only lets callers write this as a return
    // statement.
    return luaL_error(L, "Expected non-null object(%s) as first argument to method call", className);
}

// The running thread's own domain wins; the hook is asked only when there is no such thread or it
// has no domain. The result can be null, so callers must test it.
CDom* CurrentDom()
{
    if (CRunnable* self = CRunnable::This()) {
        if (self->GetDom()) return self->GetDom();
    }
    const RunnableHooks& hooks = GetRunnableHooks();
    return hooks.domThis ? hooks.domThis() : nullptr;
}

// A handle argument: false when it is not an integer number within 32 bits.
bool ArgHandle(lua_State* L, int idx, uint32_t* handle)
{
    if (lua_type(L, idx) != LUA_TNUMBER) return false;
    const lua_Number n = lua_tonumber(L, idx);
    // The range test must come before the cast, because converting an out-of-range double to
    // uint32_t is undefined. Written as a negation it also rejects NaN. The second test rejects
    // fractions: 7.5 casts to 7, and 7 differs from 7.5.
    if (!(n >= 0 && n <= 4294967295.0) || n != lua_Number(uint32_t(n))) return false;
    *handle = uint32_t(n);
    return true;
}

// First argument of a class function also callable as a method.
int StaticArg(lua_State* L)
{
    // With a userdata or table in slot 1, as in obj:ThreadGet(7), the real argument is in slot 2;
    // a plain ThreadGet(7) has it in slot 1.
    return lua_type(L, 1) == LUA_TUSERDATA || lua_type(L, 1) == LUA_TTABLE ? 2 : 1;
}

// Declares the variable and may return from the enclosing function, so it belongs only in
// functions with a lua_State* that return int, ahead of any local that needs a destructor.
#define VYK_SELF(L, var, cls)                     \
    CRunnable* var = LuaToRunnable((L), 1);       \
    if (!var) return RaiseNoObject((L), (cls))

// ---- SLB.Runnable ----

int Awaken(lua_State* L)
{
    if (lua_isnoneornil(L, 1)) {
        // Not on a thread object: wake the waiters of the caller's domain.
        const RunnableHooks& hooks = GetRunnableHooks();
        CDom* dom = CurrentDom();
        if (dom && hooks.domWake) hooks.domWake(dom);
        return 0;
    }
    VYK_SELF(L, self, kRunnableClass);
    self->Awaken();
    return 0;
}

int AwakenByHandle(lua_State* L)
{
    uint32_t handle = 0;
    // A malformed handle yields false instead of raising. The && keeps the lookup from running
    // with a handle that ArgHandle did not fill in.
    lua_pushboolean(L, ArgHandle(L, StaticArg(L), &handle) && CRunnable::AwakenByHandle(handle));
    return 1;
}

int GetHandle(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    lua_pushnumber(L, self->GetHandle());
    return 1;
}

int GetThreadName(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    const char* name = self->GetThreadName();
    if (name)
        lua_pushstring(L, name);
    else
        lua_pushnil(L);
    return 1;
}

int HThis(lua_State* L)
{
    lua_pushnumber(L, CRunnable::hThis());
    return 1;
}

int IsRunning(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    lua_pushboolean(L, self->isRunning());
    return 1;
}

int Interrupt(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    self->interrupt();
    return 0;
}

int Join(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    lua_pushnumber(L, lua_Number(self->join()));
    return 1;
}

int RequestExit(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    self->requestExit();
    return 0;
}

int SetDom(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    const RunnableHooks& hooks = GetRunnableHooks();
    CDom* dom = hooks.luaToDom ? hooks.luaToDom(L, 2) : nullptr;
    if (!dom) return luaL_argerror(L, 2, "Dom object expected");
    // Reached only with a valid new domain, so a bad argument raises before the thread's current
    // domain is replaced.
    CDom* previous = self->SetDom(dom);
    if (previous && hooks.luaPushDom) {
        // The push must come before the delete, since it reads the previous domain. Lua receives
        // that domain as the result, or nil when there was none or no push hook is installed.
        hooks.luaPushDom(L, previous);   // pushes its own copy of the handle
        if (hooks.domDelete) hooks.domDelete(previous);
        return 1;
    }
    if (previous && hooks.domDelete) hooks.domDelete(previous);
    lua_pushnil(L);
    return 1;
}

int SetNeedsDeleteSignal(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    self->SetNeedsDeleteSignal(lua_toboolean(L, 2) != 0);
    return 0;
}

int Start(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    const lua_Integer priority = luaL_optinteger(L, 2, 50);
    // Absent or nil means true; only an explicit false turns creation off.
    const bool create = lua_isnoneornil(L, 3) ? true : lua_toboolean(L, 3) != 0;
    const lua_Integer stack = luaL_optinteger(L, 4, 0);
    // A stack size outside 1 to 0x7FFFFFFE is passed as 0: 65536 goes through unchanged, while -1
    // becomes 0 rather than a huge unsigned value.
    self->start(int(priority), create, stack > 0 && stack < 0x7FFFFFFF ? unsigned(stack) : 0u);
    return 0;
}

int StartWithDefaults(lua_State* L)
{
    VYK_SELF(L, self, kRunnableClass);
    self->startWithDefaults();
    return 0;
}

int StopThread(lua_State* L)
{
    CRunnable* self = LuaToRunnable(L, 1);
    if (!self) return luaL_argerror(L, 1, "CRunnable expected");
    const char* mask = luaL_optstring(L, 2, nullptr);
    self->StopThread(mask);
    return 0;
}

int TestDestroy(lua_State* L)
{
    CRunnable* self = LuaToRunnable(L, 1);
    if (!self) return luaL_argerror(L, 1, "CRunnable expected");
    const lua_Integer ms = luaL_optinteger(L, 2, 0);
    bool timedOut = false;
    // Lua gets two booleans, first whether exit is wanted and then whether the wait timed out.
    const bool exitWanted = self->TestDestroy(uint32_t(ms), &timedOut);
    lua_pushboolean(L, exitWanted);
    lua_pushboolean(L, timedOut);
    return 2;
}

int ThisRunnable(lua_State* L)
{
    LuaPushRunnable(L, CRunnable::This());
    return 1;
}

int ThreadGet(lua_State* L)
{
    uint32_t handle = 0;
    // A malformed handle ends as nil, just like a handle for which no thread is found.
    LuaPushRunnable(L, ArgHandle(L, StaticArg(L), &handle) ? CRunnable::ThreadGet(handle) : nullptr);
    return 1;
}

const luaL_Reg kRunnableMembers[] = {
    {"Awaken", Awaken},
    {"AwakenByHandle", AwakenByHandle},
    {"GetHandle", GetHandle},
    {"GetThreadName", GetThreadName},
    {"hThis", HThis},
    {"isRunning", IsRunning},
    {"interrupt", Interrupt},
    {"join", Join},
    {"requestExit", RequestExit},
    {"SetDom", SetDom},
    {"SetNeedsDeleteSignal", SetNeedsDeleteSignal},
    {"start", Start},
    {"startWithDefaults", StartWithDefaults},
    {"StopThread", StopThread},
    {"TestDestroy", TestDestroy},
    {"This", ThisRunnable},
    {"ThreadGet", ThreadGet},
    {nullptr, nullptr},
};

// ---- SLB.wx.Thread ----

int WxGetCPUCount(lua_State* L)
{
    lua_pushinteger(L, wxThread::GetCPUCount());
    return 1;
}

int WxGetCurrentId(lua_State* L)
{
    lua_pushnumber(L, lua_Number(wxThread::GetCurrentId()));
    return 1;
}

int WxGetId(lua_State* L)
{
    VYK_SELF(L, self, kWxThreadClass);
    lua_pushnumber(L, lua_Number(self->GetId()));
    return 1;
}

int WxGetPriority(lua_State* L)
{
    VYK_SELF(L, self, kWxThreadClass);
    lua_pushinteger(L, self->GetPriority());
    return 1;
}

int WxIsMain(lua_State* L)
{
    lua_pushboolean(L, wxThread::IsMain());
    return 1;
}

int WxIsPaused(lua_State* L)
{
    VYK_SELF(L, self, kWxThreadClass);
    lua_pushboolean(L, self->IsPaused());
    return 1;
}

// Kill, Pause and Resume: not on the calling thread itself, and only on a live thread.
template <wxThreadError (wxThread::*Control)()>
int WxControl(lua_State* L)
{
    // One body serves all three operations, with the wxThread member function as template
    // argument. The result is a wxThreadError number that scripts can compare with the class's
    // ThreadError table: acting on oneself gives 5 (MISC_ERROR), a thread that is not alive gives
    // 3 (NOT_RUNNING).
    VYK_SELF(L, self, kWxThreadClass);
    if (self == wxThread::This()) {
        lua_pushinteger(L, wxTHREAD_MISC_ERROR);
        return 1;
    }
    lua_pushinteger(L, self->IsAlive() ? (self->*Control)() : wxTHREAD_NOT_RUNNING);
    return 1;
}

void SleepMs(uint64_t ms)
{
    struct timespec ts;
    // Splits the time so that tv_nsec stays below one second, as nanosleep requires: 1500 ms
    // becomes 1 s and 500000000 ns.
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // next round sleeps only the rest. Any other error ends the loop.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t ArgMs(lua_State* L, int idx)
{
    const lua_Number n = luaL_checknumber(L, idx);
    // Zero, negative numbers and NaN all become 0. Larger values are capped at 4294967295 before
    // the cast, and fractions are dropped, so 2.9 gives 2.
    if (!(n > 0)) return 0;
    return n >= 4294967295.0 ? 4294967295ull : uint64_t(n);
}

int WxSleep(lua_State* L)
{
    SleepMs(ArgMs(L, StaticArg(L)));
    return 0;
}

int WxThis(lua_State* L)
{
    // Threads that are not the library's own cannot be followed safely: nil.
    LuaPushRunnable(L, CRunnable::This());
    return 1;
}

const luaL_Reg kWxThreadMembers[] = {
    {"GetCPUCount", WxGetCPUCount},
    {"GetCurrentId", WxGetCurrentId},
    {"GetId", WxGetId},
    {"GetPriority", WxGetPriority},
    {"IsMain", WxIsMain},
    {"IsPaused", WxIsPaused},
    {"Kill", WxControl<&wxThread::Kill>},
    {"Pause", WxControl<&wxThread::Pause>},
    {"Resume", WxControl<&wxThread::Resume>},
    {"Sleep", WxSleep},
    {"This", WxThis},
    {nullptr, nullptr},
};

// ---- root functions ----

// The light userdata carries the event's number in the event registry, which every
// wait looks up; it is never an address.
bool ExitChannelId(lua_State* L, uint32_t* id)
{
    try {
        // The thread recorded in the Lua state is preferred over the one running now. With
        // neither, the id is 0 and the call still succeeds.
        CRunnable* thread = CRunnable::FromLua(L);
        if (!thread) thread = CRunnable::This();
        *id = thread ? thread->ShouldExitChannelId() : 0;
        return true;
    } catch (...) {
        // Failure is reported as a result so that the caller raises the Lua error outside the try
        // block; a Lua error must not cross C++ handlers.
        return false;
    }
}

void ShowPauseBox()
{
    wxString caption("vyk");
    const RunnableHooks& hooks = GetRunnableHooks();
    CDom* dom = CurrentDom();
    wxString value;
    if (dom && hooks.domReadText) {
        // The long name is preferred, then the short one; if neither can be read, the caption
        // stays "vyk".
        if (hooks.domReadText(dom, "app.name.long", &value))
            caption = value;
        else if (hooks.domReadText(dom, "app.name", &value))
            caption = value;
    }
    VykPlatform::MessageBox("Main thread is paused - backround threads will run normally.\r\n\r\n"
                            "Click OK to initiate app shutdown.",
                            caption);
}

} // namespace

int SleepLua(lua_State* L)
{
    // A negative time sleeps not at all (rather than the 49 days its 32-bit pattern names).
    const uint64_t ms = ArgMs(L, 1);
    // The argument is read before this point because ArgMs raises on a non-number, which would
    // otherwise leave the profiler marked idle.
    profiler_idle();
    SleepMs(ms);
    profiler_running();
    return 0;
}

int PauseLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State*) {
        profiler_idle();
        ShowPauseBox();
        profiler_running();
        return 0;
    });
}

int ShouldExitLua(lua_State* L)
{
    const lua_Integer ms = luaL_optinteger(L, 1, 0);
    const RunnableHooks& hooks = GetRunnableHooks();
    CDom* dom = CurrentDom();
    // A domain with the hook decides alone. Otherwise the thread is asked, and code that runs on
    // no known thread gets false.
    if (dom && hooks.domShouldExit) {
        lua_pushboolean(L, hooks.domShouldExit(dom, uint32_t(ms)));
        return 1;
    }
    CRunnable* thread = CRunnable::FromLua(L);
    if (!thread) thread = CRunnable::This();
    lua_pushboolean(L, thread ? thread->TestDestroy(uint32_t(ms), nullptr) : false);
    return 1;
}

int ShouldExitChannelLua(lua_State* L)
{
    uint32_t id = 0;
    if (!ExitChannelId(L, &id)) return luaL_error(L, "cannot create the exit event");
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(id)));
    return 1;
}

VykPlatform::VykEventPtr LuaToEvent(lua_State* L, int idx)
{
    uint32_t id = 0;
    if (lua_type(L, idx) == LUA_TLIGHTUSERDATA) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, idx));
        // Wider values are refused rather than truncated: 0x100000005 would otherwise be taken for
        // event 5.
        if (value > 0xFFFFFFFFu) return nullptr;
        id = uint32_t(value);
    } else if (!ArgHandle(L, idx, &id)) {
        return nullptr;
    }
    return VykPlatform::Events().Find(id);
}

CRunnable* LuaToRunnable(lua_State* L, int idx)
{
    slb::ObjectHeader* header = slb::HeaderAt(L, idx);
    if (!header) return nullptr;
    // Get checks the object's type as well, so a userdata of an unrelated class gives null here.
    CRunnable* thread = slb::Get<CRunnable>(L, idx);
    if (!thread) return nullptr;
    // An object inside the userdata, or one it owns, lives as long as the userdata; a
    // borrowed one only while its thread is registered (checked without touching it).
    const uint32_t storage = header->flags & slb::kStorageMask;
    if (storage == slb::kInside || (header->flags & slb::kOwned)) return thread;
    return CRunnable::IsLive(thread) ? thread : nullptr;
}

void LuaPushRunnable(lua_State* L, CRunnable* thread)
{
    // A handle of 0 is treated like no thread at all, so such an object is never lent to Lua.
    if (!thread || thread->GetHandle() == 0) {
        lua_pushnil(L);
        return;
    }
    DefineRunnableClass(L);
    // The definer leaves the metatable on the stack; it is dropped here so that the pushed object
    // is the only addition.
    lua_pop(L, 1);
    if (!slb::PushPointer(L, thread)) slb::RaisePending(L);
}

void DefineWxThreadClass(lua_State* L)
{
    slb::Class<wxThread> c(L, kWxThreadClass, DefineWxThreadClass);
    // Makes repeated calls cheap and harmless: LuaPushRunnable runs the definers on each push. The
    // loop below stops at the table's null name, so that entry must stay last.
    if (!c.IsNew()) return;
    for (const luaL_Reg* r = kWxThreadMembers; r->name; ++r) c.CFunction(r->name, r->func);
    c.ConstantTable("ThreadError", {{"NO_ERROR", 0}, {"NO_RESOURCE", 1}, {"RUNNING", 2}, {"NOT_RUNNING", 3},
                                    {"KILLED", 4}, {"MISC_ERROR", 5}});
}

void DefineRunnableClass(lua_State* L)
{
    slb::Class<CRunnable> c(L, kRunnableClass, DefineRunnableClass);
    if (!c.IsNew()) return;
    // Lets thread objects also answer the wxThread members such as GetId or Kill, defining that
    // class first if needed.
    c.Base<wxThread>(DefineWxThreadClass);
    for (const luaL_Reg* r = kRunnableMembers; r->name; ++r) c.CFunction(r->name, r->func);
}

} // namespace VykCore
