/*
 * Exercises the kit that binds C++ classes, functions and enumerations to Lua. The fixture
 * registers a small class family and a namespace of echo functions in a fresh state. The tests
 * then run Lua chunks and compare the error text, which is empty on success. A global destruction
 * counter shows who owns an object and when destructors run, so tests that use it reset it right
 * before the step they measure.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>
#include "LuaTestSupport.h"
#include "slb/Slb.h"
extern "C" {
#include <lualib.h>
}

namespace slb = VykPlatform::slb;

namespace {

int g_destroyed = 0;

// Counts destructions alone, so the end of any copy shows up as well as the end of the original.
struct Counted {
    Counted() = default;
    Counted(const Counted&) = default;
    ~Counted() { ++g_destroyed; }
};

struct Left {
    int left = 11;
    virtual ~Left() = default;
    int GetLeft() const { return left; }
};
struct Right {
    int right = 22;
    virtual ~Right() = default;
    int GetRight() const { return right; }
    void SetRight(int v) { right = v; }
};
// Left comes first, so the Right part sits at a different address from the whole object and a
// missing pointer adjustment would be noticed. The Counted base adds one to the counter for each
// Both destroyed.
struct Both : Left, Right, Counted {
    std::string name;
    explicit Both(const std::string& n) : name(n) {}
    std::string Name() const { return name; }
    // The caller owns the result. A null name is replaced because a std::string must not be built
    // from a null pointer.
    static Both* Make(const char* n) { return new Both(n ? n : "null"); }
    static Both s_static;
    static Both* Borrow() { return &s_static; }
    void Throw(const std::string& text)
    {
        Counted local;
        throw std::runtime_error(text);
    }
    // An int is not a std::exception, so the wrapper has no message to take from it.
    void ThrowOther() { throw 42; }
    // The by-value parameter makes the wrapper create a copy, whose destruction the exception test
    // counts.
    int Take(Counted c) { (void)c; return 1; }
};
Both Both::s_static("static");

void DefineLeft(lua_State* L)
{
    // Passing the definer itself ties the class to the function that registers it. No constructor
    // is bound here, so scripts can use Left through derived objects but cannot create one.
    slb::Class<Left> c(L, "SLB.Left", DefineLeft);
    c.Method("GetLeft", &Left::GetLeft);
}
void DefineRight(lua_State* L)
{
    slb::Class<Right> c(L, "SLB.Right", DefineRight);
    c.Method("GetRight", &Right::GetRight).Method("SetRight", &Right::SetRight);
}
void DefineCounted(lua_State* L)
{
    slb::Class<Counted> c(L, "SLB.Counted", DefineCounted);
    c.Constructor<>();
}
// Needs stricter alignment than Lua's allocator promises for userdata, so the kit has to place the
// object itself.
struct alignas(32) Wide {
    unsigned char bytes[32];
};
void DefineWide(lua_State* L)
{
    slb::Class<Wide> c(L, "SLB.Wide", DefineWide);
    c.Constructor<>();
}
// Receives a Right pointer although scripts call it on a Both, so the conversion to the base must
// come before this call.
int RightLua(lua_State* L, Right* r)
{
    lua_pushinteger(L, r->right);
    return 1;
}
// Objects that scripts get as borrowed pointers; deleted when the test's state is closed.
std::vector<std::unique_ptr<Both>> g_madeForLua;
Both* MadeForLua(Both* b)
{
    // Scripts get the bare pointer, and the vector keeps the ownership until TearDown.
    g_madeForLua.emplace_back(b);
    return b;
}
int g_bothDefinitions = 0;
void DefineBoth(lua_State* L)
{
    slb::Class<Both> c(L, "SLB.Both", DefineBoth);
    // Counts real registrations, so that a repeated call can be shown to do nothing.
    if (c.IsNew()) ++g_bothDefinitions;
    c.Base<Left>(DefineLeft)
        .Base<Right>(DefineRight)
        .Constructor<const std::string&>()
        .Method("Name", &Both::Name)
        .Method("Throw", &Both::Throw)
        .Method("ThrowOther", &Both::ThrowOther)
        .Method("Take", &Both::Take)
        .Static("Make", +[](const char* n) { return MadeForLua(Both::Make(n)); })
        .Static("Owned", +[](lua_State* L, const char* n) { slb::PushOwned(L, Both::Make(n)); })
        .Static("Borrow", &Both::Borrow)
        .Method("Twice", [](const Both& b, int n) { return b.GetLeft() * n; })
        .CFunction("Right", &slb::ObjectMethod<Right, &RightLua>)
        .Constant("LIMIT", 16)
        .CFunction("Raw", +[](lua_State* L) { lua_pushinteger(L, 7); return 1; });
}

// Conversions: each returns what it received so that Lua sees the round trip.
int EchoInt(int v) { return v; }
unsigned EchoUnsigned(unsigned v) { return v; }
int64_t EchoInt64(int64_t v) { return v; }
uint64_t EchoUint64(uint64_t v) { return v; }
double EchoDouble(double v) { return v; }
bool EchoBool(bool v) { return v; }
const char* EchoCStr(const char* v) { return v; }
std::string EchoBytes(const std::string& v) { return v; }
size_t BytesLen(std::string v) { return v.size(); }
wxString EchoText(const wxString& v) { return v; }
int TextLen(wxString v) { return int(v.length()); }
// Seek is bound by name in SetUp and crosses as a typed value. Plain is left unbound and crosses
// as an integer.
enum Seek { FromStart, FromCurrent, FromEnd };
enum Plain { PlainA = 1, PlainB = 2 };
int SeekValue(Seek s) { return int(s) * 10; }
// Wraps around, so the last value, 2, is followed by 0.
Seek SeekNext(Seek s) { return Seek((int(s) + 1) % 3); }
Plain PlainNext(Plain p) { return p == PlainA ? PlainB : PlainA; }
struct Opaque; // never defined: crosses as light userdata
Opaque* OpaqueNull() { return nullptr; }
bool IsNull(Opaque* p) { return p == nullptr; }
void* Address(void* p) { return p; }

class SlbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        g_destroyed = 0;
        DefineBoth(L);
        // Each definer leaves its metatable on the stack. The check at the end of SetUp fails if
        // one of these pops is missing.
        lua_pop(L, 1);
        DefineCounted(L);
        lua_pop(L, 1);
        slb::BindEnum<Seek>("wxSeekMode");
        slb::Namespace ns(L, "SLB.conv");
        ns.Function("Int", &EchoInt)
            .Function("Unsigned", &EchoUnsigned)
            .Function("Int64", &EchoInt64)
            .Function("Uint64", &EchoUint64)
            .Function("Double", &EchoDouble)
            .Function("Bool", &EchoBool)
            .Function("CStr", &EchoCStr)
            .Function("Bytes", &EchoBytes)
            .Function("BytesLen", &BytesLen)
            .Function("Text", &EchoText)
            .Function("TextLen", &TextLen)
            .Function("OpaqueNull", &OpaqueNull)
            .Function("IsNull", &IsNull)
            .Function("Address", &Address)
            .Function("SeekValue", &SeekValue)
            .Function("SeekNext", &SeekNext)
            .Function("PlainNext", &PlainNext)
            .Function("Lambda", [](int a, const std::string& b) { return std::to_string(a) + b; })
            .CFunction("Guarded", [](lua_State* S) {
                return slb::Guard(S, [](lua_State* G) {
                    // This string is alive when the failures below are chosen, so Guard has to let
                    // it be destroyed before it raises the Lua error.
                    const std::string mode = lua_isstring(G, 1) ? lua_tostring(G, 1) : "";
                    // Fail, FailArg and a C++ exception are three ways to end in a Lua error.
                    // FailArg makes it Lua's own argument error for the given position.
                    if (mode == "arg") return slb::FailArg(2, "number expected");
                    if (mode == "fail") return slb::Fail("plain failure");
                    if (mode == "throw") throw std::runtime_error("thrown");
                    lua_pushlstring(G, mode.data(), mode.size());
                    return 1;
                });
            });
        ns.Close();
        ASSERT_EQ(0, lua_gettop(L));
    }
    void TearDown() override
    {
        // The state is closed before the vector is cleared, so no script value still points at a
        // deleted object while Lua shuts down.
        if (L) lua_close(L);
        g_madeForLua.clear();
    }
    // Runs a chunk; returns "" on success, else the error text.
    std::string Run(const std::string& code) { return VykTest::LuaRun(L, code); }
    lua_State* L = nullptr;
};

TEST_F(SlbTest, TwoBasesReachTheirOwnSubobjects)
{
    EXPECT_EQ("", Run("local b = SLB.Both('x')\n"
                      "assert(b:GetLeft() == 11 and b:GetRight() == 22, 'upcast')\n"
                      "b:SetRight(5) assert(b:GetRight() == 5)\n"
                      "assert(b:Name() == 'x')\n"
                      "assert(SLB.Both.LIMIT == 16 and SLB.Both.Raw() == 7 and b:Twice(3) == 33)\n"
                      "assert(getmetatable(b).__class == 'SLB.Both')\n"
                      "assert(getmetatable(b) == debug.getregistry()['SLB.Both'])"));
    // A Both pushed by pointer is accepted where Right is expected, with the pointer adjusted.
    Both both("y");
    both.right = 99;
    // Pushes the address of a local, which Lua borrows and must not destroy.
    slb::PushPointer(L, &both);
    Right* r = slb::Get<Right>(L, -1);
    Left* l = slb::Get<Left>(L, -1);
    EXPECT_EQ(static_cast<Right*>(&both), r);
    EXPECT_EQ(static_cast<Left*>(&both), l);
    // Proves that the two addresses really differ, without which the checks above could pass with
    // no adjustment.
    EXPECT_NE(static_cast<void*>(r), static_cast<void*>(&both));
    lua_setglobal(L, "p");
    EXPECT_EQ("", Run("assert(p:GetRight() == 99)"));
    // Objects of a base are not taken as the derived class, nor are foreign values.
    slb::PushPointer<Right>(L, &both);
    // The userdata is typed as Right, and a base is not converted down even though the object
    // really is a Both.
    EXPECT_EQ(nullptr, slb::Get<Both>(L, -1));
    lua_pushlightuserdata(L, &both);
    EXPECT_EQ(nullptr, slb::Get<Both>(L, -1));
    // A userdata that the kit did not create has no class record and must be refused without its
    // bytes being taken for one.
    lua_newuserdata(L, 4);
    EXPECT_EQ(nullptr, slb::Get<Both>(L, -1));
    lua_settop(L, 0);
}

TEST_F(SlbTest, CollectionDestroysOwnedAndInsideObjectsOnly)
{
    // Objects built inside the userdata and those pushed as owned are destroyed by the collector.
    // Pointers that a function returns are borrowed, so they count 0.
    struct Case {
        const char* code;
        int destroyed;
    } cases[] = {
        {"local b = SLB.Both('inside')", 1},
        {"local b = SLB.Both.Owned('owned')", 1},
        {"local b = SLB.Both.Make('made')", 0}, // returned pointers are borrowed
        {"local b = SLB.Both.Borrow()", 0},
        {"local c = SLB.Counted()", 1},
    };
    for (const Case& c : cases) {
        g_destroyed = 0;
        // The do block ends the local's scope, so the object is garbage by the time of the
        // collections.
        ASSERT_EQ("", Run(std::string("do ") + c.code + " end collectgarbage() collectgarbage()")) << c.code;
        EXPECT_EQ(c.destroyed, g_destroyed) << c.code;
    }
    g_destroyed = 0;
    {
        Counted value;
        slb::PushValue(L, value); // a copy lives inside the userdata
    }
    // The scope ended the original alone. The copy in the userdata lives until it is popped and
    // collected, which brings the count to 2.
    EXPECT_EQ(1, g_destroyed);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(2, g_destroyed);
    g_destroyed = 0;
    Both* made = Both::Make("kept");
    slb::PushPointer(L, made);
    lua_pop(L, 1);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_EQ(0, g_destroyed);
    // The collector left the object alone, so the test still owns it and deletes it.
    delete made;
}

TEST_F(SlbTest, MisuseTexts)
{
    const Both constant("c");
    // The script gets a const view: const methods work on it, while SetRight and the raw function
    // bound for a mutable Right refuse it.
    slb::PushConst(L, &constant);
    lua_setglobal(L, "k");
    // A case that is meant to succeed raises 'fine' itself afterwards, so that the shared
    // assert(not ok) holds for it too.
    struct Case {
        const char* code;
        const char* error;
    } cases[] = {
        {"SLB.Both.SetRight(nil, 1)", "Expected non-null object(SLB.Right) as first argument to method call"},
        {"SLB.Both.Name(42)", "Expected non-null object(SLB.Both) as first argument to method call"},
        {"k:SetRight(1)", "Expected (non-const) Object SLB.Right"},
        {"SLB.Both('x'):Take(nil)", "Expected Object SLB.Counted"},
        {"SLB.Both.Twice(nil, 2)", "Expected non-null object(SLB.Both) as first argument to method call"},
        {"SLB.conv.Guarded('fail')", "plain failure"},
        {"SLB.Both.Right(nil)", "upvalue 1 is a nil lightuserdata"},
        {"k:Right()", "upvalue 1 is a nil lightuserdata"},
        {"assert(SLB.Both('r'):Right() == 22) error('fine', 0)", "fine"},
        {"SLB.conv.Guarded('throw')", "thrown"},
        {"assert(SLB.conv.Guarded('ok') == 'ok') error('fine', 0)", "fine"},
    };
    for (const Case& c : cases) {
        std::string code = std::string("local ok, e = pcall(function() ") + c.code + " end)\n"
                           "assert(not ok) error(e, 0)";
        EXPECT_EQ(c.error, Run(code)) << c.code;
    }
    // an argument error is Lua's own, with the caller's position
    EXPECT_EQ("", Run("local ok, e = pcall(SLB.conv.Guarded, 'arg')\n"
                      "assert(e:find('bad argument #2 to .* %(number expected%)$'), e)"));
    EXPECT_EQ("", Run("assert(k:GetRight() == 22 and k:Name() == 'c')")); // const methods take it
    bool isConst = false;
    lua_getglobal(L, "k");
    EXPECT_EQ(&constant, slb::Get<Both>(L, -1, &isConst));
    EXPECT_TRUE(isConst);
    lua_pop(L, 1);
}

TEST_F(SlbTest, ConversionsByType)
{
    // Numbers lose their fraction towards zero, nil and NaN give 0 for an int, and -1 wraps to
    // 4294967295 as unsigned. A C string accepts real strings only, so 12 becomes nil. The text of
    // 1, 2 and 4 bytes is three characters long.
    struct Case {
        const char* expr;
        const char* expected; // Lua expression compared with ==
    } cases[] = {
        {"SLB.conv.Int(3.9)", "3"},
        {"SLB.conv.Int(-3.9)", "-3"},
        {"SLB.conv.Int(nil)", "0"},
        {"SLB.conv.Int(0/0)", "0"},
        {"SLB.conv.Unsigned(2^32 - 6)", "4294967290"},
        {"SLB.conv.Unsigned(-1)", "4294967295"},
        {"SLB.conv.Int64(2^40 + 0.5)", "2^40"},
        {"SLB.conv.Uint64(2^63)", "2^63"},
        {"SLB.conv.Double(0.25)", "0.25"},
        {"SLB.conv.Bool(nil)", "false"},
        {"SLB.conv.Bool(0)", "true"},
        {"SLB.conv.CStr('abc')", "'abc'"},
        {"SLB.conv.CStr(12)", "nil"},
        {"SLB.conv.CStr()", "nil"},
        {"SLB.conv.Bytes('a\\0b\\255')", "'a\\0b\\255'"},
        {"SLB.conv.BytesLen('a\\0b')", "3"},
        {"SLB.conv.Bytes({})", "''"},
        {"SLB.conv.Text('h\\195\\164\\240\\159\\152\\128')", "'h\\195\\164\\240\\159\\152\\128'"},
        {"SLB.conv.TextLen('h\\195\\164\\240\\159\\152\\128')", "3"},
        {"select('#', SLB.Both('q'):SetRight(1))", "0"},
        {"type(SLB.conv.OpaqueNull())", "'userdata'"}, // a null handle is not nil
        {"SLB.conv.IsNull(SLB.conv.OpaqueNull())", "true"},
        {"SLB.conv.IsNull(nil)", "true"},
        {"select(2, pcall(SLB.conv.IsNull, SLB.Both('x')))", "'Expected a handle (light userdata)'"},
        {"select(2, pcall(SLB.conv.IsNull, 'text'))", "'Expected a handle (light userdata)'"},
        {"SLB.conv.Address(SLB.conv.OpaqueNull()) == SLB.conv.OpaqueNull()", "true"},
        {"SLB.conv.Lambda(4.5, 'x')", "'4x'"},
    };
    for (const Case& c : cases) {
        // The comparison runs inside Lua, so the type counts as well: a number does not equal its
        // text.
        std::string code = std::string("local v = ") + c.expr + "\nif v ~= (" + c.expected +
                           ") then error(tostring(v), 0) end";
        EXPECT_EQ("", Run(code)) << c.expr;
    }
}

TEST_F(SlbTest, ExceptionsBecomeLuaErrorsAfterDestructorsRan)
{
    // Kept in a global so that the object itself is not collected and counted during the cases.
    ASSERT_EQ("", Run("b = SLB.Both('e')"));
    // In the last case the 1 stands for the copied argument. The script's own Counted is garbage
    // by then but waits for a later collection.
    struct Case {
        const char* code;
        const char* error;
        int destroyed;
    } cases[] = {
        // the local of the method and the std::string argument are gone before the raise
        {"b:Throw('boom')", "boom", 1},
        {"b:ThrowOther()", "unknown C++ exception", 0},
        // the by-value argument copy is destroyed as well
        {"b:Take(SLB.Counted())", "", 1},
    };
    for (const Case& c : cases) {
        g_destroyed = 0;
        std::string code = std::string("local ok, e = pcall(function() ") + c.code + " end)\n"
                           "if not ok then error(e, 0) end";
        EXPECT_EQ(c.error, Run(code)) << c.code;
        EXPECT_EQ(c.destroyed, g_destroyed) << c.code;
    }
}

TEST_F(SlbTest, RedefiningAClassChangesNothing)
{
    // Removing a member beforehand makes a second registration visible, since it would bring Name
    // back.
    ASSERT_EQ("", Run("old = SLB.Both('old') oldmt = getmetatable(old) SLB.Both.Name = nil"));
    const int before = g_bothDefinitions;
    DefineBoth(L);
    EXPECT_TRUE(lua_istable(L, -1)); // the existing metatable is left on the stack
    lua_pop(L, 1);
    EXPECT_EQ(before, g_bothDefinitions);
    EXPECT_EQ("", Run("assert(getmetatable(SLB.Both('new')) == oldmt)\n"
                      "assert(SLB.Both.Name == nil, 'members are not set again')\n"
                      "assert(old:GetLeft() == 11)"));
}

TEST_F(SlbTest, ObjectsInsideUserdataAreAligned)
{
    DefineWide(L);
    lua_pop(L, 1);
    // Several objects are made because a single one could be aligned by chance.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ("", Run("w = SLB.Wide()"));
        lua_getglobal(L, "w");
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(slb::Get<Wide>(L, -1)) % 32);
        lua_pop(L, 1);
    }
}

TEST_F(SlbTest, ClassWithoutConstructorCannotBeCalled)
{
    // The text comes from Lua itself, so the test asks just for some error.
    EXPECT_NE("", Run("SLB.Left()"));
    EXPECT_NE("", Run("SLB.Right()"));
}

TEST_F(SlbTest, NamespacesAndEnumerations)
{
    // An existing table on the path must be kept and extended, which the keep field shows. The
    // number in SLB.x is there to block a path.
    ASSERT_EQ("", Run("SLB.a = {keep = 1} SLB.x = 5"));
    int idx = slb::OpenNamespace(L, "SLB.a.b.c");
    EXPECT_EQ(1, idx);
    slb::CloseNamespace(L);
    EXPECT_EQ("", Run("assert(type(SLB.a.b.c) == 'table' and SLB.a.keep == 1)"));
    // Opening fails with a Lua error, so it runs inside a function under lua_pcall. Outside a
    // protected call the error would abort the process.
    lua_pushcfunction(L, +[](lua_State* S) { slb::OpenNamespace(S, "SLB.x.y"); return 0; });
    ASSERT_NE(LUA_OK, lua_pcall(L, 0, 0, 0)); // SLB.x is a number
    EXPECT_STREQ("namespace SLB.x.y: a part of the path is not a table", lua_tostring(L, -1));
    lua_pop(L, 1);
    slb::PushEnum(L, "wxSeekMode", 2);
    lua_Integer v = 0;
    EXPECT_TRUE(slb::GetEnum(L, -1, "wxSeekMode", &v));
    EXPECT_EQ(2, v);
    // The number alone is not enough: a value of one enumeration is refused when another is asked
    // for.
    EXPECT_FALSE(slb::GetEnum(L, -1, "wxThreadError", &v));
    lua_setglobal(L, "e1");
    // A second push of the same value has to compare equal in Lua to the first.
    slb::PushEnum(L, "wxSeekMode", 2);
    lua_setglobal(L, "e2");
    EXPECT_EQ("", Run("assert(e1 == e2 and getmetatable(e1).__class == 'wxSeekMode')"));
    // wrapped calls take and give bound enumerations as such values, others as integers
    EXPECT_EQ("", Run("assert(SLB.conv.SeekValue(e1) == 20 and SLB.conv.SeekValue(1) == 10)\n"
                      "local n = SLB.conv.SeekNext(e1)\n"
                      "assert(getmetatable(n).__class == 'wxSeekMode' and SLB.conv.SeekValue(n) == 0)\n"
                      "assert(SLB.conv.PlainNext(1) == 2)"));
    slb::PushEnum(L, "wxThreadError", 2);
    lua_setglobal(L, "other");
    // The number 2 would be valid for Seek, but the value carries another enumeration's name and
    // is refused.
    EXPECT_EQ("Expected wxSeekMode", Run("local ok, e = pcall(SLB.conv.SeekValue, other) error(e, 0)"));
}

} // namespace

// A type of the same name in another file's unnamed namespace (slb_alike_test.cpp).
VykPlatform::slb::ClassInfo* AlikeCountedInfo();

TEST(SlbRecords, TypesOfUnnamedNamespacesStayApart)
{
    // Both types are called Counted, so records found by name would mix them up. They have to be
    // kept by type.
    EXPECT_NE(slb::InfoOf<Counted>(), AlikeCountedInfo());
    // const does not make a separate class, so both forms share one record.
    EXPECT_EQ(slb::InfoOf<Counted>(), slb::InfoOf<const Counted>());
}
