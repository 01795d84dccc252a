// "SLB.upgrade": the outcome of an installation from its log, and whether the installer is free
// to start another one.
#include "lua/UpgradeLua.h"

#include <string>
#include "common/StringUtil.h"
#include "msw/InstallerState.h"
#include "slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

// How long the installer's mutex is waited for.
constexpr uint32_t kInstallerWaitMs = 60000;
// The failure code of ValidateInstallerBinary.
constexpr lua_Integer kValidateFailed = 500;

// GetInstallLog(path) -> true, status, log text | nil, "failed", error text
int GetInstallLogLua(lua_State* L)
{
    if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected install log path");
    lua_tolstring(L, 1, nullptr); // a number becomes its text here, where raising is safe
    return slb::Guard(L, [](lua_State* S) -> int {
        size_t len = 0;
        const char* bytes = slb::ToBytes(S, 1, &len);
        const InstallLog log = ReadInstallLog(std::string(bytes ? bytes : "", bytes ? len : 0));
        switch (log.state) {
        case InstallLogState::InProgress:
            lua_pushboolean(S, 1);
            if (!slb::PushCString(S, "inprogress") || !slb::PushCString(S, "")) return -1;
            return 3;
        case InstallLogState::Failed:
            lua_pushnil(S);
            if (!slb::PushCString(S, "failed") || !slb::PushText(S, ErrnoToString(log.error))) return -1;
            return 3;
        case InstallLogState::Read:
            break;
        }
        lua_pushboolean(S, 1);
        if (!slb::PushString(S, log.status) || !slb::PushString(S, log.text)) return -1;
        return 3;
    });
}

// ValidateInstallerBinary(path) -> true | false, 500, message
int ValidateInstallerBinaryLua(lua_State* L)
{
    if (!lua_isstring(L, 1)) return luaL_argerror(L, 1, "expected installer path string");
    return slb::Guard(L, [](lua_State* S) -> int {
        std::string message;
        if (InstallerIsFree(kInstallerWaitMs, message)) {
            lua_pushboolean(S, 1);
            return 1;
        }
        lua_pushboolean(S, 0);
        lua_pushinteger(S, kValidateFailed);
        return slb::PushString(S, message) ? 3 : -1;
    });
}

} // namespace

void UpgradeLua_Init(lua_State* L)
{
    slb::Namespace ns(L, "SLB.upgrade");
    ns.CFunction("GetInstallLog", &GetInstallLogLua);
    ns.CFunction("ValidateInstallerBinary", &ValidateInstallerBinaryLua);
    ns.Close();
}

} // namespace VykCore
