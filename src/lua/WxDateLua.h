#pragma once
// Lua classes of dates and times under "SLB.wx": 64-bit integers, date spans, time spans,
// date-times and time zones. Each definer builds its class once per Lua state and leaves the
// class metatable on the stack.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

VYK_EXPORT void DefineLongLongClass(lua_State* L);
VYK_EXPORT void DefineDateSpanClass(lua_State* L);
VYK_EXPORT void DefineDateTimeClass(lua_State* L);
VYK_EXPORT void DefineTimeZoneClass(lua_State* L);
VYK_EXPORT void DefineTimeSpanClass(lua_State* L);

} // namespace VykCore
