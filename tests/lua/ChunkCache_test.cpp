// The process's compiled chunks and the resolution of "lfs", against a stock state's own
// require: same modules, same search order, same messages; a changed file loads anew.
#include "FolderTest.h"
#include "lua/ChunkCache.h"
#include "lua/LuaInterpreter.h"
#include "lua/LuaPatch.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <sys/stat.h>
extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

using namespace VykCore;

namespace {

class ChunkCacheTest : public VykTest::FolderTest {
protected:
    ChunkCacheTest() : FolderTest("vyk_chunkcache") {}
    void SetUp() override
    {
        FolderTest::SetUp();
        SetChunkCacheSettleMs(0);
    }
    void TearDown() override { SetChunkCacheSettleMs(3000); }

    // Runs code in a fresh state, the library's (cached searcher) or a stock one, whose
    // package.path is the test folder; the result as text or "error: " and the message.
    std::string Run(bool library, const std::string& code)
    {
        lua_State* L = nullptr;
        CLuaInterpreter* interp = nullptr;
        if (library) {
            interp = new CLuaInterpreter(false, L"chunkcache", false);
            L = interp->L();
        } else {
            L = luaL_newstate();
            luaL_openlibs(L);
        }
        const std::string setup = "package.path = '" + m_dir + "/?.lua;" + m_dir + "/?/init.lua' ";
        std::string out;
        if (luaL_dostring(L, (setup + code).c_str()) != LUA_OK)
            out = std::string("error: ") + lua_tostring(L, -1);
        else
            out = lua_isstring(L, -1) ? lua_tostring(L, -1) : luaL_typename(L, -1);
        if (interp)
            delete interp;
        else
            lua_close(L);
        return out;
    }
    // The same code in both kinds of state gives the same result; returns it.
    std::string Both(const std::string& code)
    {
        const std::string stock = Run(false, code);
        EXPECT_EQ(Run(true, code), stock) << code;
        return stock;
    }
};

} // namespace

TEST_F(ChunkCacheTest, RequireFindsTheSameModulesWithTheSameMessages)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("m.lua"), "#!shebang line\nlocal name, file = ...\n"
                                                  "return name .. ' ' .. (debug.getinfo(1, 'S').source) .. ' ' .. "
                                                  "debug.getinfo(1, 'l').currentline"));
    ASSERT_TRUE(VykTest::WriteFile(Path("bad.lua"), "return +"));
    ASSERT_EQ(0, mkdir(Path("pkg").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(Path("pkg/init.lua"), "return 'init'"));
    const ChunkCacheCounts before = GetChunkCacheCounts();
    for (int round = 0; round < 2; ++round) { // the second round loads from the cache
        EXPECT_EQ(Both("return require 'm'"), "m @" + Path("m.lua") + " 3");
        EXPECT_EQ(Both("return require 'pkg'"), "init");
        EXPECT_NE(Both("return select(2, pcall(require, 'bad'))").find("error loading module 'bad' from file"),
                  std::string::npos);
        EXPECT_NE(Both("return select(2, pcall(require, 'none'))").find("no file '" + Path("none.lua") + "'"),
                  std::string::npos);
        EXPECT_EQ(Both("package.path = 1 return select(2, pcall(require, 'none'))"),
                  Run(false, "package.path = 1 return select(2, pcall(require, 'none'))"));
        EXPECT_NE(Both("package.path = {} return select(2, pcall(require, 'none'))")
                      .find("'package.path' must be a string"),
                  std::string::npos);
    }
    const ChunkCacheCounts after = GetChunkCacheCounts();
    EXPECT_EQ(after.stores - before.stores, 2u) << "m and pkg, once each";
    EXPECT_GE(after.hits - before.hits, 2u);
}

TEST_F(ChunkCacheTest, AChangedFileLoadsItsNewContentAndAMissingOneFailsAsBefore)
{
    ASSERT_TRUE(VykTest::WriteFile(Path("c.lua"), "return 'one'"));
    EXPECT_EQ(Run(true, "return require 'c'"), "one");
    EXPECT_EQ(Run(true, "return require 'c'"), "one");
    ASSERT_TRUE(VykTest::WriteFile(Path("c.lua"), "return 'second'"));
    EXPECT_EQ(Run(true, "return require 'c'"), "second");
    // Replaced by another file of the same size (another inode).
    ASSERT_TRUE(VykTest::WriteFile(Path("c2.lua"), "return 'SECOND'"));
    ASSERT_EQ(0, std::rename(Path("c2.lua").c_str(), Path("c.lua").c_str()));
    EXPECT_EQ(Run(true, "return require 'c'"), "SECOND");
    ASSERT_EQ(0, std::remove(Path("c.lua").c_str()));
    const std::string missing = Both("return select(2, pcall(require, 'c'))");
    EXPECT_NE(missing.find("module 'c' not found"), std::string::npos) << missing;
}

TEST_F(ChunkCacheTest, EveryPathTemplateIsTriedAsLuaTriesIt)
{
    ASSERT_EQ(0, mkdir(Path("a").c_str(), 0700));
    ASSERT_TRUE(VykTest::WriteFile(Path("a/b.lua"), "return (select(2, ...))"));
    ASSERT_TRUE(VykTest::WriteFile(Path("xqyq.lua"), "return (select(2, ...))"));
    ASSERT_EQ(0, mkdir(Path("dir.lua").c_str(), 0700)); // opens for reading, then fails to load
    const std::string d = m_dir;
    // Empty templates, separators at both ends, two marks, a template without a mark, a dotted
    // name: the same file found (its name is the module's second argument), the same list of
    // files tried, the same failure.
    const std::string cases[] = {
        "package.path = ';;" + d + "/none/?.lua;" + d + "/?.lua;;' return require 'a.b'",
        "package.path = '" + d + "/?/?.lua;" + d + "/x?y?.lua' return require 'q'",
        "package.path = ';" + d + "/none/?.lua;;" + d + "/fixed;" + d + "/?.x.lua;' "
        "return select(2, pcall(require, 'a.b.c'))",
        "package.path = '' return select(2, pcall(require, 'none'))",
        "package.path = '" + d + "/?.lua' return select(2, pcall(require, 'dir'))",
    };
    for (const std::string& code : cases) {
        const std::string result = Both(code);
        EXPECT_EQ(result.find("error: "), std::string::npos) << code << ": " << result;
    }
    EXPECT_EQ(Both(cases[0]), d + "/a/b.lua");
    EXPECT_EQ(Both(cases[1]), d + "/xqyq.lua");
}

TEST_F(ChunkCacheTest, AFileChangedRecentlyIsNotKept)
{
    SetChunkCacheSettleMs(60000);
    ASSERT_TRUE(VykTest::WriteFile(Path("fresh.lua"), "return 'fresh'"));
    const ChunkCacheCounts before = GetChunkCacheCounts();
    EXPECT_EQ(Run(true, "return require 'fresh'"), "fresh");
    EXPECT_EQ(Run(true, "return require 'fresh'"), "fresh");
    EXPECT_EQ(GetChunkCacheCounts().stores, before.stores);
    EXPECT_EQ(GetChunkCacheCounts().hits, before.hits);
}

namespace {

// LuaPatch on a library state with the given native path, then the code; its result or error.
std::string Patched(const std::string& cpath, const std::string& code)
{
    CLuaInterpreter lua(false, L"chunkcache", false);
    lua_State* L = lua.L();
    lua_getglobal(L, "package");
    lua_pushstring(L, cpath.c_str());
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    if (luaL_dostring(L, code.c_str()) != LUA_OK) return std::string("error: ") + lua_tostring(L, -1);
    lua_pushcfunction(L, &LuaPatchForWin::LuaPatch);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) return std::string("patch: ") + lua_tostring(L, -1);
    if (luaL_dostring(L, "local lfs = require 'lfs' return tostring(package.loaded.lfs == lfs) .. ' ' .."
                         " tostring(lfs.attributes('/', 'mode')) .. ' ' .."
                         " tostring(select(2, debug.getupvalue(lfs.attributes, 2)))") != LUA_OK)
        return std::string("error: ") + lua_tostring(L, -1);
    return lua_tostring(L, -1);
}

} // namespace

TEST(LfsResolution, EveryStateGetsTheModuleRequireWouldGive)
{
    for (int round = 0; round < 3; ++round) // the first round searches, the others reuse it
        EXPECT_EQ(Patched(LUA_CPATH_DEFAULT, ""), "true directory attributes") << round;
    // Another native path is searched afresh; one without lfs fails as require does.
    EXPECT_EQ(Patched("/nonexistent/?.so;" LUA_CPATH_DEFAULT, ""), "true directory attributes");
    const std::string missing = Patched("/nonexistent/?.so", "");
    EXPECT_NE(missing.find("patch: lua pcall failed, ERROR: module 'lfs' not found"), std::string::npos) << missing;
    EXPECT_NE(missing.find("no file '/nonexistent/lfs.so'"), std::string::npos) << missing;
    // What comes first in the search still wins.
    EXPECT_EQ(Patched(LUA_CPATH_DEFAULT, "package.preload.lfs = function() return { attributes = function() "
                                         "return 'preloaded' end, chdir = print, dir = print, mkdir = print, "
                                         "rmdir = print, symlinkattributes = print } end"),
              "true preloaded attributes");
}
