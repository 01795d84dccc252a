// The dispatch of the "SLB.hmd" functions: argument conversion and limits, the answer's shape,
// and refused arguments that never reach the query.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "hmd/HmdTestSupport.h"
#include "lua/HmdLua.h"

using namespace VykCore;

namespace {

// Arguments of the latest query as UTF-8; Recorder clears them on each call.
std::vector<std::string> g_args;
int g_calls = 0;
bool g_answer = true;

// Stands in for a real query. It adds "b" before "A" under one tag, so the answer test can tell
// that the table lists them as A, then b. The return value comes from g_answer, which lets a test
// play a refusing query.
bool Recorder(CHostMetaDataQueryResult& result, int argc, const wxString* argv)
{
    ++g_calls;
    g_args.clear();
    for (int i = 0; i < argc; ++i) g_args.push_back(argv[i].utf8_string());
    result.GetHostMetaDatas().AddChild(new CHostMetaData("t", "b"));
    result.GetHostMetaDatas().AddChild(new CHostMetaData("t", "A"));
    result.SetCommandVersion(7);
    return g_answer;
}

// Gives the dispatcher the plain lua_CFunction signature that Lua needs, with Recorder as the
// query.
int RecorderLua(lua_State* L)
{
    return HostMetaDataLuaDispatch(L, Recorder);
}

// Each test gets a new state with the recording dispatcher as global "q", and the call count and
// answer are reset because they are globals that outlive a test.
class HmdLua : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        HostMetaDataLua_Init(L);
        lua_pushcfunction(L, RecorderLua);
        lua_setglobal(L, "q");
        g_calls = 0;
        g_answer = true;
    }
    void TearDown() override { lua_close(L); }
    // Runs the chunk; its string result, or "error: ..." when it raised.
    std::string Run(const std::string& chunk)
    {
        lua_newtable(L);
        return HmdTest::LuaEval(L, chunk);
    }
    lua_State* L = nullptr;
};

} // namespace

// Numbers arrive as Lua's text for them, and a string that is not valid UTF-8 arrives empty. A
// 17th argument is dropped without being looked at: even a table there raises nothing.
TEST_F(HmdLua, ArgumentsAndAnswer)
{
    struct Case {
        const char* chunk;
        std::string result;
        std::string args;
    } cases[] = {
        {"local ok, r = q() return tostring(ok) .. #r[1]", "true2", ""},
        {"return tostring((q('a', 3, 2.5)))", "true", "a|3|2.5|"},
        {"return select('#', q(" "'1','2','3','4','5','6','7','8','9','10','11','12','13','14','15','16','17'))",
         "2", "1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|"},
        {"return tostring((q(" "'1','2','3','4','5','6','7','8','9','10','11','12','13','14','15','16',{})))", "true",
         "1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16|"},
        {"return tostring((q('ok', '\\255\\254')))", "true", "ok||"},
        {"local ok, r = q() return r.tag .. ' ' .. r.attr.commandVersion .. ' ' .. r.attr.hashAlg .. ' ' .. "
         "r[1][1].attr.identifier .. r[1][2].attr.identifier .. ' ' .. tostring(r.attr.id)",
         "HostMetaDataQueryResult 7 SHA1 Ab nil", ""},
        {"return SLB.hmd.MAX_ARGS", "16", ""},
    };
    for (const Case& c : cases) {
        // The MAX_ARGS case never calls q, so without this it would be compared with the arguments
        // of the case before it.
        g_args.clear();
        EXPECT_EQ(c.result, Run(c.chunk)) << c.chunk;
        std::string joined;
        // The bar after each argument keeps empty ones visible: "ok||" is "ok" and an empty
        // string.
        for (const std::string& a : g_args) joined += a + "|";
        EXPECT_EQ(c.args, joined) << c.chunk;
    }
}

// A refused query returns one value, false, with no result table, although Recorder did fill in a
// result.
TEST_F(HmdLua, RefusalIsFalseAlone)
{
    g_answer = false;
    EXPECT_EQ("1 false", Run("local n = select('#', q('x')) return n .. ' ' .. tostring((q('x')))"));
}

// The arguments are checked before the query is called, and the error names the first unsuitable
// position. An explicit nil counts as a bad argument, not as an absent one.
TEST_F(HmdLua, BadArgumentsNeverReachTheQuery)
{
    const char* chunks[] = {"return q(nil)", "return q('a', {})", "return q('a', 'b', print)", "return q(true)"};
    const char* positions[] = {"#1", "#2", "#3", "#1"};
    for (size_t i = 0; i < sizeof chunks / sizeof *chunks; ++i) {
        const std::string out = Run(chunks[i]);
        EXPECT_NE(std::string::npos, out.find(std::string("bad argument ") + positions[i])) << out;
        EXPECT_NE(std::string::npos, out.find("string expected")) << out;
    }
    EXPECT_EQ(0, g_calls);
}

// The order of pairs() is unspecified, so the names are sorted before they are compared. Fields
// that are neither functions nor MAX_ARGS are left out.
TEST_F(HmdLua, TableHoldsTheThirteenQueries)
{
    EXPECT_EQ("GetDirectoryListing GetEnvironment GetFileContents GetFileInfo GetGroups GetInstalledSoftware "
              "GetListenPorts GetRegistryKey GetRegistryValue GetRunningProcesses GetServices GetUsers GetWmiData "
              "MAX_ARGS",
              Run("local names = {} for k, v in pairs(SLB.hmd) do "
                  "if type(v) == 'function' or k == 'MAX_ARGS' then names[#names + 1] = k end end "
                  "table.sort(names) return table.concat(names, ' ')"));
}
