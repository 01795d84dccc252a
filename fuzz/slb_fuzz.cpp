// Wrapped calls of the binding kit with hostile arguments: any value of any type (numbers
// with NaN and huge values, strings with any bytes, objects of unrelated classes, constant
// objects, handles, finalised objects) in any position, as function or method.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include "slb/Slb.h"
extern "C" {
#include <lualib.h>
}

namespace slb = VykPlatform::slb;

namespace {

// Left and Right both have virtual functions and data, so inside Both the Right part lies at
// another address than the Left part. A pointer handed over as the wrong base would therefore read
// wrong memory.
struct Left {
    int left = 1;
    virtual ~Left() = default;
    int GetLeft() const { return left; }
};
struct Right {
    std::string text = "r";
    virtual ~Right() = default;
    void SetText(const std::string& t) { text = t; }
    size_t Size() const { return text.size(); }
};
struct Both : Left, Right {
    Both() = default;
    explicit Both(const wxString& w) { text = std::string(w.utf8_str()); }
    void Throw(int n)
    {
        // Odd n throws and even n returns (3 throws, 4 does not), so a C++ exception also has to
        // cross the wrapped call.
        if (n & 1) throw std::runtime_error("odd");
    }
    // l must be an object, while r may be null and then counts 0; two default objects give 1 + 1 =
    // 2.
    int Take(const Left& l, Right* r) { return l.left + (r ? int(r->Size()) : 0); }
};
struct Handle;

void DefineLeft(lua_State* L)
{
    slb::Class<Left> c(L, "SLB.FLeft", DefineLeft);
    c.Method("GetLeft", &Left::GetLeft);
}
void DefineRight(lua_State* L)
{
    slb::Class<Right> c(L, "SLB.FRight", DefineRight);
    c.Method("SetText", &Right::SetText).Method("Size", &Right::Size);
}
void DefineBoth(lua_State* L)
{
    slb::Class<Both> c(L, "SLB.FBoth", DefineBoth);
    c.Base<Left>(DefineLeft).Base<Right>(DefineRight).Constructor<const wxString&>()
        .Method("Throw", &Both::Throw).Method("Take", &Both::Take);
}

// e == e is false only for NaN, so e adds 0 or 1 and is never itself cast to int, which would be
// undefined for NaN or huge values. Numbers(1, 2, 3, 4, NaN, true) gives 11, with 0.5 it gives 12.
int Numbers(int a, unsigned b, int64_t c, uint64_t d, double e, bool f) { return int(a + b + c + d + int(e == e) + f); }
size_t Texts(const char* a, const std::string& b, wxString c) { return (a ? std::strlen(a) : 0) + b.size() + c.length(); }
bool IsHandle(Handle* h) { return h != nullptr; }
Both Copy(const Both& b) { return b; }

struct Input {
    const uint8_t* p;
    size_t n;
    // Gives 0 once the input is used up, so decoding a value can run past the end without reading
    // there.
    uint8_t Byte() { return n ? (--n, *p++) : 0; }
    bool Empty() const { return n == 0; }
};

// Each case leaves exactly one value on the stack; the caller passes its argument count to
// lua_pcall and relies on that.
void PushValue(lua_State* L, Input& in, Both& borrowed, const Both& constant)
{
    switch (in.Byte() % 11) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushboolean(L, in.Byte() & 1); break;
    case 2: {
        uint64_t bits = 0;
        // The first byte becomes the highest: 3F F0 and six zero bytes make 1.0, 7F F8 and six
        // zero bytes make a NaN.
        for (int i = 0; i < 8; ++i) bits = bits << 8 | in.Byte();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        lua_pushnumber(L, d);
        break;
    }
    case 3: {
        std::string s;
        for (size_t len = in.Byte() % 24; len > 0; --len) s.push_back(char(in.Byte()));
        lua_pushlstring(L, s.data(), s.size());
        break;
    }
    case 4: lua_newtable(L); break;
    case 5: slb::PushPointer(L, &borrowed); break;
    case 6: slb::PushConst(L, &constant); break;
    case 7: lua_pushlightuserdata(L, &borrowed); break;
    // Converts to the Right part first, so the address pushed differs from that of case 5 for the
    // same object.
    case 8: slb::PushPointer<Right>(L, &borrowed); break;
    case 9: // an object whose finaliser already ran
        slb::PushNew<Both>(L);
        lua_getmetatable(L, -1);
        lua_getfield(L, -1, "__gc");
        // The stack holds object, metatable, finaliser, so -3 is the object. After the call and
        // the pop only the finalised object remains.
        lua_pushvalue(L, -3);
        lua_call(L, 1, 0);
        lua_pop(L, 1);
        break;
    default: lua_newuserdata(L, in.Byte() % 64); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lua_State* L = luaL_newstate();
    if (!L) return 0;
    luaL_openlibs(L);
    DefineBoth(L);
    lua_pop(L, 1);
    slb::Namespace ns(L, "SLB.f");
    ns.Function("Numbers", &Numbers).Function("Texts", &Texts).Function("IsHandle", &IsHandle).Function("Copy", &Copy);
    ns.Close();
    // Lua gets pointers to these two, so they must outlive the state; lua_close runs before they
    // leave scope.
    Both borrowed;
    const Both constant;
    Input in{data, size};
    static const char* const calls[] = {"SLB.f.Numbers", "SLB.f.Texts", "SLB.f.IsHandle", "SLB.f.Copy",
                                        "SLB.FBoth",     "SLB.FBoth.Throw", "SLB.FBoth.Take", "SLB.FLeft.GetLeft",
                                        "SLB.FRight.SetText", "SLB.FRight.Size"};
    // Each round takes at least the name byte, so the loop ends.
    while (!in.Empty()) {
        const char* name = calls[in.Byte() % (sizeof calls / sizeof calls[0])];
        const std::string code = std::string("return ") + name;
        luaL_loadstring(L, code.c_str());
        // Not protected, so an error here would end the process: the names in calls must match
        // those defined above.
        lua_call(L, 0, 1);
        const int nargs = in.Byte() % 7;
        for (int i = 0; i < nargs; ++i) PushValue(L, in, borrowed, constant);
        lua_pcall(L, nargs, LUA_MULTRET, 0);
        lua_settop(L, 0);
        // The stack is already empty, so the round's objects are garbage and their finalisers can
        // run, also for one finalised by hand.
        if (in.Byte() % 8 == 0) lua_gc(L, LUA_GCCOLLECT, 0);
    }
    lua_close(L);
    return 0;
}
