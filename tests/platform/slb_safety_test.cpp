// The binding kit under hostile scripts: pushes that meet a raising finaliser, objects finalised
// by the script (also during one of their own calls), handles of the wrong type, numbers out of
// range, and thread cancellation inside a wrapped call.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include "platform/Numeric.h"
#include "LuaTestSupport.h"
#include "slb/Slb.h"
extern "C" {
#include <lualib.h>
}

namespace slb = VykPlatform::slb;

namespace {

int g_alive = 0;     // Tracked objects alive
int g_destroyed = 0; // Reentrant objects destroyed

// Copies are counted like fresh objects, so g_alive returns to zero exactly when every
// construction has had its destructor.
struct Tracked {
    Tracked() { ++g_alive; }
    Tracked(const Tracked&) { ++g_alive; }
    ~Tracked() { --g_alive; }
};

// Calls back into Lua from inside its own method (as a stream calls its routing function).
struct Reentrant {
    std::string text = "still here";
    ~Reentrant() { ++g_destroyed; }
    // Runs argument 2 protected, then reads the object again.
    std::string Call(lua_State* L)
    {
        // Index 1 is the object itself, so the script's function is at index 2.
        lua_pushvalue(L, 2);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK) lua_pop(L, 1);
        // The script may have finalised this object during the call above. Reading the member is
        // valid because destruction waits until the method has returned.
        return text;
    }
    int Size() const { return int(text.size()); }
};

// The same callback pattern for a raw Lua function, which gets the object already resolved and
// handles the stack itself. It returns the number of results, or -1 when a push failed and its
// error is pending.
int CallLua(lua_State* L, Reentrant* self)
{
    lua_pushvalue(L, 2);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) lua_pop(L, 1);
    return slb::PushString(L, self->text) ? 1 : -1;
}

void DefineReentrant(lua_State* L)
{
    // The definer passes itself along and leaves the class metatable on the stack, which the
    // caller has to pop.
    slb::Class<Reentrant> c(L, "SLB.Reentrant", DefineReentrant);
    c.Constructor<>()
        .Method("Call", &Reentrant::Call)
        .Method("Size", &Reentrant::Size)
        .Method("Twice", [](const Reentrant& r) { return r.Size() * 2; })
        .CFunction("CallRaw", &slb::ObjectMethod<Reentrant, &CallLua>);
}

struct Opaque;
Opaque* MakeOpaque()
{
    // Only the address of this variable matters. It is never read through the handle, and being
    // static it stays valid for the whole run.
    static int storage;
    return reinterpret_cast<Opaque*>(&storage);
}
bool TakeOpaque(Opaque* p) { return p != nullptr; }
bool TakeAny(void* p) { return p != nullptr; }
float EchoFloat(float f) { return f; }
int64_t EchoInt64(int64_t v) { return v; }
uint64_t EchoUint64(uint64_t v) { return v; }
short EchoShort(short v) { return v; }
// The limit of 64 keeps a huge count from building a huge string, so the range test can pass 2^40.
std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n && i < 64; ++i) out += s;
    return out;
}

// A guarded function that keeps a C++ object with a destructor alive across its pushes.
int ManyStrings(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        // If a Lua error jumped over this frame, the destructor would be skipped and g_alive would
        // stay above zero.
        Tracked held;
        const std::string text(64, 'x');
        for (int i = 0; i < 2000; ++i) {
            // A failed push is reported by returning -1, so the C++ frame unwinds normally before
            // Guard raises the error.
            if (!slb::PushString(S, text)) return -1;
            // Popping at once keeps the Lua stack flat over the 2000 rounds.
            lua_pop(S, 1);
        }
        if (!slb::PushText(S, wxString::FromUTF8("\xC3\xA9t\xC3\xA9"))) return -1;
        return 1;
    });
}

class SlbSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        // The counters are globals shared by the tests and have to start from zero for each one.
        g_alive = 0;
        g_destroyed = 0;
        DefineReentrant(L);
        lua_pop(L, 1);
        slb::Namespace ns(L, "SLB.safe");
        ns.Function("MakeOpaque", &MakeOpaque)
            .Function("TakeOpaque", &TakeOpaque)
            .Function("TakeAny", &TakeAny)
            .Function("Float", &EchoFloat)
            .Function("Int64", &EchoInt64)
            .Function("Uint64", &EchoUint64)
            .Function("Short", &EchoShort)
            .Function("Repeat", &Repeat)
            .CFunction("ManyStrings", &ManyStrings);
        ns.Close();
    }
    void TearDown() override { lua_close(L); }
    std::string Run(const std::string& code) { return VykTest::LuaRun(L, code); }
    lua_State* L = nullptr;
};

// Garbage whose finaliser raises, with a collector that runs at every allocation and takes many
// steps for a cycle, so that the finaliser runs at some allocation of a call that follows.
const char* const kArmRaisingGc =
    "live = {} for i = 1, 20000 do live[i] = {i} end\n"
    "collectgarbage('setpause', 10) collectgarbage('setstepmul', 200)\n"
    "local raising = {__gc = function() error('gc boom') end}\n"
    "local calls = {SLB.safe.ManyStrings, function() return SLB.safe.Repeat('ab', 40) end,\n"
    "               function() return SLB.Reentrant():Twice() end}\n"
    "function cycle(k) setmetatable({}, raising) return calls[k]() end\n";

// Collects protected until a collection succeeds (each failure is one finaliser's error).
void Drain(lua_State* L)
{
    // A collection that meets a raising finaliser stops with an error, so one pass may not be
    // enough. The loop ends because a finaliser that has run is not called again for the same
    // object.
    for (;;) {
        lua_getglobal(L, "collectgarbage");
        if (lua_pcall(L, 0, 0, 0) == LUA_OK) return;
        lua_pop(L, 1);
    }
}

TEST_F(SlbSafety, PushesMeetingARaisingFinaliserFailCleanly)
{
    ASSERT_EQ("", Run(kArmRaisingGc));
    // the loop runs here, where nothing between the protected calls can meet a finaliser
    int failed = 0, passed = 0;
    for (int i = 0; i < 300; ++i) {
        lua_getglobal(L, "cycle");
        // The index cycles through 1, 2 and 3, so the guarded raw function, the wrapped function
        // and the wrapped method each get 100 rounds.
        lua_pushinteger(L, i % 3 + 1);
        if (lua_pcall(L, 1, 0, 0) == LUA_OK) {
            ++passed;
        } else {
            ++failed;
            ASSERT_EQ(LUA_TSTRING, lua_type(L, -1));
            // A failure must carry the finaliser's own message. Any other text would mean that the
            // wrapper lost or replaced the pending error.
            EXPECT_NE(nullptr, std::strstr(lua_tostring(L, -1), "gc boom")) << lua_tostring(L, -1);
        }
        lua_settop(L, 0);
    }
    Drain(L);
    // Both outcomes are needed: without failures no finaliser met a push, and without passes the
    // calls never completed.
    EXPECT_GT(failed, 0);
    EXPECT_GT(passed, 0);
    EXPECT_EQ(0, g_alive); // every C++ object of the guarded frames was destroyed
    // Restores a normal collector pause and drops the 20000 tables before the state is closed.
    ASSERT_EQ("", Run("collectgarbage('setpause', 200) live = nil"));
}

TEST_F(SlbSafety, ProtectKeepsWhatTheStepPushes)
{
    const int top = lua_gettop(L);
    // The step leaves a table and an integer, and both must still be on the stack after the
    // protected call, in that order.
    ASSERT_TRUE(slb::Protect(L, [](lua_State* S, void*) {
        lua_newtable(S);
        lua_pushstring(S, "v");
        lua_setfield(S, -2, "k");
        lua_pushinteger(S, 5);
    }, nullptr));
    EXPECT_EQ(top + 2, lua_gettop(L));
    lua_getfield(L, -2, "k");
    EXPECT_STREQ("v", lua_tostring(L, -1));
    lua_settop(L, top);
    EXPECT_FALSE(slb::Protect(L, [](lua_State* S, void*) {
        lua_pushinteger(S, 1);
        luaL_error(S, "inside");
    }, nullptr));
    EXPECT_EQ(top, lua_gettop(L)); // nothing pushed; the error is pending
    // An error value that is not a string must be handled the same way, with the stack back at its
    // old height.
    EXPECT_FALSE(slb::Protect(L, [](lua_State* S, void*) {
        lua_newtable(S);
        lua_error(S);
    }, nullptr));
    EXPECT_EQ(top, lua_gettop(L));
    // A null C string is pushed as nil and counts as success.
    ASSERT_TRUE(slb::PushCString(L, nullptr));
    EXPECT_TRUE(lua_isnil(L, -1));
    ASSERT_TRUE(slb::PushBytes(L, "a\0b", 3));
    size_t len = 0;
    const char* bytes = lua_tolstring(L, -1, &len);
    EXPECT_EQ(std::string("a\0b", 3), std::string(bytes, len));
    lua_settop(L, top);
}

TEST_F(SlbSafety, FinalisedObjectsAreDeadToEveryMethod)
{
    struct Case {
        const char* call;
        const char* error;
    } cases[] = {
        {"o:Size()", "Expected non-null object(SLB.Reentrant) as first argument to method call"},
        {"o:Twice()", "Expected non-null object(SLB.Reentrant) as first argument to method call"},
        {"o:Call(print)", "Expected non-null object(SLB.Reentrant) as first argument to method call"},
        {"o:CallRaw(print)", "upvalue 1 is a nil lightuserdata"},
    };
    for (const Case& c : cases) {
        g_destroyed = 0;
        // The finaliser is called twice by hand before the method, and the collector gets its turn
        // afterwards, so a second destruction would show in the counter. Level 0 in error keeps
        // Lua from adding a position to the text.
        EXPECT_EQ(c.error, Run(std::string("local o = SLB.Reentrant()\n"
                                           "getmetatable(o).__gc(o) getmetatable(o).__gc(o)\n"
                                           "local ok, e = pcall(function() return ") +
                               c.call + " end)\nassert(not ok) error(e, 0)"))
            << c.call;
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(1, g_destroyed) << c.call; // destroyed once, by the first call
    }
}

TEST_F(SlbSafety, FinaliserDuringAMethodDefersTheDestruction)
{
    // One method goes through the member function wrapper and the other through the raw one. Both
    // must hold the object for the length of the call.
    for (const char* method : {"Call", "CallRaw"}) {
        g_destroyed = 0;
        // Inside the callback o:Size() already fails, because the object is dead to scripts once
        // finalised. That error ends the callback before the assignment, so seen stays nil, while
        // the running method can still return its text.
        const std::string code =
            std::string("local o = SLB.Reentrant()\n"
                        "local seen\n"
                        "local got = o:") + method + "(function() getmetatable(o).__gc(o) seen = o:Size() end)\n"
            "assert(got == 'still here', tostring(got))\n"
            "assert(seen == nil)\n"
            "assert(not pcall(o.Size, o))\n"
            "return 0";
        EXPECT_EQ("", Run(code)) << method;
        EXPECT_EQ(1, g_destroyed) << method; // at the end of the call, before collection
        lua_gc(L, LUA_GCCOLLECT, 0);
        EXPECT_EQ(1, g_destroyed) << method;
    }
    // nested calls of the same object: the outermost one destroys it
    g_destroyed = 0;
    EXPECT_EQ("", Run("local o = SLB.Reentrant()\n"
                      "local inner = o:Call(function() o:Call(function() getmetatable(o).__gc(o) end) end)\n"
                      "assert(inner == 'still here')"));
    EXPECT_EQ(1, g_destroyed);
}

TEST_F(SlbSafety, HandlesOfAnotherTypeOrUnknownOriginAreRefused)
{
    // This address was never recorded as a handle, so it is refused even where any pointer type
    // would do. A nil, in contrast, is accepted as a null handle.
    static int foreign;
    lua_pushlightuserdata(L, &foreign);
    lua_setglobal(L, "foreign");
    ASSERT_EQ("", Run("local h = SLB.safe.MakeOpaque()\n"
                      "assert(SLB.safe.TakeOpaque(h) and SLB.safe.TakeAny(h))\n"
                      "assert(SLB.safe.TakeOpaque(nil) == false)"));
    struct Case {
        const char* call;
        const char* error;
    } cases[] = {
        {"SLB.safe.TakeOpaque(foreign)", "Expected a handle of type (anonymous namespace)::Opaque*"},
        {"SLB.safe.TakeAny(foreign)", "Expected a handle of type void*"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error, Run(std::string("local ok, e = pcall(function() return ") + c.call +
                               " end)\nassert(not ok) error(e, 0)"));
    int other = 0;
    // Records the address with its type and as owned. The checks then show that the type must
    // match, that a null type accepts any recorded handle, and that nothing is accepted once it is
    // forgotten.
    slb::RecordHandle(&other, slb::HandleType<int>(), true, nullptr);
    bool owned = false;
    EXPECT_TRUE(slb::CheckHandle(&other, slb::HandleType<int>(), &owned));
    EXPECT_TRUE(owned);
    EXPECT_FALSE(slb::CheckHandle(&other, slb::HandleType<Opaque>(), nullptr));
    EXPECT_TRUE(slb::CheckHandle(&other, nullptr, nullptr));
    slb::ForgetHandle(&other);
    EXPECT_FALSE(slb::CheckHandle(&other, nullptr, nullptr));
}

TEST_F(SlbSafety, NumbersOutOfRangeSaturate)
{
    // Int64 and Uint64 results are compared as Lua numbers, so the largest values round up to 2^63
    // and 2^64. Short keeps the low 16 bits after saturation: 2^16 + 7 gives 7, and 2^80 first
    // becomes INT64_MAX, whose low bits are all ones, hence -1. The count 2^40 must saturate as an
    // int, because its low 32 bits are zero and would give an empty string.
    struct Case {
        const char* expr;
        const char* expected;
    } cases[] = {
        {"SLB.safe.Int64(2^64)", "2^63"}, // INT64_MAX as a number
        {"SLB.safe.Int64(-2^70)", "-2^63"},
        {"SLB.safe.Int64(1/0)", "2^63"},
        {"SLB.safe.Int64(0/0)", "0"},
        {"SLB.safe.Uint64(2^70)", "2^64"},
        {"SLB.safe.Uint64(0/0)", "0"},
        {"SLB.safe.Short(2^16 + 7)", "7"},
        {"SLB.safe.Short(2^80)", "-1"},
        {"SLB.safe.Float(1e300)", "1/0"},
        {"SLB.safe.Float(-1e300)", "-1/0"},
        {"SLB.safe.Float(0.5)", "0.5"},
        {"SLB.safe.Repeat('a', 2^40)", "string.rep('a', 64)"},
        {"SLB.safe.Repeat(7, 2)", "'77'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ("", Run(std::string("local v = ") + c.expr + "\nif v ~= (" + c.expected +
                          ") then error(tostring(v), 0) end"))
            << c.expr;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(0, VykPlatform::SaturateToInt64(nan));
    EXPECT_EQ(INT64_MAX, VykPlatform::SaturateToInt64(1e19));
    EXPECT_EQ(INT64_MIN, VykPlatform::SaturateToInt64(-1e19));
    // The fraction is dropped towards zero, so -3.9 gives -3 and not -4.
    EXPECT_EQ(-3, VykPlatform::SaturateToInt64(-3.9));
}

// ---- cancellation ----
std::mutex g_cancelMutex;
// Tells the main thread that the worker holds the mutex and is about to block.
std::atomic<bool> g_blocking{false};
int g_pipe[2];

int BlockInRead()
{
    std::lock_guard<std::mutex> lock(g_cancelMutex);
    // Set after the lock is taken, so a cancellation that follows always finds the guard in place.
    g_blocking = true;
    char c = 0;
    return int(read(g_pipe[0], &c, 1)); // a cancellation point that never returns here
}

void* CancelledThread(void* state)
{
    lua_State* L = static_cast<lua_State*>(state);
    // The script's pcall must not catch the cancellation: the unwinding has to pass through the
    // wrapper and Lua to end the thread.
    luaL_dostring(L, "return pcall(SLB.cancel.Block)");
    return nullptr;
}

TEST(SlbCancel, CancellationInsideAWrappedCallEndsTheThreadCleanly)
{
    ASSERT_EQ(0, pipe(g_pipe));
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    slb::Namespace ns(L, "SLB.cancel");
    ns.Function("Block", &BlockInRead);
    ns.Close();
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, &CancelledThread, L));
    while (!g_blocking) usleep(1000);
    // If the worker has not reached read yet, the request stays pending until it gets there, so
    // the short gap after the flag does no harm.
    ASSERT_EQ(0, pthread_cancel(thread));
    void* result = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &result));
    // This value shows that the thread was cancelled and did not return normally from its
    // function.
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_TRUE(g_cancelMutex.try_lock()); // the lock guard's destructor ran
    g_cancelMutex.unlock();
    close(g_pipe[0]);
    close(g_pipe[1]);
    // The state belongs to the worker until the join, so it is closed after that.
    lua_close(L);
}

} // namespace
