#pragma once
// The Lua form of a domain's condition query.
#include "lua/DomLua.h"

namespace VykCore {

// "ConditionQuery"(dom, name): count (integer), second and third (numbers); nothing at all
// when the query fails.
int DomConditionQueryLua(lua_State* L);

} // namespace VykCore
