// "SLB.wx": the host's full name, the process id, setting an environment variable, the last
// system error and its text, and the operating-system identifiers.
#include "lua/WxUtilsLua.h"
#include "platform/Env.h"
#include "slb/Slb.h"
#include <wx/log.h>
#include <wx/platinfo.h>
#include <wx/utils.h>
#include <cerrno>
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// Runs outside the kit's guard: pushing a number allocates nothing and raises no Lua error. The
// code is the system's last-error value, so other calls made between the failure and this one may
// already have replaced it.
int SysErrorCodeLua(lua_State* L)
{
    lua_pushnumber(L, lua_Number(wxSysErrorCode()));
    return 1;
}

// The text of a system error code (0: the calling thread's last one), UTF-8.
int SysErrorMsgLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        // Saved before anything else, because converting a string argument to a number can itself
        // change errno.
        const int last = errno;
        const int64_t code = slb::NumberToInt<int64_t>(lua_tonumber(S, 1));
        // A missing or non-numeric argument reads as 0 and so selects the saved errno. Codes that
        // are negative or above 0x7fffffff all become 0x7fffffff: 2 stays 2, -1 becomes
        // 2147483647.
        const unsigned long n = code == 0 ? (unsigned long)last : code < 0 || code > 0x7fffffff ? 0x7fffffffUL : (unsigned long)code;
        return slb::PushText(S, wxSysErrorMsgStr(n)) ? 1 : -1;
    });
}

bool SetEnvLua(const std::string& name, const std::string& value)
{
    return VykPlatform::SetEnv(name, value);
}

struct OsId {
    const char* name;
    lua_Integer value;
};
// Single systems are one bit each and the family entries are their unions: WINDOWS is 4 + 8 + 16 +
// 32 = 60, and UNIX is the seven bits from 64 to 4096, 8128.
const OsId kOsIds[] = {
    {"MAC_OS", wxOS_MAC_OS},           {"MAC_OSX_DARWIN", wxOS_MAC_OSX_DARWIN}, {"MAC", wxOS_MAC},
    {"WINDOWS_9X", 4},                 {"WINDOWS_NT", wxOS_WINDOWS_NT},         {"WINDOWS_MICRO", 16},
    {"WINDOWS_CE", 32},                {"WINDOWS", 60},                         {"UNIX_LINUX", wxOS_UNIX_LINUX},
    {"UNIX_FREEBSD", wxOS_UNIX_FREEBSD}, {"UNIX_OPENBSD", wxOS_UNIX_OPENBSD},   {"UNIX_NETBSD", wxOS_UNIX_NETBSD},
    {"UNIX_SOLARIS", wxOS_UNIX_SOLARIS}, {"UNIX_AIX", wxOS_UNIX_AIX},           {"UNIX_HPUX", wxOS_UNIX_HPUX},
    {"UNIX", 8128},                    {"DOS", 32768},                          {"OS2", 65536},
};

} // namespace

// ns must not be relative to the stack top, here and in the setters below: the value is pushed
// before ns is used, so -1 would name that value.
void WxSetGetFullHostName(lua_State* L, int ns)
{
    slb::PushFunction(L, [] { return wxGetFullHostName(); });
    lua_setfield(L, ns, "GetFullHostName");
}

void WxSetGetProcessId(lua_State* L, int ns)
{
    slb::PushFunction(L, [] { return double(wxGetProcessId()); });
    lua_setfield(L, ns, "GetProcessId");
}

void WxSetSetEnv(lua_State* L, int ns)
{
    slb::PushFunction(L, &SetEnvLua);
    lua_setfield(L, ns, "SetEnv");
}

void WxSetSysErrorCode(lua_State* L, int ns)
{
    lua_pushcfunction(L, SysErrorCodeLua);
    lua_setfield(L, ns, "SysErrorCode");
}

void WxSetSysErrorMsg(lua_State* L, int ns)
{
    lua_pushcfunction(L, SysErrorMsgLua);
    lua_setfield(L, ns, "SysErrorMsg");
}

void WxSetOsTable(lua_State* L, int ns)
{
    lua_newtable(L);
    for (const OsId& id : kOsIds) {
        // No guard surrounds this loop, so a failed push is raised here directly. On success the
        // new table lies just below the value, at -2.
        if (!slb::PushEnum(L, "wxOperatingSystemId", id.value)) slb::RaisePending(L);
        lua_setfield(L, -2, id.name);
    }
    lua_setfield(L, ns, "os");
}

} // namespace VykCore
