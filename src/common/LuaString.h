#pragma once
// Adapters between Lua strings and wxString: UTF-8 at the boundary.
#include <wx/string.h>
#include "common/VykExport.h"
struct lua_State;

namespace VykCore {
// The value at idx read as UTF-8 (numbers as their text); empty when it is neither a
// string nor a number, or when its bytes are not valid UTF-8.
VYK_EXPORT wxString LuaToWxString(lua_State* L, int idx);
VYK_EXPORT wxString LuaArgToWxString(lua_State* L, int idx);
// The value at idx read as UTF-8 into text; false (text untouched) when it is neither
// a string nor a number, or when its bytes are not valid UTF-8.
VYK_EXPORT bool LuaToWxStringChecked(lua_State* L, int idx, wxString& text);
// Pushes the text's UTF-8 bytes with their length.
VYK_EXPORT void LuaPushWxString(lua_State* L, wxString text);
// Pushes the bytes as a string without raising (false, nothing pushed, when out of memory),
// for frames that hold C++ objects.
VYK_EXPORT bool LuaPushBytesProtected(lua_State* L, const char* data, size_t size);
} // namespace VykCore
