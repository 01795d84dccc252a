#include "lua/TextLua.h"
#include <string>
#include "common/Guid.h"
#include "platform/slb/LuaString.h"
#include "common/StringUtil.h"
#include "common/Utf8.h"
#include "platform/slb/Slb.h"

namespace VykCore {

namespace slb = VykPlatform::slb;

namespace {

const char kNotUtf8[] = "invalid UTF-8 text";

// Pushes nil and the message: the failure results of these functions.
int PushFailure(lua_State* L, const char* message)
{
    lua_pushnil(L);
    lua_pushstring(L, message);
    return 2;
}

void PushBytes(lua_State* L, const std::string& bytes)
{
    lua_pushlstring(L, bytes.data(), bytes.size());
}

// Argument 1 read as UTF-8 text; false when its bytes are not UTF-8.
bool TextArg(lua_State* L, wxString& text)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, 1, &len);
    return DecodeUtf8(s, len, text);
}

// Runs a text-to-text function over argument 1.
template <wxString (*Fn)(const wxString&)>
int MapText(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        wxString text;
        if (!TextArg(L, text)) return PushFailure(L, kNotUtf8);
        LuaPushWxString(L, Fn(text));
        return 1;
    });
}

// Changes the case of argument 1: only the ASCII letters, or (full) every character.
template <bool Upper>
int ChangeCase(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        if (lua_toboolean(L, 2)) {
            wxString text;
            if (!TextArg(L, text)) return PushFailure(L, kNotUtf8);
            LuaPushWxString(L, Upper ? UpperCase(text) : LowerCase(text));
            return 1;
        }
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        std::string bytes(s, len);
        for (char& c : bytes) {
            if (Upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = char(Upper ? c - 32 : c + 32);
        }
        PushBytes(L, bytes);
        return 1;
    });
}

} // namespace

int ErrnoToStringLua(lua_State* L)
{
    luaL_checkinteger(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        LuaPushWxString(L, ErrnoToString(int(lua_tointeger(L, 1))));
        return 1;
    });
}

int FromBase64Lua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        bool ok = false;
        const std::string bytes = FromBase64(s, len, &ok);
        if (!ok) return PushFailure(L, "invalid Base64 text");
        PushBytes(L, bytes);
        return 1;
    });
}

int FromHexLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        wxString text;
        bool ok = TextArg(L, text);
        const std::string bytes = ok ? fromHexString(text, &ok) : std::string();
        if (!ok) return PushFailure(L, "invalid hex text");
        PushBytes(L, bytes);
        return 1;
    });
}

int NewGUIDLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* L) {
        _GUID guid;
        New(&guid);
        LuaPushWxString(L, toString(&guid));
        return 1;
    });
}

int ReplaceBarsLua(lua_State* L) { return MapText<ReplaceBars>(L); }

int XMLSanitizeLua(lua_State* L) { return MapText<XMLSanitize>(L); }

int ToBase64Lua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        PushBytes(L, toBase64StringASCII(std::string(s, len), lua_toboolean(L, 2) != 0));
        return 1;
    });
}

int ToHexLua(lua_State* L)
{
    luaL_checkstring(L, 1);
    return slb::Guard(L, [](lua_State* L) {
        size_t len = 0;
        const char* s = lua_tolstring(L, 1, &len);
        LuaPushWxString(L, toHexString(std::string(s, len), lua_toboolean(L, 2) != 0));
        return 1;
    });
}

int ToLowerLua(lua_State* L) { return ChangeCase<false>(L); }

int ToUpperLua(lua_State* L) { return ChangeCase<true>(L); }

} // namespace VykCore
