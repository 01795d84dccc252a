// Root functions of SLB that live with the module entry, and the module's log functions.
#include "lua/RootLua.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/thread.h>
#include <wx/time.h>
#include <wx/utils.h>
#include "common/SysUtil.h"
#include "common/StringUtil.h"
#include "logging/ConsoleHandOver.h"
#include "logging/Log.h"
#include "protocol/HostInfo.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Event.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

bool s_frameworkOurs = false;

// The library's own origin of records from threads that have no log target of their own:
// such records are queued for the main thread, so their origin must be static text.
const char kLogLuaFile[] = "lua\\wxWidgetsLua";
const char kLogLuaFunc[] = "`anonymous-namespace'::wxLogLua";
const char kLogTraceLuaFunc[] = "`anonymous-namespace'::LogTraceLua";
constexpr int kLogLuaLine = 760;
constexpr int kLogTraceLuaLine = 790;

// The message from the arguments first..top, left on the stack: a function is called with
// the rest and must give a string; a string with further arguments is formatted with them;
// otherwise the first argument as text (any other value: empty). Raises Lua errors only.
const char* BuildMessage(lua_State* L, int first, size_t* len)
{
    const int top = lua_gettop(L);
    *len = 0;
    if (first > top) return "";
    if (lua_type(L, first) == LUA_TFUNCTION) {
        for (int i = first; i <= top; ++i) lua_pushvalue(L, i);
        lua_call(L, top - first, 1);
        if (!lua_isstring(L, -1)) luaL_argerror(L, first, "the message function must return a string");
        return lua_tolstring(L, -1, len);
    }
    if (lua_type(L, first) == LUA_TSTRING && top > first) {
        lua_getfield(L, first, "format");
        for (int i = first; i <= top; ++i) lua_pushvalue(L, i);
        lua_call(L, top - first + 1, 1);
        if (!lua_isstring(L, -1)) return "";
        return lua_tolstring(L, -1, len);
    }
    if (lua_isstring(L, first)) {
        lua_pushvalue(L, first); // convert a copy, not the argument
        return lua_tolstring(L, -1, len);
    }
    return "";
}

void EmitRecord(unsigned long level, const char* mask, const char* file, int line, const char* func, const char* msg,
                size_t len) noexcept
{
    try {
        const wxString text = BytesToWxStringKeepingBytes(msg, len);
        if (mask) {
            const wxString traceMask = wxString::FromUTF8(mask);
            DoLogString(level, &traceMask, file, line, func, text);
        } else {
            DoLogString(level, nullptr, file, line, func, text);
        }
    } catch (...) {
        // logging never fails its caller
    }
}

// Shared body of the log functions: message from argument `first` on, origin by the rules
// of the calling thread. Leaves the stack as it found it.
int LogFromLua(lua_State* L, unsigned long level, const char* mask, int first, const char* ownFunc, int ownLine)
{
    const int top = lua_gettop(L);
    size_t len = 0;
    const char* msg = BuildMessage(L, first, &len);
    if (!wxThread::IsMain() && !CurrentThreadHasLogger()) {
        EmitRecord(level, mask, kLogLuaFile, ownLine, ownFunc, msg, len);
    } else {
        lua_Debug ar;
        if (lua_getstack(L, 1, &ar) && lua_getinfo(L, "Sln", &ar))
            EmitRecord(level, mask, ar.short_src, ar.currentline, ar.name ? ar.name : "", msg, len);
    }
    lua_settop(L, top);
    FlushLogIfOurs();
    return 0;
}

// The main state of the interpreter that loaded the module where no host runs: records that
// other threads queue are handed over at its next step.
std::atomic<lua_State*> s_mainState{nullptr};
const char kConsoleSentinel[] = "vyk_core.console";

// Runs once at the main state's next step. No C++ object lives in this frame.
void ConsoleHook(lua_State* L, lua_Debug*)
{
    lua_sethook(L, nullptr, 0, 0);
    FlushLogIfOurs();
}

// On the logging thread: the main state's next step runs ConsoleHook, unless the script has
// a hook of its own (its records then wait for its next log call).
void WakeMainState()
{
    lua_State* L = s_mainState.load();
    if (!L) return;
    const lua_Hook hook = lua_gethook(L);
    if (!hook || hook == ConsoleHook) lua_sethook(L, ConsoleHook, LUA_MASKCOUNT, 1);
}

// "__gc" of the console sentinel: the main state closes; what is queued is handed over.
int ConsoleSentinelGc(lua_State*)
{
    SetConsoleWakeHandler(nullptr);
    s_mainState.store(nullptr);
    FlushLogIfOurs();
    return 0;
}

bool TraceEnabled(const char* mask) noexcept
{
    try {
        return LogTraceIsEnabled(wxString::FromUTF8(mask));
    } catch (...) {
        return false;
    }
}

} // namespace

void EnsureFramework()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (wxTheApp) return;
        // The application object tells when records of other threads wait for the console.
        wxApp::SetInstance(new CConsoleApp);
        s_frameworkOurs = wxInitialize();
    });
}

void AttachConsole(lua_State* L)
{
    if (!s_frameworkOurs || !wxThread::IsMain() || s_mainState.load()) return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    lua_newuserdata(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, &ConsoleSentinelGc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kConsoleSentinel);
    s_mainState.store(main);
    SetConsoleWakeHandler(WakeMainState);
    FlushLogIfOurs();
}

bool SleepHandingOverConsole(uint32_t ms) noexcept
{
    if (!wxThread::IsMain() || !ConsoleHandOverActive()) return false;
    try {
        VykPlatform::VykEvent& records = ConsoleRecordsEvent();
        const uint64_t end = VykPlatform::MonotonicMillis() + ms;
        for (uint64_t now = VykPlatform::MonotonicMillis(); now < end; now = VykPlatform::MonotonicMillis()) {
            if (records.Wait(uint32_t(std::min<uint64_t>(end - now, VykPlatform::kInfinite - 1))))
                wxLog::FlushActive();
        }
    } catch (...) {
        // the hand-over never fails the sleep
    }
    return true;
}

void FlushLogIfOurs() noexcept
{
    try {
        if (s_frameworkOurs && wxThread::IsMain()) FlushConsoleRecords();
    } catch (...) {
    }
}

int wxLogLua(lua_State* L)
{
    const unsigned long level = static_cast<unsigned long>(lua_tointeger(L, lua_upvalueindex(1)));
    return LogFromLua(L, level, nullptr, 1, kLogLuaFunc, kLogLuaLine);
}

int LogTraceLua(lua_State* L)
{
    const char* mask = luaL_checkstring(L, 1);
    if (!TraceEnabled(mask)) return 0; // nothing else is evaluated
    return LogFromLua(L, wxLOG_Info, mask, 2, kLogTraceLuaFunc, kLogTraceLuaLine);
}

int GetHostInfoLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int { return slb::PushText(S, GetHostInfo()) ? 1 : -1; });
}

int CrashLua(lua_State*)
{
    std::abort();
}

int LogFlushLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State*) {
        wxLog::FlushActive();
        return 0;
    });
}

int LogTraceIsEnabledLua(lua_State* L)
{
    const char* mask = luaL_checkstring(L, 1);
    lua_pushboolean(L, TraceEnabled(mask));
    return 1;
}

int SystemTickCountLua(lua_State* L)
{
    lua_pushinteger(L, lua_Integer(SystemTickCount()));
    return 1;
}

int SystemTickDiffLua(lua_State* L)
{
    const uint32_t a = slb::NumberToInt<uint32_t>(luaL_checknumber(L, 1));
    uint32_t diff;
    if (lua_gettop(L) >= 2)
        diff = a - slb::NumberToInt<uint32_t>(luaL_checknumber(L, 2));
    else
        diff = uint32_t(SystemTickCount()) - a;
    lua_pushinteger(L, lua_Integer(diff));
    return 1;
}

int TimeNowMillisLua(lua_State* L)
{
    lua_pushnumber(L, lua_Number(TimeNowMillis()));
    return 1;
}

int TimeNowUSecLua(lua_State* L)
{
    lua_pushnumber(L, lua_Number(VykPlatform::WallClockMicros()));
    return 1;
}

int GetTimezoneLua(lua_State* L)
{
    lua_pushnumber(L, lua_Number(-wxGetTimeZone()));
    return 1;
}

int GetPasswordLua(lua_State* L)
{
    // The password crosses to Lua from a plain buffer, so that nothing with a destructor holds it
    // when Lua might raise; both copies are wiped, also when the push fails.
    char buffer[80];
    size_t len = 0;
    const int rc = slb::CallInner(L, [&](lua_State*) {
        std::string password = VykPlatform::PromptConsolePassword("Password: ", sizeof buffer - 1);
        len = password.size();
        std::memcpy(buffer, password.data(), len);
        VykPlatform::WipeString(password);
        return 0;
    });
    const bool pushed = rc >= 0 && slb::PushBytes(L, buffer, len);
    volatile char* wipe = buffer;
    for (size_t i = 0; i < len; ++i) wipe[i] = 0;
    if (!pushed) return slb::RaisePending(L);
    return 1;
}

} // namespace VykCore
