/*
 * Runs small Lua scripts against the vyk_core module and checks what comes out of it: log records,
 * message boxes, console text and values. The fixture gives each test a fresh state with the
 * module in the global vyk, while a log capture that lives as long as the fixture collects the
 * records. Run returns an empty string on success and the error text otherwise.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/log.h>
#include <cstdio>
#include <string>
#include <vector>
#include "LogCapture.h"
#include "LuaTestSupport.h"
#include "lua/VykApis.h"
#include "platform/MessageBox.h"
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

namespace {

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        VykTest::PreloadVykCore(L);
        ASSERT_EQ("", Run("vyk = require 'vyk_core'"));
        // Drops anything logged while the module was loading, so that tests see only their own
        // records.
        capture_.records.clear();
    }
    void TearDown() override
    {
        lua_close(L);
        // Trace masks are global in wxLog and would otherwise stay active in the next test.
        wxLog::ClearTraceMasks();
    }
    std::string Run(const char* code) { return VykTest::LuaRunScript(L, code); }
    lua_State* L = nullptr;
    CLogCapture capture_;
};

TEST_F(ModuleTest, LogFunctionsBuildTheirMessage)
{
    // Text without arguments is not formatted, so '100% sure' survives, and a function is called
    // with the remaining arguments. Byte 255 is not valid UTF-8 and becomes its octal form \377 (3
    // * 64 + 7 * 8 + 7). Only in such a text are backslashes doubled.
    struct Case {
        const char* code;
        wxLogLevel level;
        const char* text;
    } cases[] = {
        {"vyk.wxLogError('%d', 3)", wxLOG_Error, "3"},
        {"vyk.wxLogError('100% sure')", wxLOG_Error, "100% sure"},
        {"vyk.wxLogError('%s-%s', 'a', 7)", wxLOG_Error, "a-7"}, // (level 0 ends the process)
        {"vyk.wxLogWarning(function(a, b) return a .. b end, 'x', 'y')", wxLOG_Warning, "xy"},
        {"vyk.wxLogMessage(12)", wxLOG_Message, "12"},
        {"vyk.wxLogStatus({})", wxLOG_Status, ""},
        {"vyk.wxLogInfo('h\\195\\164')", wxLOG_Info, "h\xc3\xa4"},
        {"vyk.wxLogDebug('bad \\255 byte')", wxLOG_Debug, "bad \\377 byte"},
        {"vyk.wxLogDebug('a\\\\b \\255')", wxLOG_Debug, "a\\\\b \\377"}, // escapes stay distinguishable
        {"vyk.wxLogDebug('a\\\\b')", wxLOG_Debug, "a\\b"},
        {"vyk.wxLogTrace('t')", wxLOG_Trace, "t"},
    };
    for (const Case& c : cases) {
        capture_.records.clear();
        ASSERT_EQ("", Run(c.code)) << c.code;
        ASSERT_EQ(1u, capture_.records.size()) << c.code;
        const CapturedRecord& r = capture_.records[0];
        EXPECT_EQ(c.level, r.level) << c.code;
        EXPECT_EQ(wxString::FromUTF8(c.text), r.msg) << c.code;
        EXPECT_EQ("script", r.file) << c.code; // the calling script's position
        EXPECT_EQ(1, r.line) << c.code;
        EXPECT_FALSE(r.hasMask);
    }
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(ModuleTest, LogTraceOnlyWhenItsMaskIsActive)
{
    // While the mask is inactive the function must not even be called.
    ASSERT_EQ("", Run("called = 0\n"
                      "vyk.LogTrace('Luakit.Test', function() called = called + 1 return 'x' end)\n"
                      "assert(called == 0)"));
    EXPECT_TRUE(capture_.records.empty());
    CTraceMasks masks({"Luakit.*"});
    ASSERT_EQ("", Run("assert(SLB.LogTraceIsEnabled('Luakit.Test'))\n"
                      "local function f()\n"
                      "  vyk.LogTrace('Luakit.Test', '%s=%d', 'n', 5)\n"
                      "end\n"
                      "f()"));
    ASSERT_EQ(1u, capture_.records.size());
    const CapturedRecord& r = capture_.records[0];
    EXPECT_EQ(wxLOG_Info, r.level);
    EXPECT_EQ("n=5", r.msg);
    EXPECT_TRUE(r.hasMask);
    EXPECT_EQ("Luakit.Test", r.mask);
    // The call stands on the third line of the script, inside f.
    EXPECT_EQ(3, r.line);
    EXPECT_EQ("f", r.func);
    // This needs the active mask: without it the function is not called and its nil goes
    // unnoticed.
    EXPECT_NE("", Run("vyk.LogTrace('Luakit.Test', function() return nil end)"));
    EXPECT_NE("", Run("vyk.LogTrace()"));
}

TEST_F(ModuleTest, PauseShowsTheBoxAndReturns)
{
    // The records are not tied to a Lua state, so earlier boxes are dropped before counting.
    VykPlatform::ClearMessageBoxRecords();
    ASSERT_EQ("", Run("SLB.Pause()"));
    const auto boxes = VykPlatform::MessageBoxRecords();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("vyk", boxes[0].caption);
    EXPECT_EQ("Main thread is paused - backround threads will run normally.\r\n\r\nClick OK to initiate app shutdown.",
              boxes[0].text);
}

TEST_F(ModuleTest, GetPasswordPromptsOnTheConsole)
{
    int in[2], out[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(4, write(in[1], "abc\n", 4));
    // With the write end closed, reading beyond the line gives end of file instead of blocking.
    close(in[1]);
    // Output still in the buffer would otherwise end up in the pipe.
    fflush(stdout);
    const int savedIn = dup(STDIN_FILENO), savedOut = dup(STDOUT_FILENO);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    const std::string err = Run("pw = SLB.getpassword()");
    // Restored before the next assertion, because a failing ASSERT_ returns at once and would
    // leave the process without its console.
    dup2(savedIn, STDIN_FILENO);
    dup2(savedOut, STDOUT_FILENO);
    close(savedIn);
    close(savedOut);
    close(in[0]);
    // The loop below ends only when no write end is left open; the copy on stdout went when stdout
    // was restored.
    close(out[1]);
    std::string shown;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) shown.append(buf, size_t(n));
    close(out[0]);
    ASSERT_EQ("", err);
    // One star stands for each of the three letters typed, and the line break follows.
    EXPECT_EQ("Password: ***\n", shown);
    EXPECT_EQ("", Run("assert(pw == 'abc')"));
}

TEST_F(ModuleTest, InitAndTermCanRunAgain)
{
    // Init runs here in a state that has already loaded the module, and must leave its stack
    // empty.
    EXPECT_TRUE(VykCore::VykLua_Init(L));
    EXPECT_EQ(0, lua_gettop(L));
    EXPECT_TRUE(VykCore::VykLua_Term());
}

} // namespace
