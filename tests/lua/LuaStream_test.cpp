/*
 * Drives Lua-backed wxWidgets streams from the native side: a script creates a stream, gives it a
 * Lua function with SetFn, and C++ then reads or writes through that function. A Lua error becomes
 * an exception on reading and a zero count on writing, and the Lua stack must end as it began.
 * Streams without a function act as plain string streams.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include "lua/LuaStream.h"
#include "slb/Slb.h"
extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

using VykCore::CLuaStringInputStream;
using VykCore::CLuaStringOutputStream;

namespace {

class LuaStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L_ = luaL_newstate();
        luaL_openlibs(L_);
        VykCore::LuaStream_Init(L_);
        ASSERT_EQ(lua_gettop(L_), 0);
    }
    void TearDown() override { lua_close(L_); }
    // Runs the code, which leaves one stream object in the global "s"; returns it.
    template <class T>
    T* Make(const char* code)
    {
        // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
        EXPECT_EQ(luaL_dostring(L_, code), LUA_OK) << lua_tostring(L_, -1);
        lua_getglobal(L_, "s");
        T* stream = VykPlatform::slb::Get<T>(L_, -1);
        // After this pop only the global "s" keeps the object alive, so a pointer from an earlier
        // Make must not be used once "s" is replaced.
        lua_pop(L_, 1);
        return stream;
    }
    lua_State* L_ = nullptr;
};

TEST_F(LuaStreamTest, FailingSourceReachesTheNativeReaderAsAnException)
{
    // The function receives the number of bytes wanted, here 8, and error level 0 keeps Lua from
    // putting a source position before the message.
    CLuaStringInputStream* in = Make<CLuaStringInputStream>(
        "s = SLB.LuaStringInputStream('unused'); s:SetFn(function(n) error('source broke after ' .. n, 0) end)");
    ASSERT_NE(in, nullptr);
    char buffer[8];
    try {
        in->Read(buffer, sizeof buffer);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "source broke after 8");
    }
    EXPECT_EQ(lua_gettop(L_), 0);
    EXPECT_EQ(in->GetLastError(), wxSTREAM_READ_ERROR);
}

TEST_F(LuaStreamTest, RoutedCallsLeaveTheStackAsTheyFoundIt)
{
    CLuaStringInputStream* in = Make<CLuaStringInputStream>("s = SLB.LuaStringInputStream(); s:SetFn(function(n) return ('x'):rep(n) end)");
    char buffer[5] = {};
    in->Read(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, in->LastRead()), "xxxxx");
    CLuaStringOutputStream* out = Make<CLuaStringOutputStream>("s = SLB.LuaStringOutputStream(); s:SetFn(function(d) error(d) end)");
    // The sink raises an error, yet nothing is thrown here: a failed write shows only in the
    // count.
    out->Write("abc", 3);
    EXPECT_EQ(out->LastWrite(), 0u);
    EXPECT_EQ(lua_gettop(L_), 0);
}

TEST_F(LuaStreamTest, NumericErrorOfASourceBecomesItsText)
{
    CLuaStringInputStream* in = Make<CLuaStringInputStream>("s = SLB.LuaStringInputStream(); s:SetFn(function() error(42, 0) end)");
    char buffer[4];
    try {
        in->Read(buffer, sizeof buffer);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "42");
    }
    EXPECT_EQ(lua_gettop(L_), 0);
}

// Refuses every single block above 1 MiB while armed.
void* RefusingAlloc(void* ud, void* ptr, size_t, size_t nsize)
{
    // Lua's allocator contract: size zero means free the block and return null.
    if (nsize == 0) {
        std::free(ptr);
        return nullptr;
    }
    // Small blocks still succeed while armed, so Lua itself keeps working and only the big string
    // fails.
    if (*static_cast<bool*>(ud) && nsize > (size_t(1) << 20)) return nullptr;
    return std::realloc(ptr, nsize);
}

TEST(LuaStreamMemory, BytesThatCannotReachTheSinkCountZero)
{
    bool armed = false;
    lua_State* L = lua_newstate(&RefusingAlloc, &armed);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    VykCore::LuaStream_Init(L);
    ASSERT_EQ(luaL_dostring(L, "s = SLB.LuaStringOutputStream(); s:SetFn(function(d) return #d end)"), LUA_OK);
    lua_getglobal(L, "s");
    CLuaStringOutputStream* out = VykPlatform::slb::Get<CLuaStringOutputStream>(L, -1);
    ASSERT_NE(out, nullptr);
    // 2 MiB, twice what the armed allocator grants in one block.
    const std::string big(size_t(2) << 20, 'x');
    armed = true;
    out->Write(big.data(), big.size()); // the string for the function cannot be made
    armed = false;
    EXPECT_EQ(out->LastWrite(), 0u);
    // The failure must not stick: the function returns #d, which is 3 for "abc".
    out->Write("abc", 3);
    EXPECT_EQ(out->LastWrite(), 3u);
    // The one remaining value is the stream object pushed by lua_getglobal above.
    EXPECT_EQ(lua_gettop(L), 1);
    lua_close(L);
}

TEST_F(LuaStreamTest, UnroutedStreamsAreStringStreams)
{
    CLuaStringInputStream in(wxString::FromUTF8("h\xc3\xa9llo"));
    EXPECT_FALSE(in.IsRouted());
    // Length counts UTF-8 bytes: five characters, of which the accented one takes two bytes, make
    // 6.
    EXPECT_EQ(in.GetLength(), 6);
    CLuaStringOutputStream out;
    out.Write(in);
    EXPECT_EQ(out.GetString(), wxString::FromUTF8("h\xc3\xa9llo"));
}

} // namespace
