#pragma once
// Lua face of the syslog sender: the class "SLB.Syslogger".
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

// Defines the class "SLB.Syslogger" when needed and leaves its metatable on the stack.
VYK_EXPORT void DefineSysloggerClass(lua_State* L);

} // namespace VykCore
