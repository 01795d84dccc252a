/*
 * Tests the domain handles and what hangs on them: the registry, typed variables kept in a Lua
 * interpreter per domain, variables that act when set, and the copying of Lua values between
 * interpreters. Handles share a body, so a test may write through one and read through another,
 * and a body outlives its registry entry while a copy holds it. The fixture deletes named domains
 * after each test but leaves dom0, so tests that change dom0 undo it themselves. Cases that need a
 * process without dom0 run in a death test's child process.
 */
#include "common/domain/Domain.h"
#include "lua/DomLua.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomLuaState.h"
#include "common/StringUtil.h"
#include "LogCapture.h"
#include "lua/ZipLoader.h"
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <gtest/gtest.h>
#include <wx/log.h>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>
}

using namespace VykCore;

namespace {

// Guards the map below, since conditions can be raised on any thread that works with domains.
std::mutex g_raisedLock;
std::map<std::string, int> g_raised;  // "domainId:condition" -> count

// Installed as the raise hook. The key joins id and condition with a colon; dom0 has an empty id,
// so its conditions appear as ":app.dom.created".
void CountRaise(CDom& dom, const char* name)
{
    std::lock_guard<std::mutex> g(g_raisedLock);
    ++g_raised[dom.GetId() + ":" + name];
}

int Raised(const std::string& key)
{
    std::lock_guard<std::mutex> g(g_raisedLock);
    // Uses find so that asking for a condition never raised adds no entry.
    auto it = g_raised.find(key);
    return it == g_raised.end() ? 0 : it->second;
}

// Fixture that installs the counting hook and holds dom0. The counts are never reset between
// tests, so a test compares with a value taken beforehand.
class DomainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CDom::SetConditionRaiseHook(CountRaise);
        dom0 = CDom::New(nullptr);
        ASSERT_NE(dom0, nullptr);
    }
    void TearDown() override
    {
        for (const std::string& id : CDom::Enum()) CDom::Delete(id.c_str());
    }
    CDom* dom0 = nullptr;
};

} // namespace

TEST_F(DomainTest, Dom0IsOneHandleAndNeverRegistered)
{
    // Starts as true, so the check below proves that New writes false for a domain that already
    // exists.
    bool created = true;
    EXPECT_EQ(CDom::New(nullptr, nullptr, &created), dom0);
    EXPECT_FALSE(created);
    EXPECT_EQ(CDom::FromID(nullptr), dom0);
    // The text "nil" is another name for dom0, for lookup as well as for New.
    EXPECT_EQ(CDom::FromID("nil"), dom0);
    EXPECT_EQ(CDom::New("nil", nullptr, &created), dom0);
    EXPECT_FALSE(created);
    // dom0 exists at this point, yet the list is empty: it holds named domains only.
    EXPECT_TRUE(CDom::Enum().empty());
    EXPECT_EQ(dom0->GetId(), "");
}

TEST_F(DomainTest, NamedDomainsAreRegisteredOnceAndListedInOrder)
{
    // Created out of order, so the sorted list can't simply be the order of creation.
    for (const char* id : {"b", "a", "c"}) CDom::New(id);
    EXPECT_EQ(CDom::Enum(), (std::vector<std::string>{"a", "b", "c"}));

    bool created = false;
    CDom* a = CDom::FromID("a");
    // Begins as a second handle on dom0; New then redirects it to the body of "a", as the id and
    // the shared body show.
    CDom copy(*dom0);
    EXPECT_EQ(CDom::New("a", &copy, &created), a);
    EXPECT_FALSE(created);
    EXPECT_TRUE(copy.SharesBodyWith(*a));
    EXPECT_EQ(copy.GetId(), "a");
    EXPECT_EQ(CDom::FromID("nope"), nullptr);

    EXPECT_EQ(CDom::New("zz", nullptr, &created, true), nullptr);  // lookup only
    EXPECT_FALSE(created);
    EXPECT_EQ(CDom::FromID("zz"), nullptr);

    // The deletion is raised on dom0, hence the empty id. Only "b" may add to the count; deleting
    // an unknown or null id does nothing.
    const int deleted = Raised(":app.dom.deleted");
    CDom::Delete("b");
    CDom::Delete("unknown");
    CDom::Delete(nullptr);
    EXPECT_EQ(CDom::Enum(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(Raised(":app.dom.deleted"), deleted + 1);
}

// A new domain takes over only certain path variables from dom0, and only once, when it is
// created.
TEST_F(DomainTest, NewDomainInheritsPathsFromDom0AndRaisesCreated)
{
    dom0->Set("app.lua.path", "/x/?.lua");
    dom0->Set("app.path.bin", "/bin0");
    dom0->Set("app.other", "not copied");
    const int before = Raised(":app.dom.created");
    bool created = false;
    CDom* d = CDom::New("inherit", nullptr, &created);
    EXPECT_TRUE(created);
    EXPECT_EQ(d->Get("uuid"), "inherit");
    EXPECT_EQ(d->Get("app.lua.path"), "/x/?.lua");
    EXPECT_EQ(d->Get("app.path.bin"), "/bin0");
    std::string s;
    // dom0 had no app.lua.cpath, so the new domain has none either, not even an empty one.
    EXPECT_FALSE(d->Get("app.lua.cpath", s));
    EXPECT_FALSE(d->Get("app.other", s));
    EXPECT_EQ(Raised(":app.dom.created"), before + 1);
    // Asking for an existing domain raises nothing, so the count stays at one more than before.
    CDom::New("inherit");
    EXPECT_EQ(Raised(":app.dom.created"), before + 1);
    // dom0 survives the test, and paths left on it would be inherited by domains of later tests.
    dom0->SetNil("app.lua.path");
    dom0->SetNil("app.path.bin");
    dom0->SetNil("app.other");
}

// Delete removes the registry's handle. The body goes only with its last handle, so the copy can
// still read and write variables.
TEST_F(DomainTest, CopiesShareTheBodyBeyondDelete)
{
    CDom copy(*CDom::New("keep"));
    CDom::Delete("keep");
    EXPECT_EQ(CDom::FromID("keep"), nullptr);
    EXPECT_EQ(copy.GetId(), "keep");  // the body lives on in the copy
    copy.Set("v", "1");
    CDom other(*dom0);
    other = copy;
    EXPECT_EQ(other.Get("v"), "1");
    // Self-assignment must keep the handle on its body with the variables intact.
    other = other;
    EXPECT_EQ(other.Get("v"), "1");
}

// Without dom0 even a handle made under a name takes that role, and deleting it leaves neither
// Dom0 nor This. The exit code tells the failing step: 3 for a dom0 present at the start, 1 for
// the wrong handle, 2 for one left after the delete.
TEST(DomainNoDom0, FirstConstructedHandleBecomesDom0)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no dom0 yet
    EXPECT_EXIT(
        {
            if (CDom::Dom0()) std::exit(3);
            CDom* d = CDom::New("first");
            if (CDom::Dom0() != d || CDom::FromID("nil") != d) std::exit(1);
            CDom::Delete("first");
            if (CDom::Dom0() != nullptr || CDom::This() != nullptr) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread without a domain of its own falls back to dom0. The setting belongs to the thread: the
// worker's choice doesn't change what the main thread sees.
TEST_F(DomainTest, ThisFollowsTheThreadsDomain)
{
    EXPECT_EQ(CDom::This(), dom0);
    CDom* worker = CDom::New("worker");
    CDom* seenForeign = nullptr;
    CDom* seenWorker = nullptr;
    std::thread([&] { seenForeign = CDom::This(); }).join();
    std::thread([&] {
        CDom::SetThreadDom(worker);
        seenWorker = CDom::This();
        // Clears the thread's domain before the thread ends.
        CDom::SetThreadDom(nullptr);
    }).join();
    EXPECT_EQ(seenForeign, dom0);
    EXPECT_EQ(seenWorker, worker);
    EXPECT_EQ(CDom::This(), dom0);
}

TEST_F(DomainTest, OperatingSystemTests)
{
    EXPECT_TRUE(dom0->IsProtectingLinux());
    EXPECT_TRUE(dom0->IsProtectingUnix());
    EXPECT_FALSE(dom0->IsProtectingWindows());
    EXPECT_TRUE(dom0->IsProtectingOS(64));
    EXPECT_FALSE(dom0->IsProtectingOS(60));
    EXPECT_FALSE(dom0->IsProtectingOS(0));
}

// Values are kept as Lua values and converted by the type asked for. Each Get reports whether the
// variable exists, not whether the conversion made sense: "hello" read as an integer succeeds and
// gives 0.
TEST_F(DomainTest, TypedVariablesConvertOnRead)
{
    CDom* d = CDom::New("vars");
    const std::string withZero("a\0b", 3);
    d->Set("s", "hello");
    d->Set("z", withZero);
    d->Set("n", "  0x10 ");
    d->Set("t", true);
    d->Set("f", false);
    d->Set("i", int64_t(-42));
    // Numbers are doubles, and 2^53 + 1 has no exact double, so it reads back as 2^53. As text it
    // gets 14 significant digits: 9.007199254741e+15.
    d->Set("big", int64_t((1LL << 53) + 1));
    d->Set("e", "");
    // A null string is refused and creates no variable, unlike the empty string above, which
    // exists and counts as true.
    EXPECT_FALSE(d->Set("null", static_cast<const char*>(nullptr)));

    struct Case {
        const char* name;
        bool exists, asBool;
        int64_t asInt;
        std::string asText;
    } cases[] = {
        {"s", true, true, 0, "hello"},
        {"z", true, true, 0, withZero},
        {"n", true, true, 16, "  0x10 "},
        {"t", true, true, 0, ""},
        {"f", true, false, 0, ""},
        {"i", true, true, -42, "-42"},
        {"big", true, true, int64_t(1LL << 53), "9.007199254741e+15"},
        {"e", true, true, 0, ""},
        {"null", false, false, 0, ""},
        {"absent", false, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three results start with values that differ from the expected ones, so Get must
        // write its output even for an absent variable.
        bool b = !c.asBool;
        int64_t i = 7;
        std::string s = "junk";
        EXPECT_EQ(d->Get(c.name, b), c.exists);
        EXPECT_EQ(b, c.asBool);
        EXPECT_EQ(d->Get(c.name, i), c.exists);
        EXPECT_EQ(i, c.asInt);
        EXPECT_EQ(d->Get(c.name, s), c.exists);
        EXPECT_EQ(s, c.asText);
    }
    d->SetNil("s");
    std::string s;
    EXPECT_FALSE(d->Get("s", s));

    // Names and values pass through UTF-8, including a character outside the basic plane that
    // takes four bytes.
    d->SetWx(wxString::FromUTF8("gr\xc3\xbc\xc3\x9f"), wxString::FromUTF8("\xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_EQ(d->Get("gr\xc3\xbc\xc3\x9f"), "\xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(d->GetWxString(wxString::FromUTF8("gr\xc3\xbc\xc3\x9f")),
              wxString::FromUTF8("\xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_EQ(d->GetWxString("z"), "a");  // up to the first zero byte
    d->SetWx("w", int64_t(5));
    EXPECT_EQ(d->Get("w"), "5");

    // Primitive guards.
    bool b = true;
    EXPECT_FALSE(d->Body()->Get(nullptr, DomPrivateData::KindBool, &b));
    EXPECT_FALSE(d->Body()->Get("t", DomPrivateData::KindBool, nullptr));
    // "t" holds a boolean, and the primitive read doesn't convert it to a number; the typed Get
    // above still reported the variable as existing.
    EXPECT_FALSE(d->Body()->Get("t", DomPrivateData::KindNumber, &b));
    EXPECT_FALSE(d->Body()->Set(nullptr, DomPrivateData::KindBool, &b, 0));
}

// Returns the truth value from before the call and writes only when that differs from the new one.
// An absent variable counts as false.
TEST_F(DomainTest, TestAndSetWritesOnlyOnChange)
{
    CDom* d = CDom::New("tas");
    EXPECT_FALSE(d->TestAndSet("flag", true));
    EXPECT_TRUE(d->TestAndSet("flag", true));
    bool b = false;
    EXPECT_TRUE(d->Get("flag", b));
    EXPECT_TRUE(b);
    d->Set("str", "x");
    // The string is already true, so nothing is written and "x" stays. The call with false below
    // differs, and replaces the string with a boolean.
    EXPECT_TRUE(d->TestAndSet("str", true));  // truth of a string; left as it was
    EXPECT_EQ(d->Get("str"), "x");
    EXPECT_TRUE(d->TestAndSet("str", false));
    EXPECT_TRUE(d->Get("str", b));
    EXPECT_FALSE(b);
}

// Setting app.trace replaces the trace masks of wxLog, which are global to the process. Commas,
// semicolons and blanks all separate names.
TEST_F(DomainTest, TraceVariableDrivesTheFrameworksMasks)
{
    CDom* d = CDom::New("trace");
    for (const char* list : {"Dom, HTTP, SSL", "Dom;HTTP;SSL"}) {
        SCOPED_TRACE(list);
        d->Set("app.trace", list);
        EXPECT_EQ(wxLog::GetTraceMasks().size(), 3u);
        EXPECT_TRUE(wxLog::IsAllowedTraceMask("HTTP"));
    }
    // Names ending in "-" and "+" are commands that edit the list: they rewrite app.trace joined
    // with commas and aren't stored themselves.
    d->Set("app.trace-", "HTTP");
    EXPECT_EQ(d->Get("app.trace"), "Dom,SSL");
    d->Set("app.trace+", "SQL XML");
    EXPECT_EQ(d->Get("app.trace"), "Dom,SSL,SQL,XML");
    d->Set("app.traceX", "ignored");
    EXPECT_EQ(d->Get("app.trace"), "Dom,SSL,SQL,XML");
    std::string s;
    EXPECT_FALSE(d->Get("app.trace+", s));
    d->Set("app.trace", "");
    EXPECT_TRUE(wxLog::GetTraceMasks().empty());
    // An empty list clears the masks, but the variable still exists with an empty value.
    EXPECT_TRUE(d->Get("app.trace", s));
    EXPECT_EQ(s, "");
}

TEST_F(DomainTest, HeapDebugIsIgnoredAndReadsZero)
{
    CDom* d = CDom::New("heap");
    d->Set("app.heapDebug", true);
    int64_t v = 9;
    EXPECT_TRUE(d->Get("app.heapDebug", v));
    EXPECT_EQ(v, 0);
}

// For magnitudes 1 to 19 the row limit is 10 * 2^m and the commit mask 2^m - 1: 4 gives 160 and
// 15, 19 gives 5242880 and 524287. Other values leave the limits alone. The order of the cases
// matters, since 0 and 20 must show the result of 4, and -3 that of 19.
TEST_F(DomainTest, EventMagnitudeSetsStoreLimits)
{
    CDom* d = CDom::New("magnitude");
    DomPrivateData* body = d->Body();
    EXPECT_EQ(body->EventRowLimit(), 10000u);
    EXPECT_EQ(body->EventCommitMask(), 1023u);
    struct Case {
        int64_t m;
        uint32_t limit, mask;
    } cases[] = {{4, 160, 15}, {0, 160, 15}, {20, 160, 15}, {1, 20, 1}, {19, 5242880, 524287}, {-3, 5242880, 524287}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        d->Set("app.event.magnitude", c.m);
        EXPECT_EQ(body->EventRowLimit(), c.limit);
        EXPECT_EQ(body->EventCommitMask(), c.mask);
        // The variable keeps the number as given even when the limits ignored it.
        int64_t stored = 0;
        EXPECT_TRUE(d->Get("app.event.magnitude", stored));
        EXPECT_EQ(stored, c.m);
    }
    d->Set("app.event.magnitude", "4");  // a string changes nothing there
    EXPECT_EQ(body->EventRowLimit(), 5242880u);
}

// The variables feed package.path and package.cpath of the domain's interpreter. Explicit C paths
// come first, followed by the lib folder under app.path.bin and then that folder itself.
TEST_F(DomainTest, PathVariablesSetTheDomainInterpretersPackagePaths)
{
    CDom* d = CDom::New("paths");
    d->Set("app.path.bin", "/opt/b");
    d->Set("app.lua.path", "/l/?.lua");
    auto field = [&](const char* name) {
        // The interpreter is shared, so it is read under its lock, held for this one read only.
        DomLuaLock lock(*d->Body());
        lua_getglobal(lock.L(), "package");
        lua_getfield(lock.L(), -1, name);
        // Copied before the pop, because Lua may free a string that is no longer on the stack.
        std::string out = lua_tostring(lock.L(), -1);
        lua_pop(lock.L(), 2);
        return out;
    };
    EXPECT_EQ(field("path"), "/l/?.lua;");
    EXPECT_EQ(field("cpath"), "/opt/b/lib/?.so;/opt/b/?.so");
    d->Set("app.lua.cpath", "/c/?.so");
    EXPECT_EQ(field("cpath"), "/c/?.so;/opt/b/lib/?.so;/opt/b/?.so");
    d->SetNil("app.lua.path");
    EXPECT_EQ(field("path"), "");
}

TEST_F(DomainTest, FirstZipPathMakesTheDomainsModuleLoader)
{
    char folder[] = "/tmp/vyk_domzip_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string a = std::string(folder) + "/a.zip", b = std::string(folder) + "/b.zip";
    // Returns nothing because the ASSERT macros return from the enclosing function without a
    // value.
    auto writeZip = [](const std::string& path, const char* entry, const char* text) {
        wxFFileOutputStream file(path);
        wxZipOutputStream zip(file);
        ASSERT_TRUE(zip.PutNextEntry(entry));
        zip.Write(text, std::strlen(text));
        ASSERT_TRUE(zip.Close());
    };
    writeZip(a, "greet.lua", "return 'from a'");
    writeZip(b, "other.lua", "return 'from b'");

    CDom* d = CDom::New("zip");
    d->Set("app.lua.path", VYK_TEST_SOURCE_DIR "/lua/agent/?.lua");
    // An ordinary search path makes no loader; only the first zip path does.
    EXPECT_EQ(d->Body()->ZipLoader(), nullptr);
    d->Set("app.lua.zippath", a);
    CZipLoader* loader = d->Body()->ZipLoader();
    ASSERT_NE(loader, nullptr);
    // Once a loader exists, a second path is ignored altogether: the loader stays the same and
    // even the variable keeps the first value.
    d->Set("app.lua.zippath", b);
    EXPECT_EQ(d->Body()->ZipLoader(), loader);
    EXPECT_EQ(d->Get("app.lua.zippath"), a);

    // Held until the end of the test, so the script of the other interpreter below also runs under
    // it, on the same thread.
    DomLuaLock lock(*d->Body());
    // Leaves three values: the module's result at -3, then false and the error message from pcall,
    // because "other" is only in the second archive.
    ASSERT_EQ(luaL_dostring(lock.L(), "return require 'greet', pcall(require, 'other')"), LUA_OK);
    EXPECT_STREQ(lua_tostring(lock.L(), -3), "from a");
    EXPECT_FALSE(lua_toboolean(lock.L(), -2));
    lua_pop(lock.L(), 3);

    // Scripts of other interpreters reach the same loader through the domain object.
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    PushDomValue(L, d);
    lua_setglobal(L, "d");
    // LoadCallback returns a list of matches, each with the archive's path as name and the
    // module's chunk as fn.
    ASSERT_EQ(luaL_dostring(L, "local t = d:LoadCallback('greet') return #t, t[1].name, t[1].fn()"), LUA_OK)
        << lua_tostring(L, -1);
    EXPECT_EQ(lua_tointeger(L, -3), 1);
    EXPECT_EQ(std::string(lua_tostring(L, -2)), a);
    EXPECT_STREQ(lua_tostring(L, -1), "from a");
    lua_close(L);
    std::remove(a.c_str());
    std::remove(b.c_str());
    rmdir(folder);
}

TEST_F(DomainTest, GetSettingsDump)
{
    CDom* d = CDom::New("x");
    // The single entry is the uuid that New sets on each named domain.
    EXPECT_EQ(d->GetSettings(), "{\n\t[\"uuid\"] = \"x\"\n}");
    d->SetNil("uuid");
    EXPECT_EQ(d->GetSettings(), "{\n}");
    d->Set("n", int64_t(3));
    d->Set("b", true);
    const std::string dump = d->GetSettings();
    // A Lua table has no defined traversal order, so both orders are accepted.
    EXPECT_TRUE(dump == "{\n\t[\"n\"] = 3,\n\t[\"b\"] = true\n}" || dump == "{\n\t[\"b\"] = true,\n\t[\"n\"] = 3\n}")
        << dump;
}

// Each thread makes 500 short-lived handles on one body and uses a variable of its own, so it must
// always read back what it just wrote. This exercises the shared body's handle count and the
// interpreter's lock.
TEST_F(DomainTest, ConcurrentHandlesAndVariables)
{
    CDom* d = CDom::New("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([d, t] {
            for (int i = 0; i < 500; ++i) {
                CDom copy(*d);
                copy.Set("k" + std::to_string(t), int64_t(i));
                int64_t v = -1;
                copy.Get("k" + std::to_string(t), v);
                if (v != i) std::abort();
            }
        });
    for (auto& th : threads) th.join();
    int64_t v = 0;
    EXPECT_TRUE(d->Get("k3", v));
    EXPECT_EQ(v, 499);
}

// ---- deep copy ------------------------------------------------------------

namespace {

// A source and a target interpreter, closed together at the end. Checks run in the target, so they
// see only what was really copied.
struct TwoStates {
    lua_State* from = luaL_newstate();
    lua_State* to = luaL_newstate();
    TwoStates()
    {
        luaL_openlibs(from);
        luaL_openlibs(to);
    }
    ~TwoStates()
    {
        lua_close(from);
        lua_close(to);
    }
    // Runs chunk in from (it returns one value), copies the value into to as global "v".
    bool Copy(const char* chunk)
    {
        if (luaL_dostring(from, chunk) != LUA_OK) ADD_FAILURE() << lua_tostring(from, -1);
        // The cache is a table in the target that remembers tables already copied; it keeps shared
        // references shared and lets cycles end.
        lua_newtable(to);
        const int cache = lua_gettop(to);
        // A value is pushed even on failure, then nil, so the setglobal below has something to pop
        // in either case.
        const bool ok = PushLuaValue(from, -1, to, cache);
        lua_setglobal(to, "v");
        lua_pop(to, 1);
        lua_pop(from, 1);
        return ok;
    }
    bool Check(const char* expr)
    {
        std::string chunk = std::string("return ") + expr;
        if (luaL_dostring(to, chunk.c_str()) != LUA_OK) {
            ADD_FAILURE() << lua_tostring(to, -1);
            return false;
        }
        const bool ok = lua_toboolean(to, -1);
        lua_pop(to, 1);
        return ok;
    }
};

} // namespace

// Functions, threads and userdata can't be copied. As the value itself they give false and nil;
// inside a table only the affected entry is dropped and the copy still succeeds.
TEST(PushLuaValue, ScalarsAndTables)
{
    TwoStates s;
    struct Case {
        const char* chunk;
        bool result;
        const char* check;
    } cases[] = {
        {"return nil", true, "v == nil"},
        {"return true", true, "v == true"},
        {"return 1.5", true, "v == 1.5"},
        {"return 'a\\0b'", true, "v == 'a\\0b' and #v == 3"},
        {"return {1, 2, x = {y = 'z'}, [true] = false}", true,
         "v[1] == 1 and v[2] == 2 and v.x.y == 'z' and v[true] == false"},
        {"local t = {} return {a = t, b = t}", true, "type(v.a) == 'table' and v.a == v.b"},
        {"local t = {} t.self = t return t", true, "v.self == v"},
        {"return {f = print, n = 1}", true, "v.f == nil and v.n == 1"},
        {"return {[print] = 1, [2] = 2}", true, "v[2] == 2 and next(v, 2) == nil and next(v) == 2"},
        {"return print", false, "v == nil"},
        {"return coroutine.create(print)", false, "v == nil"},
        {"return io.stdout", false, "v == nil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(s.Copy(c.chunk), c.result);
        EXPECT_TRUE(s.Check(c.check));
        // Both stacks must be empty after each case, whether the copy succeeded or not.
        EXPECT_EQ(lua_gettop(s.from), 0);
        EXPECT_EQ(lua_gettop(s.to), 0);
    }
}

TEST(PushLuaValue, WarnsAboutUnsupportedValues)
{
    TwoStates s;
    CLogCapture log;
    s.Copy("return {f = print}");
    EXPECT_EQ(log.Count("Unsupported Lua object type (function) can't be copied across interpreters"), 1u);
}

TEST(PushLuaValue, RefusesSelfCopyAndDeepNesting)
{
    TwoStates s;
    lua_newtable(s.from);
    EXPECT_FALSE(PushLuaValue(s.from, -1, s.from, 1));
    // The refused call pushes nothing: the table made above is still the only value.
    EXPECT_EQ(lua_gettop(s.from), 1);
    lua_pop(s.from, 1);

    // Hostile nesting must not exhaust the native stack; the deep rest arrives as nil.
    CLogCapture log;
    EXPECT_TRUE(s.Copy("local t = {} for i = 1, 100000 do t = {t} end return t"));
    EXPECT_TRUE(s.Check("type(v) == 'table' and type(v[1][1][1]) == 'table'"));
    // One warning for the whole value, although far more levels are cut off.
    EXPECT_EQ(log.Count("nested too deeply"), 1u);
}

// Runs of separators, also at the ends, give no empty pieces. Joining with commas and splitting
// again must restore the same list.
TEST(SplitString, Pieces)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {}}, {",; ", {}}, {"a", {"a"}}, {"a, b;c  d", {"a", "b", "c", "d"}}, {";a;", {"a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitString(c.text, ", ;"), c.pieces) << c.text;
        EXPECT_EQ(SplitString(JoinStrings(c.pieces), ","), c.pieces);
    }
    EXPECT_EQ(JoinStrings({}), "");
}

// ---- worker threads ---------------------------------------------------------

#include "threadMgr/Runnable.h"

namespace {

// Thread body that records which domain it sees and reads one variable through it. The fields are
// written on the worker and read after join, so they need no lock.
class DomainProbe : public CRunnable {
public:
    CDom* seen = nullptr;
    int64_t stackKB = -1;
    const char* GetThreadName() override { return "DomainProbe"; }

protected:
    void OnRun() override
    {
        seen = CDom::This();
        if (seen) seen->Get("app.stackKB", stackKB);
    }
};

} // namespace

TEST_F(DomainTest, WorkerThreadsSeeTheirOwnDomain)
{
    // Installed before any thread starts, so that a runnable's domain becomes the thread's own.
    InstallRunnableHooks();
    CDom* named = CDom::New("worker.dom");
    named->Set("app.stackKB", int64_t(256));
    DomainProbe withDom;
    withDom.SetDom(named);
    withDom.startWithDefaults();
    withDom.join();
    ASSERT_NE(withDom.seen, nullptr);
    // Compares the bodies, since the worker may see another handle on the same domain.
    EXPECT_TRUE(withDom.seen->SharesBodyWith(*named));
    EXPECT_EQ(withDom.stackKB, 256);

    DomainProbe without;
    without.startWithDefaults();
    without.join();
    EXPECT_EQ(without.seen, dom0);
}

// The swap happens only if the current value equals the expected one; nil matches an absent
// variable. The cases build on each other: absent becomes 5, 4 doesn't match 5, 5 becomes "six", a
// new table equals nothing, and "six" becomes a table, which reads as an empty string.
TEST_F(DomainTest, CompareAndSwapCopiesIntoTheDomain)
{
    CDom* d = CDom::New("cas");
    DomPrivateData* body = d->Body();
    lua_State* L = luaL_newstate();
    struct Case {
        const char* expected;  // Lua expressions, pushed as arguments 1 and 2
        const char* replacement;
        bool swapped;
        const char* after;  // the variable's string read afterwards
    } cases[] = {
        {"nil", "5", true, "5"},
        {"4", "6", false, "5"},
        {"5", "'six'", true, "six"},
        {"{}", "1", false, "six"},
        {"'six'", "{1, {2}}", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string chunk = std::string("return ") + c.expected + ", " + c.replacement;
        ASSERT_EQ(luaL_dostring(L, chunk.c_str()), LUA_OK);
        EXPECT_EQ(body->CompareAndSwap("v", L, 1, 2), c.swapped);
        EXPECT_EQ(d->Get("v"), c.after);
        // Clears the stack so that arguments 1 and 2 of the next case are at those positions
        // again.
        lua_settop(L, 0);
    }
    lua_close(L);

    // Called from the domain's own interpreter the values are taken as they are.
    DomLuaLock lock(*body);
    lua_State* D = lock.L();
    lua_pushnil(D);
    lua_pushnumber(D, 7);
    // Called while this thread holds the interpreter's lock, so the lock must let its owner in
    // again.
    d->SetNil("w");
    // Negative positions count from the top of the very stack the call works on, so they must be
    // resolved before it pushes anything. The two arguments stay for the caller to pop.
    EXPECT_TRUE(body->CompareAndSwap("w", D, -2, -1));
    lua_pop(D, 2);
    int64_t w = 0;
    EXPECT_TRUE(d->Get("w", w));
    EXPECT_EQ(w, 7);
}

// Scripts of two threads, no dom0: one creates domains in a loop while the other asks for
// dom0. No handle ever stands in for dom0, so the asker gets nil every time, and nothing it
// holds can die under it.
extern "C" int luaopen_vyk_core(lua_State* L);

TEST(DomainNoDom0, ScriptsNeverSeeATemporaryDom0)
{
    // The child starts the program anew, so no dom0 from earlier tests is present and threads can
    // be used. Its exit code names the failure: 3 dom0 at the start, 4 or 5 a script error in the
    // asker or creator, 6 dom0 left at the end, 7 dom0 seen by the asker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no dom0 yet
    EXPECT_EXIT(
        {
            if (CDom::Dom0()) std::exit(3);
            auto open = [] {
                lua_State* L = luaL_newstate();
                luaL_openlibs(L);
                // The final 0 makes no global of the module's name, but the module is still left
                // on the stack, hence the pop.
                luaL_requiref(L, "vyk_core", luaopen_vyk_core, 0);
                lua_pop(L, 1);
                return L;
            };
            lua_State* creator = open();
            lua_State* asker = open();
            std::atomic<bool> stop{false};
            std::atomic<int> seen{0};
            std::thread t([&] {
                while (!stop.load()) {
                    if (luaL_dostring(asker, "local d = SLB.Dom.FromID() "
                                             "if d then d:Set('k', 'v') return d:Get('k') end return nil") != LUA_OK)
                        std::exit(4);
                    // Only counted here and judged after join, so a single sighting among all
                    // rounds is enough to fail.
                    if (!lua_isnil(asker, -1)) ++seen;
                    lua_pop(asker, 1);
                    // Forces the release of domain objects the script obtained while the other
                    // thread is creating domains.
                    luaL_dostring(asker, "collectgarbage()");
                }
            });
            for (int i = 0; i < 3000; ++i)
                if (luaL_dostring(creator, "SLB.Dom.New('loop' .. (i or 0))") != LUA_OK) std::exit(5);
            stop = true;
            t.join();
            lua_close(asker);
            lua_close(creator);
            if (CDom::Dom0() != nullptr) std::exit(6);
            std::exit(seen.load() == 0 ? 0 : 7);
        },
        ::testing::ExitedWithCode(0), "");
}
