/*
 * Opens the module in a fresh Lua state and reads the version field from the one result left on
 * the stack.
 */
#include <gtest/gtest.h>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

extern "C" int luaopen_vyk_core(lua_State* L);

TEST(Module, OpensInAPlainState)
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(1, luaopen_vyk_core(L));
    lua_getfield(L, -1, "version");
    EXPECT_STREQ("1.2347.d41fb1c", lua_tostring(L, -1));
    lua_close(L);
}
