/*
 * Exercises the Lua interpreter wrapper from creation to destruction: which globals a script sees,
 * how a run treats the stack, where errors and print output go, and how hooks trace or dump a
 * state. Tests drive it mostly through RunScript and then look at the Lua stack, an output stream
 * or the captured log records. Trace masks are set before the interpreter is created and the
 * script runs. Hooks fire only while Lua code executes, so a requested dump needs a further run to
 * appear.
 */
#include <gtest/gtest.h>
#include "LogCapture.h"
#include "lua/LuaInterpreter.h"
#include "logging/Profiler.h"
#include "threadMgr/Runnable.h"
extern "C" {
#include <lauxlib.h>
}
#include <wx/mstream.h>
#include <wx/sstream.h>
#include <thread>

using VykCore::CLuaInterpreter;

namespace {

// Evaluates the expression inside type(), so a missing global gives "nil", while a field of a
// missing table would be a Lua error. The text is copied before the pop, since Lua owns the string
// it points to.
std::string GlobalType(lua_State* L, const char* expr)
{
    std::string chunk = std::string("return type(") + expr + ")";
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << expr;
    std::string t = lua_tostring(L, -1);
    lua_pop(L, 1);
    return t;
}

// Collects what the script prints through a string stream, which writes straight into the
// wxString, and returns it as UTF-8.
std::string Printed(CLuaInterpreter& lua, const char* script)
{
    wxString out;
    wxStringOutputStream stream(&out);
    EXPECT_EQ(lua.RunScript(wxString::FromUTF8(script), 0, 0, "=test", &stream), 0) << script;
    return std::string(out.utf8_str());
}

} // namespace

// A restricted interpreter lacks debug, io and os but keeps print and DumpState.
TEST(LuaInterpreter, GlobalsOfRestrictedAndFullInterpreters)
{
    struct Case {
        bool restricted;
        const char* expr;
        const char* type;
    } cases[] = {
        {true, "debug", "nil"},       {true, "io", "nil"},         {true, "os", "nil"},
        {true, "print", "function"},  {true, "DumpState", "function"}, {true, "string", "table"},
        {false, "debug", "table"},    {false, "io", "table"},      {false, "os.exit", "function"},
        {false, "DumpState", "function"},
    };
    for (const Case& c : cases) {
        CLuaInterpreter lua(c.restricted, L"test", false);
        EXPECT_EQ(GlobalType(lua.L(), c.expr), c.type) << c.restricted << " " << c.expr;
    }
    CLuaInterpreter lua(false, L"test", false);
    lua_getglobal(lua.L(), "os");
    lua_getfield(lua.L(), -1, "exit");
    EXPECT_TRUE(lua_iscfunction(lua.L(), -1));
    // The wrapper can be found again from the bare state, which is all that a C function called by
    // Lua receives.
    EXPECT_EQ(CLuaInterpreter::FromLua(lua.L()), &lua);
    lua_settop(lua.L(), 0);
}

// Without an argument the exit code is 255, where stock Lua would report success. EXPECT_EXIT runs
// the block in a child process, so the test program itself goes on.
TEST(LuaInterpreterDeathTest, OsExitEndsTheProcessWithItsCode)
{
    EXPECT_EXIT(
        {
            CLuaInterpreter lua(false, L"test", false);
            lua.RunScript("os.exit()", 0, 0, "=exit");
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            CLuaInterpreter lua(false, L"test", false);
            lua.RunScript("os.exit(3)", 0, 0, "=exit");
        },
        ::testing::ExitedWithCode(3), "");
}

TEST(LuaInterpreter, SyntaxErrorIsLoggedAndLeavesNoErrorInfo)
{
    CLogCapture log;
    CLuaInterpreter lua(false, L"test", false);
    // A marker below the run: the failed load must leave it as the sole stack entry.
    lua_pushinteger(lua.L(), 7);
    // A load failure is reported by its status and the log alone. The 3 in the logged text is
    // LUA_ERRSYNTAX, and GetErrorInfo stays empty, unlike after a runtime error.
    EXPECT_EQ(lua.RunScript("local = 1", 0, 0, "=broken"), LUA_ERRSYNTAX);
    EXPECT_TRUE(lua.GetErrorInfo().empty());
    EXPECT_EQ(lua_gettop(lua.L()), 1);
    EXPECT_EQ(log.Count("CLuaInterpreter: luaL_loadbuffer() returned 3 (broken:1:"), 1u);
}

// The error text with its traceback is kept for GetErrorInfo either way. With an output stream
// nothing is logged at error level, so the caller has to report it; without one the same text
// becomes one error record.
TEST(LuaInterpreter, RuntimeErrorSetsErrorInfoAndLogsOnlyWithoutStream)
{
    for (bool withStream : {false, true}) {
        CLogCapture log;
        CLuaInterpreter lua(false, L"test", false);
        wxString out;
        wxStringOutputStream stream(&out);
        // The "=" makes Lua use the rest of the chunk name as it stands, hence "chunk:1:" at the
        // start of the message.
        const int status =
            lua.RunScript("local function f() error('boom') end\nf()", 0, 0, "=chunk", withStream ? &stream : nullptr);
        EXPECT_EQ(status, LUA_ERRRUN);
        const wxString info = lua.GetErrorInfo();
        EXPECT_TRUE(info.StartsWith("chunk:1: boom")) << info;
        EXPECT_TRUE(info.Contains("stack traceback:")) << info;
        size_t errors = 0;
        for (const CapturedRecord& r : log.records)
            if (r.level == wxLOG_Error && r.msg == info) ++errors;
        EXPECT_EQ(errors, withStream ? 0u : 1u);
        EXPECT_EQ(lua_gettop(lua.L()), 0);
    }
}

// Arguments are pushed by the caller and replaced by the results. Here "a" and 2 become "a2" and
// the count 2 above the untouched "below", so the stack holds three values.
TEST(LuaInterpreter, ArgumentsReachTheChunkAndAreConsumed)
{
    CLuaInterpreter lua(false, L"test", false);
    lua_State* L = lua.L();
    lua_pushliteral(L, "below");
    lua_pushliteral(L, "a");
    lua_pushinteger(L, 2);
    ASSERT_EQ(lua.RunScript("local x, y = ...; return x .. y, select('#', ...)", 2, 2, "=args"), 0);
    ASSERT_EQ(lua_gettop(L), 3);
    EXPECT_STREQ(lua_tostring(L, 2), "a2");
    EXPECT_EQ(lua_tointeger(L, 3), 2);
    EXPECT_STREQ(lua_tostring(L, 1), "below");

    // A failing run and a failing load consume the arguments as well: nothing below
    // them is touched and no padding appears.
    for (const char* script : {"error('x')", "return +"}) {
        lua_settop(L, 1);
        lua_pushliteral(L, "a");
        lua_pushliteral(L, "b");
        EXPECT_NE(lua.RunScript(script, 2, 0, "=args"), 0) << script;
        EXPECT_EQ(lua_gettop(L), 1) << script;
        EXPECT_STREQ(lua_tostring(L, 1), "below");
    }
    lua_settop(L, 0);
    // Three arguments are announced on an empty stack; the run must fail instead of taking values
    // that are not there.
    EXPECT_EQ(lua.RunScript("return 1", 3, 0, "=args"), LUA_ERRRUN);
}

// The global print is the original function again after each kind of run: a normal one, a runtime
// error, a script that removes print and a chunk that does not even load.
TEST(LuaInterpreter, DefaultPrintIsBackAfterEveryRun)
{
    CLuaInterpreter lua(false, L"test", false);
    lua_State* L = lua.L();
    lua_getglobal(L, "print");
    // The address identifies the function object, so a mere look-alike would not pass.
    const void* original = lua_topointer(L, -1);
    lua_pop(L, 1);
    wxString out;
    wxStringOutputStream stream(&out);
    for (const char* script : {"print('x')", "error('y')", "print = nil", "return +"}) {
        lua.RunScript(script, 0, 0, "=p", &stream);
        lua_getglobal(L, "print");
        EXPECT_EQ(lua_topointer(L, -1), original) << script;
        lua_pop(L, 1);
    }
}

// With a stream the joined values end in a newline. Without one they form a single log record with
// no newline, whose origin is the calling Lua line.
TEST(LuaInterpreter, PrintJoinsWithTabsToStreamOrOneLogRecord)
{
    CLuaInterpreter lua(false, L"test", false);
    EXPECT_EQ(Printed(lua, "print(1, nil, 'sé')"), "1\tnil\tsé\n");
    EXPECT_EQ(Printed(lua, "print()"), "\n");
    EXPECT_EQ(Printed(lua, "print(setmetatable({}, {__tostring = function() return 'T' end}))"), "T\n");

    CLogCapture log;
    ASSERT_EQ(lua.RunScript(wxString::FromUTF8("\n\nprint(1, nil, 'sé')"), 0, 0, "=where"), 0);
    ASSERT_EQ(log.Count("1\tnil\ts"), 1u);
    for (const CapturedRecord& r : log.records) {
        if (r.msg != wxString::FromUTF8("1\tnil\tsé")) continue;
        EXPECT_EQ(r.level, wxLOG_Message);
        EXPECT_EQ(r.file, "where");
        EXPECT_EQ(r.line, 3);
        EXPECT_TRUE(r.hasTime);
    }
}

// print looks up the global tostring when it is called, so a script can remove or replace it. Both
// situations must end as ordinary runtime errors of the run.
TEST(LuaInterpreter, PrintErrorsAreLuaErrors)
{
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"tostring = nil; print(1)", "ERROR: Unable to print() without the tostring() function. Did you remove it?"},
        {"tostring = function() return {} end; print(1)", "'tostring' must return a string to 'print'"},
    };
    for (const Case& c : cases) {
        CLuaInterpreter lua(false, L"test", false);
        wxString out;
        wxStringOutputStream stream(&out);
        EXPECT_EQ(lua.RunScript(c.script, 0, 0, "=p", &stream), LUA_ERRRUN);
        EXPECT_TRUE(lua.GetErrorInfo().Contains(c.error)) << lua.GetErrorInfo();
    }
}

// A script can store the print function of one run and call it in the next. By then the first
// run's stream is destroyed, so the stored function must not write to it any more and the text
// goes to the log.
TEST(LuaInterpreter, PrintKeptBeyondItsRunGoesToTheLog)
{
    CLuaInterpreter lua(false, L"test", false);
    {
        wxString out;
        wxStringOutputStream stream(&out);
        ASSERT_EQ(lua.RunScript("kept = print; print('first')", 0, 0, "=k", &stream), 0);
        EXPECT_EQ(out, "first\n");
    }
    CLogCapture log;
    ASSERT_EQ(lua.RunScript("kept('late')", 0, 0, "=k"), 0);
    EXPECT_EQ(log.Count("late"), 1u);
}

// Off the main thread, with no logger set up, the record names the C++ print function as its
// origin instead of the Lua line.
TEST(LuaInterpreter, PrintOnThreadWithoutLoggerNamesStaticOrigin)
{
    CLogCapture log;
    std::thread worker([] {
        CLuaInterpreter lua(false, L"worker", true);
        lua.RunScript("print('from worker')", 0, 0, "=w");
    });
    worker.join();
    // wxLog holds back records from other threads until the main thread flushes them, so the count
    // below would miss this one otherwise.
    wxLog::FlushActive();
    ASSERT_EQ(log.Count("from worker"), 1u);
    for (const CapturedRecord& r : log.records)
        if (r.msg == "from worker") {
            EXPECT_NE(r.file.find("LuaInterpreter.cpp"), std::string::npos) << r.file;
            EXPECT_EQ(r.func, "VykCore::CLuaInterpreter::LuaPrint");
        }
}

// The position follows Lua's index rules, with 0 meaning on top, and the returned index is
// absolute. With three values, -1 puts the function at 3 and moves the old top to 4, while 1 puts
// it at the bottom and shifts the rest up.
TEST(LuaInterpreter, InsertTracebackFunction)
{
    CLuaInterpreter lua(false, L"test", false);
    lua_State* L = lua.L();
    lua_pushinteger(L, 1);
    EXPECT_EQ(lua.InsertTracebackFunction(0), 2);
    EXPECT_TRUE(lua_iscfunction(L, 2));
    lua_settop(L, 0);
    for (int i = 1; i <= 3; ++i) lua_pushinteger(L, i);
    EXPECT_EQ(lua.InsertTracebackFunction(-1), 3);
    EXPECT_TRUE(lua_iscfunction(L, 3));
    EXPECT_EQ(lua_tointeger(L, 4), 3);
    lua_settop(L, 0);
    for (int i = 1; i <= 3; ++i) lua_pushinteger(L, i);
    EXPECT_EQ(lua.InsertTracebackFunction(1), 1);
    EXPECT_TRUE(lua_iscfunction(L, 1));
    EXPECT_EQ(lua_gettop(L), 4);
}

// A non-empty script path gets a closing semicolon and an empty one stays empty. The native path
// is followed by the lib folder under the binary folder, then by the binary folder itself.
// Non-ASCII folder names reach Lua as the same UTF-8 bytes.
TEST(LuaInterpreter, PackagePaths)
{
    struct Case {
        const char *bin, *path, *cpath, *wantPath, *wantCPath;
    } cases[] = {
        {"/opt/v", "", "", "", "/opt/v/lib/?.so;/opt/v/?.so"},
        {"/opt/v", "/s/?.lua", "/n/?.so", "/s/?.lua;", "/n/?.so;/opt/v/lib/?.so;/opt/v/?.so"},
        {"/opt/v", "/s/?.lua", "", "/s/?.lua;", "/opt/v/lib/?.so;/opt/v/?.so"},
        {"/opt/\xc3\xa9", "/\xc3\xa9/?.lua", "", "/\xc3\xa9/?.lua;", "/opt/\xc3\xa9/lib/?.so;/opt/\xc3\xa9/?.so"},
    };
    for (const Case& c : cases) {
        CLuaInterpreter lua(false, L"test", false);
        lua.SetPackagePaths(c.bin, c.path, c.cpath);
        ASSERT_EQ(luaL_dostring(lua.L(), "return package.path, package.cpath"), 0);
        EXPECT_STREQ(lua_tostring(lua.L(), -2), c.wantPath);
        EXPECT_STREQ(lua_tostring(lua.L(), -1), c.wantCPath);
    }
}

// The active trace masks decide which events the hook is installed for: call and line here, so no
// return records may appear.
TEST(LuaInterpreter, TraceHookEmitsCallsUnderTheirMasks)
{
    CTraceMasks masks({"Lua.TraceCall", "Lua.TraceLine"});
    CLogCapture log;
    CLuaInterpreter lua(false, L"test", false);
    ASSERT_EQ(lua.RunScript("local function f() return 1 end\nf()", 0, 0, "=hook"), 0);
    EXPECT_EQ(lua_gethookmask(lua.L()), LUA_MASKCALL | LUA_MASKLINE);
    size_t calls = 0, lines = 0;
    for (const CapturedRecord& r : log.records) {
        if (r.mask == "Lua.TraceCall" && r.msg == "Call:hook:1:f") ++calls;
        if (r.mask == "Lua.TraceLine" && r.msg == "Line:hook:2") ++lines;
        EXPECT_FALSE(r.msg.StartsWith("Rtrn")) << r.msg;
    }
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(lines, 1u);
}

TEST(LuaInterpreter, TraceHookLinesByEventAndMask)
{
    struct Case {
        const char* masks[2];
        const char* chunk;
        const char* wantMask;
        const char* want;   // a record that must be there
        const char* absent; // text no record may hold
    } cases[] = {
        {{"Lua.TraceReturn", ""}, "=hook", "Lua.TraceReturn", "Rtrn:hook:1:f", "Rtrn:[C]"},
        {{"Lua.TraceReturnFine", ""}, "=hook", "Lua.TraceReturnFine", "Rtrn:[C]:type", "Call:"},
        {{"Lua.TraceCallFine", ""}, "=hook", "Lua.TraceCallFine", "Call:[C]:type", "Rtrn:"},
        {{"Lua.TraceCall", ""}, "=hook", "Lua.TraceCall", "Call:hook:1:f", "Call:[C]"},
        {{"Lua.TraceCall", ""}, "=json.lua", nullptr, nullptr, "Call:json.lua"},
        {{"Lua.TraceCallFine", ""}, "=json.lua", "Lua.TraceCallFine", "Call:json.lua:1:f", "Rtrn:"},
    };
    for (const Case& c : cases) {
        CTraceMasks masks({c.masks[0], c.masks[1]});
        CLogCapture log;
        CLuaInterpreter lua(false, L"test", false);
        ASSERT_EQ(lua.RunScript("local function f() return type(1) end\nf()", 0, 0, c.chunk), 0);
        // A case without a wanted record passes on the absence check alone.
        bool found = c.want == nullptr;
        for (const CapturedRecord& r : log.records) {
            if (c.want && r.mask == c.wantMask && r.msg == c.want) found = true;
            EXPECT_FALSE(r.msg.Contains(c.absent)) << c.masks[0] << " " << c.chunk << ": " << r.msg;
        }
        EXPECT_TRUE(found) << c.masks[0] << " " << c.chunk << " wants " << c.want;
    }
}

// The interpreter's name doubles as a trace mask. Some lines need that exact name to be active,
// while a wildcard that matches it lets through only a few.
TEST(LuaInterpreter, NameIsTheTraceMaskOfItsOwnLines)
{
    struct Case {
        const char* active;
        size_t initial, runs, memory;
    } cases[] = {
        {"interp", 1, 1, 8}, // exact: every line
        {"int*", 1, 0, 1},   // by wildcard: no lines that need the exact name, but "After sethook"
        {"other", 0, 0, 0},
    };
    for (const Case& c : cases) {
        CTraceMasks masks({c.active, "Lua.TraceLine"});
        CLogCapture log;
        {
            // The interpreter ends with this scope, so records logged during its destruction are
            // counted as well.
            CLuaInterpreter lua(false, L"interp", false);
            ASSERT_EQ(lua.RunScript("local x = 1", 0, 0, "=t"), 0);
        }
        size_t initial = 0, runs = 0, memory = 0;
        for (const CapturedRecord& r : log.records) {
            if (r.mask != "interp") continue;
            // Each comparison adds 0 or 1 to its counter.
            initial += r.msg == "initial LuaInterperter";
            runs += r.msg == "RunScript()";
            memory += r.msg.Contains("Lua is using");
        }
        EXPECT_EQ(initial, c.initial) << c.active;
        EXPECT_EQ(runs, c.runs) << c.active;
        EXPECT_EQ(memory, c.memory) << c.active;
    }
}

// A dump request borrows the state's single hook slot until it fires. While it is pending further
// requests are refused, and afterwards the trace hook and its mask must be back, or tracing would
// stop silently.
TEST(LuaInterpreter, LogStateFiresOnceAndRestoresTheTraceHook)
{
    CTraceMasks masks({"Lua.TraceReturn", "Dump"});
    CLogCapture log;
    CLuaInterpreter lua(false, L"test", false);
    ASSERT_EQ(lua.RunScript("x = 1", 0, 0, "=s"), 0);
    // Remembered so that the hook found after the dump can be compared with it.
    lua_Hook traceHook = lua_gethook(lua.L());
    ASSERT_NE(traceHook, nullptr);

    lua.LogState(L"Dump", true, false, false);
    lua.LogState(L"Dump", true, false, false); // dropped: one is pending
    EXPECT_FALSE(lua.OneShotHook([](lua_State*, unsigned long long) {}, LUA_MASKCOUNT, 1, 0));
    // The pending request fires during this run, since a count hook needs Lua instructions to
    // execute.
    ASSERT_EQ(lua.RunScript("local y = 2", 0, 0, "=s"), 0);
    EXPECT_EQ(lua_gethook(lua.L()), traceHook);
    EXPECT_EQ(lua_gethookmask(lua.L()), LUA_MASKRET);
    size_t dumps = 0;
    for (const CapturedRecord& r : log.records)
        if (r.mask == "Dump" && r.msg.StartsWith("Lua interpreter for Main Thread is using")) {
            ++dumps;
            EXPECT_TRUE(r.msg.Contains("\n Global x = 1")) << r.msg;
        }
    EXPECT_EQ(dumps, 1u);
    // Idle again: a new request is armed.
    EXPECT_TRUE(lua.OneShotHook([](lua_State*, unsigned long long) {}, LUA_MASKCOUNT, 1, 0));
}

// The hook is armed on one thread but runs inside the script of the thread that owns the state. It
// works whether it is armed before or during the run.
TEST(LuaInterpreter, OneShotHookArmedFromAnotherThreadRunsOnTheOwner)
{
    CLuaInterpreter lua(false, L"test", false);
    std::thread other([&lua] {
        // A refused request returns false, so the thread keeps asking until one is accepted.
        while (!lua.OneShotHook(
            [](lua_State* L, unsigned long long user) {
                lua_pushinteger(L, lua_Integer(user));
                lua_setglobal(L, "fired");
            },
            LUA_MASKCOUNT, 1, 7)) {
        }
    });
    // The loop ends only when the hook sets the global to 7, the user value given when it was
    // armed. Without the hook this run would never return.
    ASSERT_EQ(lua.RunScript("while not fired do end return fired", 0, 1, "=spin"), 0);
    other.join();
    EXPECT_EQ(lua_tointeger(lua.L(), -1), 7);
    // No trace masks are active, so the slot is empty again after the shot.
    EXPECT_EQ(lua_gethook(lua.L()), nullptr);
}

// The three flags choose the parts of the dump: the first one adds globals, and with the other two
// set the frames, upvalues and locals appear. For the call probe('x') the local b is 'u' joined
// with 'x', so "ux" is expected.
TEST(LuaInterpreter, DumpStateListsFramesAndGlobalsAndSurvivesBadToString)
{
    CLuaInterpreter lua(false, L"test", false);
    lua_State* L = lua.L();
    ASSERT_EQ(lua.RunScript("answer = 42\n"
                            "local up = 'u'\n"
                            "function probe(a) local b = up .. a; return DumpState(false, true, true) end\n"
                            "return probe('x')",
                            0, 1, "=d"),
              0);
    const std::string dump = lua_tostring(L, -1);
    lua_pop(L, 1);
    // rfind from position 0 is a prefix test. The two spaces surround an empty name: called from a
    // script on the main thread, the dump has no thread name to show.
    EXPECT_EQ(dump.rfind("Lua interpreter for  is using ", 0), 0u) << dump;
    EXPECT_NE(dump.find("\nstack traceback:"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n Frame 1 (d:3)"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n  upval 01: up = u"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n  local 01: a = x"), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n  local 02: b = ux"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("Global"), std::string::npos);

    const std::string globals = CLuaInterpreter::DumpState(L, "n", true, false, false);
    EXPECT_NE(globals.find("\n Global answer = 42"), std::string::npos);

    // A value whose string conversion raises ends the dump early, nothing more.
    ASSERT_EQ(luaL_dostring(L, "bad = setmetatable({}, {__tostring = function() error('no') end})"), 0);
    // A marker that must be the only value left, which shows that the dump cleans up the stack
    // even when a conversion raises halfway.
    lua_pushinteger(L, 5);
    const std::string partial = CLuaInterpreter::DumpState(L, "n", true, false, false);
    EXPECT_EQ(partial.rfind("Lua interpreter for n is using ", 0), 0u);
    EXPECT_EQ(lua_gettop(L), 1);
}

namespace {
// Creates and uses its interpreter entirely on the worker thread. The result is copied into dump
// before the interpreter is destroyed, and it stays empty if the run fails.
class DumpingWorker : public VykCore::CRunnable {
public:
    std::string dump;
    const char* GetThreadName() override { return "dumper"; }
    void OnRun() override
    {
        CLuaInterpreter lua(false, L"dumper", true);
        if (lua.RunScript("return DumpState(false, false, false)", 0, 1, "=w") == 0)
            dump = lua_tostring(lua.L(), -1);
    }
};
} // namespace

TEST(LuaInterpreter, DumpStateOnAWorkerNamesTheThread)
{
    DumpingWorker worker;
    worker.startWithDefaults();
    // The join comes before dump is read, so the worker has finished writing it.
    worker.join();
    EXPECT_EQ(worker.dump.rfind("Lua interpreter for dumper is using ", 0), 0u) << worker.dump;
}

// The finalizer's error is logged once and does not change the status of the run, and the
// interpreter can still be used. The record is there while the interpreter still exists, so the
// collection does not wait for the state to close.
TEST(LuaInterpreter, FinalizerErrorDoesNotEscapeTheRun)
{
    CLogCapture log;
    CLuaInterpreter lua(false, L"test", false);
    EXPECT_EQ(lua.RunScript("setmetatable({}, {__gc = function() error('in gc') end})", 0, 0, "=gc"), 0);
    EXPECT_EQ(log.Count("in gc"), 1u);
    EXPECT_EQ(lua.RunScript("return 1", 0, 0, "=gc"), 0);
}

// Compares the difference between two snapshots, as the counters also hold earlier activity. What
// the state allocated must equal what was freed once it is closed, and the thousand strings ensure
// that there is something to count.
TEST(LuaInterpreter, AllocatorCountsBalanceOverAStateLife)
{
    const VykCore::ProfilerRecord before = VykCore::ProfilerSnapshot();
    {
        CLuaInterpreter lua(false, L"test", false);
        ASSERT_EQ(lua.RunScript("local t = {} for i = 1, 1000 do t[i] = tostring(i) end", 0, 0, "=m"), 0);
    }
    const VykCore::ProfilerRecord after = VykCore::ProfilerSnapshot();
    const uint64_t allocated = after.allocBytes - before.allocBytes, freed = after.freeBytes - before.freeBytes;
    EXPECT_GT(allocated, 1000u * 8);
    EXPECT_EQ(allocated, freed);
    EXPECT_GT(after.allocs - before.allocs, 1000u);
}

// The script has 20000 lines of 10 bytes, about 200 KB, with the return at its very end. A load
// that stopped early would lose additions or the result, so 20000 proves that the whole text was
// read.
TEST(LuaInterpreter, StreamFormReadsTheWholeStream)
{
    CLuaInterpreter lua(false, L"test", false);
    std::string script = "local s = 0\n";
    for (int i = 0; i < 20000; ++i) script += "s = s + 1\n";
    script += "return s";
    // The stream reads from the string's own memory, so script has to outlive it.
    wxMemoryInputStream in(script.data(), script.size());
    ASSERT_EQ(lua.RunScript(in, 0, 1, "=big"), 0);
    EXPECT_EQ(lua_tointeger(lua.L(), -1), 20000);
}
