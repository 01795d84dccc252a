#pragma once
// The free functions of "SLB.wx" about the host and the process (host name, process id,
// environment, system errors) and its table "os" of operating-system identifiers.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

// Each sets its member in the namespace table at index ns.
VYK_EXPORT void WxSetGetFullHostName(lua_State* L, int ns);
VYK_EXPORT void WxSetGetProcessId(lua_State* L, int ns);
VYK_EXPORT void WxSetSetEnv(lua_State* L, int ns);
VYK_EXPORT void WxSetSysErrorCode(lua_State* L, int ns);
VYK_EXPORT void WxSetSysErrorMsg(lua_State* L, int ns);
VYK_EXPORT void WxSetOsTable(lua_State* L, int ns);

} // namespace VykCore
