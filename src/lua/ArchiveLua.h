#pragma once
// Lua faces of archive extraction and archiving: "SLB.unzip" with "Unzip" and "SLB.zip" with
// "Zip".
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Unzip(zip, folder [, callback [, user]]) -> boolean.
VYK_EXPORT int UnzipLua(lua_State* L);
// Zip(zip, source) -> boolean.
VYK_EXPORT int ZipLua(lua_State* L);
// Create the tables "SLB.unzip" and "SLB.zip", each with its one function.
VYK_EXPORT void UnzipTable_Init(lua_State* L);
VYK_EXPORT void ZipTable_Init(lua_State* L);
} // namespace VykCore
