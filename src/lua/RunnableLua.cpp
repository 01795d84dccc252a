#include "lua/RunnableLua.h"
#include "threadMgr/Runnable.h"
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "logging/Log.h"
#include "logging/Profiler.h"
#include "lua/LuaInterpreter.h"
#include "platform/MessageBox.h"
#include "slb/Slb.h"
#include "lua/RootLua.h"
#include "platform/Sleep.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const char* const kRunnableClass = "SLB.Runnable";
const char* const kWxThreadClass = "SLB.wx.Thread";
const uint32_t kKillWaitMs = 30000;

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
    if (!(n >= 0 && n <= 4294967295.0) || n != lua_Number(uint32_t(n))) return false;
    *handle = uint32_t(n);
    return true;
}

// First argument of a class function also callable as a method.
int StaticArg(lua_State* L)
{
    return lua_type(L, 1) == LUA_TUSERDATA || lua_type(L, 1) == LUA_TTABLE ? 2 : 1;
}

// The object of a method's self; a missing one fails with the fixed text (inside a guard).
#define VYK_SELF(L, var, cls)                     \
    CRunnable* var = LuaToRunnable((L), 1);       \
    if (!var) return slb::FailFormat("Expected non-null object(%s) as first argument to method call", (cls))

// Optional integer argument: the default for none or nil, false for anything but a number
// (a numeric string counts, as for luaL_optinteger).
bool OptInteger(lua_State* L, int idx, lua_Integer def, lua_Integer* out)
{
    if (lua_isnoneornil(L, idx)) {
        *out = def;
        return true;
    }
    int isNum = 0;
    const lua_Integer v = lua_tointegerx(L, idx, &isNum);
    if (!isNum) return false;
    *out = v;
    return true;
}

// The text of Lua's "number expected, got X" for argument idx, as luaL_check* says it.
int FailNumberArg(lua_State* L, int idx)
{
    static thread_local char text[64];
    std::snprintf(text, sizeof text, "number expected, got %s", luaL_typename(L, idx));
    return slb::FailArg(idx, text);
}

// A numeric argument turned into its string in place, before a guard that reads it: the
// conversion allocates and may raise.
void StringifyNumber(lua_State* L, int idx)
{
    if (lua_type(L, idx) == LUA_TNUMBER) lua_tostring(L, idx);
}

// ---- SLB.Runnable ----

int Awaken(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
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
    });
}

int AwakenByHandle(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        uint32_t handle = 0;
        lua_pushboolean(L, ArgHandle(L, StaticArg(L), &handle) && CRunnable::AwakenByHandle(handle));
        return 1;
    });
}

int GetHandle(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        lua_pushnumber(L, self->GetHandle());
        return 1;
    });
}

int GetThreadName(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        return slb::PushCString(L, self->GetThreadName()) ? 1 : -1;
    });
}

int HThis(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushnumber(L, CRunnable::hThis());
        return 1;
    });
}

int IsRunning(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        lua_pushboolean(L, self->isRunning());
        return 1;
    });
}

int Interrupt(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        self->interrupt();
        return 0;
    });
}

int Join(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        lua_pushnumber(L, lua_Number(self->join()));
        return 1;
    });
}

int RequestExit(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        self->requestExit();
        return 0;
    });
}

// Swaps the thread's domain; leaves the caller's handle on the previous domain (or null)
// at *previous for the outer frame to push.
int SetDomInner(lua_State* L, CDom** previous)
{
    *previous = nullptr;
    VYK_SELF(L, self, kRunnableClass);
    bool isConst = false;
    CDom* dom = LuaToDom(L, 2, &isConst);
    if (!dom || isConst) return slb::FailArg(2, "Dom object expected");
    *previous = self->SetDom(dom);
    return 0;
}

int SetDom(lua_State* L)
{
    CDom* previous = nullptr;
    const int n = slb::CallInner(L, [&](lua_State* S) { return SetDomInner(S, &previous); });
    if (n < 0) return slb::RaisePending(L);
    if (!previous) {
        lua_pushnil(L);
        return 1;
    }
    // The userdata takes its own copy; the caller's handle goes before anything can raise.
    const bool pushed = PushDomValue(L, previous);
    const RunnableHooks& hooks = GetRunnableHooks();
    if (hooks.domDelete) hooks.domDelete(previous);
    if (!pushed) return slb::RaisePending(L);
    return 1;
}

int SetNeedsDeleteSignal(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        self->SetNeedsDeleteSignal(lua_toboolean(L, 2) != 0);
        return 0;
    });
}

int Start(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        lua_Integer priority = 50, stack = 0;
        if (!OptInteger(L, 2, 50, &priority)) return FailNumberArg(L, 2);
        const bool create = lua_isnoneornil(L, 3) ? true : lua_toboolean(L, 3) != 0;
        if (!OptInteger(L, 4, 0, &stack)) return FailNumberArg(L, 4);
        self->start(int(priority), create, stack > 0 && stack < 0x7FFFFFFF ? unsigned(stack) : 0u);
        return 0;
    });
}

int StartWithDefaults(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kRunnableClass);
        self->startWithDefaults();
        return 0;
    });
}

int ThisRunnable(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int { return LuaPushRunnable(L, CRunnable::This()) ? 1 : -1; });
}

int ThreadGet(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        uint32_t handle = 0;
        CRunnable* thread = ArgHandle(L, StaticArg(L), &handle) ? CRunnable::ThreadGet(handle) : nullptr;
        return LuaPushRunnable(L, thread) ? 1 : -1;
    });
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
    {"StopThread", &CRunnable::StopThreadLua},
    {"TestDestroy", &CRunnable::TestDestroyLua},
    {"This", ThisRunnable},
    {"ThreadGet", ThreadGet},
    {nullptr, nullptr},
};

// ---- SLB.wx.Thread ----

int WxGetCPUCount(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushinteger(L, wxThread::GetCPUCount());
        return 1;
    });
}

int WxGetCurrentId(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushnumber(L, lua_Number(wxThread::GetCurrentId()));
        return 1;
    });
}

int WxGetId(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kWxThreadClass);
        lua_pushnumber(L, lua_Number(self->GetId()));
        return 1;
    });
}

int WxGetPriority(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kWxThreadClass);
        lua_pushinteger(L, self->GetPriority());
        return 1;
    });
}

int WxIsMain(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_pushboolean(L, wxThread::IsMain());
        return 1;
    });
}

int WxIsPaused(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kWxThreadClass);
        lua_pushboolean(L, self->IsPaused());
        return 1;
    });
}

// Kill of a library thread: the thread is stopped rather than cancelled, which would unwind
// it out of whatever native code it runs (locks, library state) and cannot pass the
// framework's thread start. Not on the calling thread itself, and only on a live thread.
int WxKill(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kWxThreadClass);
        if (self == wxThread::This()) {
            lua_pushinteger(L, wxTHREAD_MISC_ERROR);
            return 1;
        }
        lua_pushinteger(L, self->IsAlive() ? self->StopRunning(kKillWaitMs) : wxTHREAD_NOT_RUNNING);
        return 1;
    });
}

// Pause and Resume: not on the calling thread itself, and only on a live thread; the result
// is a "wxThreadError" enumeration value.
template <wxThreadError (wxThread::*Control)()>
int WxControl(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        VYK_SELF(L, self, kWxThreadClass);
        if (self == wxThread::This()) {
            return slb::PushEnum(L, "wxThreadError", wxTHREAD_MISC_ERROR) ? 1 : -1;
        }
        return slb::PushEnum(L, "wxThreadError", self->IsAlive() ? (self->*Control)() : wxTHREAD_NOT_RUNNING) ? 1 : -1;
    });
}

// Milliseconds of a sleep argument; false when it is not a number. A negative time
// sleeps not at all (rather than the 49 days its 32-bit pattern names).
bool ArgMs(lua_State* L, int idx, uint32_t* ms)
{
    int isNum = 0;
    const lua_Number n = lua_tonumberx(L, idx, &isNum);
    if (!isNum) return false;
    *ms = !(n > 0) ? 0u : n >= 4294967295.0 ? 4294967295u : uint32_t(n);
    return true;
}

// Sleeps ms; a library thread ends the sleep early when it is asked to exit, so that a
// script sleeping long does not hold up its thread's end.
void SleepForScript(uint32_t ms)
{
    if (ms == 0) return;
    if (CRunnable* self = CRunnable::This()) {
        self->SleepUnlessExit(ms);
        return;
    }
    // The stock interpreter's main thread hands the console its records while it sleeps.
    if (SleepHandingOverConsole(ms)) return;
    VykPlatform::SleepMs(ms);
}

int WxSleep(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        uint32_t ms = 0;
        const int idx = StaticArg(L);
        if (!ArgMs(L, idx, &ms)) return FailNumberArg(L, idx);
        SleepForScript(ms);
        return 0;
    });
}

int WxThis(lua_State* L)
{
    // Threads that are not the library's own cannot be followed safely: nil.
    return slb::Guard(L, [](lua_State* L) -> int { return LuaPushRunnable(L, CRunnable::This()) ? 1 : -1; });
}

const luaL_Reg kWxThreadMembers[] = {
    {"GetCPUCount", WxGetCPUCount},
    {"GetCurrentId", WxGetCurrentId},
    {"GetId", WxGetId},
    {"GetPriority", WxGetPriority},
    {"IsMain", WxIsMain},
    {"IsPaused", WxIsPaused},
    {"Kill", WxKill},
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
        CRunnable* thread = CRunnable::FromLua(L);
        if (!thread) thread = CRunnable::This();
        *id = thread ? thread->ShouldExitChannelId() : 0;
        return true;
    } catch (...) {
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
        if (hooks.domReadText(dom, "app.name.long", &value))
            caption = value;
        else if (hooks.domReadText(dom, "app.name", &value))
            caption = value;
    }
    VykPlatform::MessageBox("Main thread is paused - backround threads will run normally.\r\n\r\n"
                            "Click OK to initiate app shutdown.",
                            std::string(caption.utf8_str()));
}

} // namespace

int SleepLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        uint32_t ms = 0;
        if (!ArgMs(L, 1, &ms)) return FailNumberArg(L, 1);
        profiler_idle();
        SleepForScript(ms);
        profiler_running();
        return 0;
    });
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
    return slb::Guard(L, [](lua_State* L) -> int {
        lua_Integer ms = 0;
        if (!OptInteger(L, 1, 0, &ms)) return FailNumberArg(L, 1);
        const RunnableHooks& hooks = GetRunnableHooks();
        CDom* dom = CurrentDom();
        if (dom && hooks.domShouldExit) {
            lua_pushboolean(L, hooks.domShouldExit(dom, uint32_t(ms)));
            return 1;
        }
        CRunnable* thread = CRunnable::FromLua(L);
        if (!thread) thread = CRunnable::This();
        lua_pushboolean(L, thread ? thread->TestDestroy(uint32_t(ms), nullptr) : false);
        return 1;
    });
}

int ShouldExitChannelLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        uint32_t id = 0;
        if (!ExitChannelId(L, &id)) return slb::Fail("cannot create the exit event");
        lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(id)));
        return 1;
    });
}

namespace {

// The thread-times rows as Lua-ready values, built before anything is pushed.
struct TimesRow {
    std::string name;
    double lifetime, cputime, tid;
    char cpuPercent[32];
};
struct TimesJob {
    const std::vector<TimesRow>* rows;
};

void PushTimes(lua_State* L, void* ctx)
{
    const std::vector<TimesRow>& rows = *static_cast<TimesJob*>(ctx)->rows;
    lua_createtable(L, int(rows.size()), 0);
    int i = 0;
    for (const TimesRow& row : rows) {
        lua_createtable(L, 0, 5);
        lua_pushlstring(L, row.name.data(), row.name.size());
        lua_setfield(L, -2, "name");
        const NumberField fields[] = {{"lifetime(ms)", row.lifetime}, {"cputime(ms)", row.cputime}, {"tid", row.tid}};
        SetNumberFields(L, fields, 3);
        if (row.cpuPercent[0]) {
            lua_pushstring(L, row.cpuPercent);
            lua_setfield(L, -2, "cpu(%)");
        }
        lua_rawseti(L, -2, ++i);
    }
}

} // namespace

void SetNumberFields(lua_State* L, const NumberField* fields, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        lua_pushnumber(L, fields[i].value);
        lua_setfield(L, -2, fields[i].key);
    }
}

int ThreadTimesLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        std::vector<TimesRow> rows;
        for (const ThreadTimeRow& r : ThreadTimesQuery()) {
            TimesRow row;
            row.name = r.name;
            row.lifetime = double(r.lifetimeMs);
            row.cputime = double(r.cpuMs);
            row.tid = double(r.tid);
            row.cpuPercent[0] = 0;
            if (r.lifetimeMs != 0)
                std::snprintf(row.cpuPercent, sizeof row.cpuPercent, "%.2f",
                              double(r.cpuMs) / double(r.lifetimeMs) * 100.0);
            rows.push_back(std::move(row));
        }
        TimesJob job{&rows};
        return slb::Protect(L, &PushTimes, &job) ? 1 : -1;
    });
}

int CRunnable::StopThreadLua(lua_State* L)
{
    StringifyNumber(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        CRunnable* self = LuaToRunnable(L, 1);
        if (!self) return slb::FailArg(1, "CRunnable expected");
        const char* mask = nullptr;
        if (!lua_isnoneornil(L, 2)) {
            mask = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
            if (!mask) {
                static thread_local char text[64];
                std::snprintf(text, sizeof text, "string expected, got %s", luaL_typename(L, 2));
                return slb::FailArg(2, text);
            }
        }
        self->StopThread(mask);
        return 0;
    });
}

int CRunnable::TestDestroyLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) -> int {
        CRunnable* self = LuaToRunnable(L, 1);
        if (!self) return slb::FailArg(1, "CRunnable expected");
        lua_Integer ms = 0;
        if (!OptInteger(L, 2, 0, &ms)) return FailNumberArg(L, 2);
        bool timedOut = false;
        const bool exitWanted = self->TestDestroy(uint32_t(ms), &timedOut);
        lua_pushboolean(L, exitWanted);
        lua_pushboolean(L, timedOut);
        return 2;
    });
}

CRunnable* CRunnable::FromLua(lua_State* L)
{
    if (!L) return nullptr;
    // The registry holds the thread's handle, never its address: a forged value
    // names no thread, or a thread whose interpreter this is not. A raw read of a
    // string key raises nothing once the key exists (it is set with the interpreter).
    lua_pushlightuserdata(L, &s_Threads);
    lua_rawget(L, LUA_REGISTRYINDEX);
    const uint32_t handle = uint32_t(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
    lua_pop(L, 1);
    std::lock_guard<std::recursive_mutex> lock(s_Threads.Lock());
    CRunnable* thread = s_Threads.Find(handle);
    return thread && thread->m_L == L ? thread : nullptr;
}

namespace {
struct HandleJob {
    void* key;
    uint32_t handle;
};
void StoreHandle(lua_State* L, void* ctx)
{
    const HandleJob* job = static_cast<HandleJob*>(ctx);
    lua_pushlightuserdata(L, job->key);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(job->handle)));
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pushlightuserdata(L, reinterpret_cast<void*>(uintptr_t(job->handle)));
    lua_setfield(L, LUA_REGISTRYINDEX, "VykCore::CRunnable");
}
} // namespace

bool CLuaInterpreter::RecordThread(uint32_t handle)
{
    HandleJob job{&CRunnable::s_Threads, handle};
    return slb::Protect(L(), &StoreHandle, &job);
}

VykPlatform::VykEventPtr LuaToEvent(lua_State* L, int idx)
{
    uint32_t id = 0;
    if (lua_type(L, idx) == LUA_TLIGHTUSERDATA) {
        const uintptr_t value = reinterpret_cast<uintptr_t>(lua_touserdata(L, idx));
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
    CRunnable* thread = slb::Get<CRunnable>(L, idx);
    if (!thread) return nullptr;
    // An object inside the userdata, or one it owns, lives as long as the userdata; a
    // borrowed one only while its thread is registered (checked without touching it).
    const uint32_t storage = header->flags & slb::kStorageMask;
    if (storage == slb::kInside || (header->flags & slb::kOwned)) return thread;
    return CRunnable::IsLive(thread) ? thread : nullptr;
}

bool LuaPushRunnable(lua_State* L, CRunnable* thread)
{
    if (!thread || thread->GetHandle() == 0) {
        lua_pushnil(L);
        return true;
    }
    return slb::Protect(L, [](lua_State* S, void*) {
        DefineRunnableClass(S);
        lua_pop(S, 1);
    }, nullptr) && slb::PushPointer(L, thread);
}

void DefineWxThreadClass(lua_State* L)
{
    slb::Class<wxThread> c(L, kWxThreadClass, DefineWxThreadClass);
    if (!c.IsNew()) return;
    for (const luaL_Reg* r = kWxThreadMembers; r->name; ++r) c.CFunction(r->name, r->func);
    c.ConstantTable("ThreadError", {{"NO_ERROR", 0}, {"NO_RESOURCE", 1}, {"RUNNING", 2}, {"NOT_RUNNING", 3},
                                    {"KILLED", 4}, {"MISC_ERROR", 5}});
}

void DefineRunnableClass(lua_State* L)
{
    slb::Class<CRunnable> c(L, kRunnableClass, DefineRunnableClass);
    if (!c.IsNew()) return;
    c.Base<wxThread>(DefineWxThreadClass);
    for (const luaL_Reg* r = kRunnableMembers; r->name; ++r) c.CFunction(r->name, r->func);
}

} // namespace VykCore
