#pragma once
// Lua registration of the file functions.
#include "platform/Export.h"
struct lua_State;

namespace VykCore {
// Fills the table "SLB.file": the file utilities, folder listings, file status, links, the
// inherit flag of a descriptor, the mode constants, the separator and the longest path.
VYK_EXPORT void FileUtilLua_Init(lua_State* L);
} // namespace VykCore
