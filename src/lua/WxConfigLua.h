#pragma once
// The Lua classes "SLB.wx.ConfigBase" and "SLB.wx.FileConfig" of configuration files. Each
// definer builds its class once per Lua state and leaves the class metatable on the stack.
//
// The global configuration ("SLB.wx.ConfigBase.Get") is the one the host set with the
// framework, else a file configuration made on first demand over the file "wxconfig.ini" below
// the platform root (none when no root is set).
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

VYK_EXPORT void DefineConfigBaseClass(lua_State* L);
VYK_EXPORT void DefineFileConfigClass(lua_State* L);

} // namespace VykCore
