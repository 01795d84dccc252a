#pragma once
// Adapters between Lua strings and wxString: UTF-8 at the boundary. None of them raises a Lua
// error; a number is read as its text (converted in place, as lua_tolstring does, when that
// conversion can be made without an error).
#include <cstddef>
#include <wx/string.h>
#include "platform/Export.h"
struct lua_State;

namespace VykPlatform {
namespace slb {
// The bytes of the string or number at idx, or null (*len = 0) for any other value. A number's
// text stays valid while the value stays on the stack, or, when it could not be converted in
// place, until the next call of this function in the thread.
VYK_EXPORT const char* ToBytes(lua_State* L, int idx, size_t* len);
} // namespace slb
} // namespace VykPlatform

namespace VykCore {
// The value at idx read as UTF-8 (numbers as their text); empty when it is neither a
// string nor a number, or when its bytes are not valid UTF-8.
VYK_EXPORT wxString LuaToWxString(lua_State* L, int idx);
VYK_EXPORT wxString LuaArgToWxString(lua_State* L, int idx);
// The value at idx read as UTF-8 into text; false (text untouched) when it is neither
// a string nor a number, or when its bytes are not valid UTF-8.
VYK_EXPORT bool LuaToWxStringChecked(lua_State* L, int idx, wxString& text);
// Pushes the text's UTF-8 bytes with their length. This one raises on memory errors, as every
// plain Lua push does: frames that hold C++ objects use slb::PushText instead.
VYK_EXPORT void LuaPushWxString(lua_State* L, const wxString& text);
} // namespace VykCore
