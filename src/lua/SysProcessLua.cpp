/*
 * Starts programs, ends processes and looks processes up for Lua scripts. Where arguments are
 * checked with calls that may raise a Lua error, this happens before slb::Guard is entered; the
 * guarded lambda captures nothing and reads the same stack slots again. Results are pushed
 * directly or, for tables, through slb::Protect, and a failed push turns into the return value -1.
 */
#include "lua/SysProcessLua.h"

#include <cstring>
#include <list>
#include <string>
#include "lua/NumberArgs.h"
#include "platform/Errors.h"
#include "slb/LuaString.h"
#include "msw/SysUtilWindows.h"
#include "platform/Process.h"
#include "platform/Utf8Codec.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

constexpr size_t kCommandLineUnits = 16384; // the terminating zero included

// UTF-16 units of legal UTF-8 text.
size_t Utf16Units(const char* s, size_t n)
{
    // Only lead bytes count: continuation bytes are skipped and a four-byte sequence becomes a
    // surrogate pair. "a", "é" and U+1F600 take 7 bytes and give 1 + 1 + 2 = 4 units.
    size_t units = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

// The time-out argument of the lookups: a number (taken modulo 2^32, so -1 is "none"), else none.
unsigned int TimeoutArg(lua_State* L, int idx)
{
    // The type is tested, not convertibility, so the string "500" also means no time-out.
    if (lua_type(L, idx) != LUA_TNUMBER) return 0xFFFFFFFFu;
    long long ms = 0;
    if (!NumberToIntChecked(lua_tonumber(L, idx), &ms)) return 0xFFFFFFFFu;
    return static_cast<unsigned int>(static_cast<unsigned long long>(ms));
}

// Context for PushProcessList. It borrows the list, which has to outlive the protected call; with
// array false the list must not be empty, because its front is read.
struct ProcessList {
    const std::list<ProcessInfo>* list;
    bool array;
};

void PushRecord(lua_State* L, const ProcessInfo& p)
{
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, static_cast<lua_Integer>(p.processId));
    lua_setfield(L, -2, "pid");
    lua_pushinteger(L, static_cast<lua_Integer>(p.parentProcessId));
    lua_setfield(L, -2, "ppid");
}

void PushProcessList(lua_State* L, void* ctx)
{
    const ProcessList& c = *static_cast<const ProcessList*>(ctx);
    if (!c.array) {
        PushRecord(L, c.list->front());
        return;
    }
    lua_createtable(L, static_cast<int>(c.list->size()), 0);
    int i = 0;
    for (const ProcessInfo& p : *c.list) {
        PushRecord(L, p);
        // Lua arrays start at 1, hence the increment before use.
        lua_rawseti(L, -2, ++i);
    }
}

int LookupProcesses(lua_State* S, bool all)
{
    const wxString path = LuaToWxString(S, 1);
    const unsigned int timeoutMs = TimeoutArg(S, 2);
    std::list<ProcessInfo> found;
    bool ok = false;
    if (all) {
        ok = GetProcesses(path, found, timeoutMs);
    } else {
        ProcessInfo info;
        ok = GetProcess(path, info, timeoutMs);
        if (ok) found.push_back(info);
    }
    // A lookup that succeeds but finds nothing also gives nil, and this test is what makes front()
    // valid in PushProcessList.
    if (!ok || found.empty()) {
        lua_pushnil(S);
        return 1;
    }
    // Creating tables can raise a Lua error, so it is left to a protected callback while found
    // stays owned by this frame.
    ProcessList ctx{&found, all};
    return slb::Protect(S, PushProcessList, &ctx) ? 1 : -1;
}

} // namespace

int ExecuteLua(lua_State* L)
{
    // These checks accept numbers too and turn them into strings in their slots, so the lambda
    // finds strings in both.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    return slb::Guard(L, [](lua_State* S) -> int {
        const wxString program = LuaToWxString(S, 1);
        const wxString arguments = LuaToWxString(S, 2);
        wxString output, errorText;
        unsigned long error = 0;
        const bool ok = Execute(program, arguments, output, error, errorText);
        lua_pushboolean(S, ok);
        if (!slb::PushText(S, output)) return -1;
        lua_pushnumber(S, static_cast<lua_Number>(error));
        return slb::PushText(S, errorText) ? 4 : -1;
    });
}

int KillProcessLua(lua_State* L)
{
    const lua_Number pid = lua_tonumber(L, 1);
    const lua_Integer exitCode = luaL_optinteger(L, 2, 15);   // nil is "not given"
    // Rebuilds the stack as exactly pid and exit code, so that the lambda finds the default in
    // slot 2: a call with only 42 becomes 42, 15.
    lua_settop(L, 0);
    lua_pushnumber(L, pid);
    lua_pushinteger(L, exitCode);
    return slb::Guard(L, [](lua_State* S) -> int {
        unsigned long id = 0;
        uint32_t n = 0;
        if (NumberToIntChecked(lua_tonumber(S, 1), &n)) id = n; // out of range: no such process (0)
        const int code = static_cast<int>(lua_tointeger(S, 2));
        unsigned long error = 0;
        if (KillProcess(id, code, &error)) {
            lua_pushboolean(S, 1);
            return 1;
        }
        lua_pushboolean(S, 0);
        lua_pushinteger(S, static_cast<lua_Integer>(error));
        return slb::PushString(S, VykPlatform::WinErrorText(static_cast<uint32_t>(error))) ? 3 : -1;
    });
}

int GetProcessLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int { return LookupProcesses(S, false); });
}

int GetProcessesLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int { return LookupProcesses(S, true); });
}

int AsyncExecuteLua(lua_State* L)
{
    size_t len = 0;
    const char* line = luaL_checklstring(L, 1, &len);
    // A cheap first limit in bytes, before the text is scanned. The exact limit follows below:
    // 16384 ASCII bytes pass here but make 16384 units, which leaves no room for the terminating
    // zero, while 16383 fit.
    if (len > kCommandLineUnits) return luaL_argerror(L, 1, "AsyncExecute - input command-line too long");
    // Has to come before Utf16Units, which relies on legal UTF-8. A Lua string may hold zero
    // bytes, so these are looked for separately.
    if (!VykPlatform::IsValidUtf8(line, len) || std::memchr(line, 0, len))
        return luaL_argerror(L, 1, "AsyncExecute - invalid UTF8 input");
    if (Utf16Units(line, len) >= kCommandLineUnits) return luaL_argerror(L, 1, "AsyncExecute - input command-line too long");
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t n = 0;
        const char* text = lua_tolstring(S, 1, &n); // a string already: no conversion
        const long pid = AsyncExecute(wxString::FromUTF8(text, n));
        lua_pushinteger(S, static_cast<lua_Integer>(pid));
        return 1;
    });
}

int GetCurrentProcessIdLua(lua_State* L)
{
    lua_pushnumber(L, static_cast<lua_Number>(VykPlatform::CurrentProcessId()));
    return 1;
}

int l_GetProcessCount(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t n = 0;
        const char* name = lua_tolstring(S, 1, &n);
        lua_pushinteger(S, static_cast<lua_Integer>(GetProcessCount(wxString::FromUTF8(name, n))));
        return 1;
    });
}

int l_IsProcessRunning(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t n = 0;
        const char* name = lua_tolstring(S, 1, &n);
        lua_pushboolean(S, IsProcessRunning(wxString::FromUTF8(name, n)));
        return 1;
    });
}

} // namespace VykCore
