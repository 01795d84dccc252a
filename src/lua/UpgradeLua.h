#pragma once
// Lua face of the installer state: the table "SLB.upgrade".
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills the table "SLB.upgrade" ("GetInstallLog", "ValidateInstallerBinary").
VYK_EXPORT void UpgradeLua_Init(lua_State* L);
} // namespace VykCore
