/*
 * Tests the passage of text between Lua strings, which are plain bytes, and wxString, in both
 * directions. Malformed UTF-8 and values that are not text become an empty string and raise no
 * error.
 */
#include <gtest/gtest.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}
#include <string>
#include "slb/LuaString.h"

using namespace VykCore;

namespace {

// Owns the interpreter for one test and closes it on every way out, including a failed ASSERT.
struct LuaState {
    lua_State* L = luaL_newstate();
    ~LuaState() { lua_close(L); }
};

wxString Read(lua_State* L, const std::string& bytes)
{
    // The explicit length lets embedded NULs through.
    lua_pushlstring(L, bytes.data(), bytes.size());
    wxString s = LuaToWxString(L, -1);
    lua_pop(L, 1);
    return s;
}

} // namespace

TEST(LuaString, ReadsUtf8AndRefusesOtherBytes)
{
    LuaState lua;
    // The refused inputs are, in order, a cut-off sequence, a byte that UTF-8 never uses, an
    // overlong NUL, a surrogate, and a code point above U+10FFFF.
    struct Case {
        std::string bytes;
        wxString text;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", wxString(wxUniChar(0xE9))},
        {"\xF0\x9F\x98\x80", wxString(wxUniChar(0x1F600))},
        {std::string("a\0b", 3), wxString(L"a\0b", 3)},
        {"\xC3", ""},
        {"\xFF", ""},
        {"\xC0\x80", ""},
        {"\xED\xA0\x80", ""},
        {"\xF4\x90\x80\x80", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, Read(lua.L, c.bytes));
}

TEST(LuaString, OtherValues)
{
    LuaState lua;
    lua_pushboolean(lua.L, 1);
    EXPECT_EQ("", LuaToWxString(lua.L, -1));
    lua_pushnil(lua.L);
    EXPECT_EQ("", LuaArgToWxString(lua.L, -1));
    lua_pushinteger(lua.L, 42);
    EXPECT_EQ("42", LuaToWxString(lua.L, -1));
    EXPECT_EQ(LUA_TSTRING, lua_type(lua.L, -1)); // converted in place, as lua_tolstring does
    EXPECT_EQ("", LuaToWxString(lua.L, 10)); // an index past the top
}

TEST(LuaString, PushKeepsNulsAndAstralCharacters)
{
    LuaState lua;
    const wxString text = wxString(L"a\0", 2) + wxUniChar(0x1F600);
    LuaPushWxString(lua.L, text);
    size_t len = 0;
    const char* s = lua_tolstring(lua.L, -1, &len);
    // Six bytes: the letter, the NUL and four bytes for U+1F600.
    EXPECT_EQ(std::string("a\0\xF0\x9F\x98\x80", 6), std::string(s, len));
    EXPECT_EQ(text, LuaToWxString(lua.L, -1));
}
