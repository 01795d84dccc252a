#include "lua/SysProcessLua.h"

#include <cstring>
#include "msw/SysUtilWindows.h"
#include "platform/Process.h"
#include "platform/Utf8.h"
#include "platform/slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

constexpr size_t kCommandLineUnits = 16384; // the terminating zero included

// UTF-16 units of legal UTF-8 text.
size_t Utf16Units(const char* s, size_t n)
{
    size_t units = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

} // namespace

int AsyncExecuteLua(lua_State* L)
{
    size_t len = 0;
    const char* line = luaL_checklstring(L, 1, &len);
    if (len > kCommandLineUnits) return luaL_argerror(L, 1, "AsyncExecute - input command-line too long");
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
