/*
 * Moves text between the Lua stack and wxString. The reading functions all end in ToBytes, which
 * yields the raw bytes of a string or number; LuaToWxStringChecked validates them as UTF-8 before
 * it converts. Reading must not raise, so the one step that allocates in Lua runs under Protect.
 * Pushing goes through PushText and raises only after that has returned.
 */
#include "slb/LuaString.h"
#include "platform/Utf8Codec.h"
#include "slb/Slb.h"
#include <cstdio>
extern "C" {
#include <lua.h>
}

namespace VykPlatform {
namespace slb {

namespace {

// Pushes the number's text as a string.
void ConvertStep(lua_State* L, void* ctx)
{
    lua_pushnumber(L, *static_cast<const lua_Number*>(ctx));
    lua_tolstring(L, -1, nullptr);
}

// Holds a number's text when Lua could not make the string itself.
thread_local char t_numberText[64];

} // namespace

const char* ToBytes(lua_State* L, int idx, size_t* len)
{
    size_t n = 0;
    const int type = lua_type(L, idx);
    if (type == LUA_TSTRING) return lua_tolstring(L, idx, len ? len : &n);
    if (len) *len = 0;
    if (type != LUA_TNUMBER) return nullptr;
    // Made absolute because the protected call leaves its result on the stack, which would shift a
    // negative index.
    idx = lua_absindex(L, idx);
    lua_Number number = lua_tonumber(L, idx);
    // the conversion allocates a string, which may raise: made protected, then put in place
    if (Protect(L, &ConvertStep, &number)) {
        // Overwrites the number with its string and pops the copy; the stack slot then keeps the
        // returned bytes alive.
        lua_replace(L, idx);
        return lua_tolstring(L, idx, len ? len : &n);
    }
    const int written = std::snprintf(t_numberText, sizeof t_numberText, LUA_NUMBER_FMT, double(number));
    if (written < 0) return nullptr;
    // snprintf returns the length it needed, so a cut text counts as the 63 bytes that were
    // stored.
    if (len) *len = size_t(written) < sizeof t_numberText ? size_t(written) : sizeof t_numberText - 1;
    return t_numberText;
}

} // namespace slb
} // namespace VykPlatform

namespace VykCore {

bool LuaToWxStringChecked(lua_State* L, int idx, wxString& text)
{
    size_t len = 0;
    const char* s = VykPlatform::slb::ToBytes(L, idx, &len);
    if (!s || !VykPlatform::IsValidUtf8(s, len)) return false;
    // The unchecked conversion relies on the IsValidUtf8 test just above.
    text = wxString::FromUTF8Unchecked(s, len);
    return true;
}

wxString LuaToWxString(lua_State* L, int idx)
{
    wxString text;
    LuaToWxStringChecked(L, idx, text);
    return text;
}

wxString LuaArgToWxString(lua_State* L, int idx)
{
    return LuaToWxString(L, idx);
}

void LuaPushWxString(lua_State* L, const wxString& text)
{
    // PushText has released its conversion buffer by now, so the raise jumps over no C++ object of
    // this function.
    if (!VykPlatform::slb::PushText(L, text)) VykPlatform::slb::RaisePending(L);
}

} // namespace VykCore
