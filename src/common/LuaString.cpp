#include "common/LuaString.h"
#include "common/Utf8.h"
extern "C" {
#include <lua.h>
}

namespace VykCore {

wxString LuaToWxString(lua_State* L, int idx)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    wxString text;
    if (s) DecodeUtf8(s, len, text);
    return text;
}

wxString LuaArgToWxString(lua_State* L, int idx)
{
    return LuaToWxString(L, idx);
}

void LuaPushWxString(lua_State* L, wxString text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    lua_pushlstring(L, utf8.data(), utf8.length());
}

} // namespace VykCore
