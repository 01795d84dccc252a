#pragma once
// The Lua binding kit: namespaces, classes with (multiple) inheritance, objects in
// userdata with ownership, and wrapped native functions with automatic conversion.
// Namespace: VykPlatform::slb (also reachable as SLB3, e.g. SLB3::Wrapper<CDom>).
//
// Where it sits: the floor src/slb/, right under src/lua/ and above every native floor
// (src/floors.txt), so only lua/ includes this header; native code never sees Lua.
// A new Lua table: the native class on its own floor, with no Lua; lua/XxxLua.{h,cpp} binds it
// with this kit (as below); its registration in lua/VykApis.cpp, in the order of the others; a
// test in tests/lua/. A new host query: the facility in src/platform/ (the only OS calls),
// msw/HmdXxx.{h,cpp} filling the hmd/ model's records, its line in lua/HmdLua.cpp, a test in
// tests/msw/.
//
// The one rule. Lua raises errors with longjmp, and every Lua API function that allocates can
// raise (out of memory, or a script's "__gc" that the allocation runs): lua_pushstring/lstring,
// lua_newtable, lua_setfield, lua_newuserdata, lua_tolstring of a number, luaL_error,
// luaL_check*... A longjmp skips C++ destructors. So NEVER let a C++ object with a destructor
// (std::string, wxString, vector, lock guard, unique_ptr, an Args tuple...) be alive in a frame
// that calls a raising Lua function. Do the C++ work in an inner frame that raises nothing and
// pushes only with the protected pushes; raise from the outer frame after it has returned.
//
// 1. A class (the definer leaves the object metatable on the stack; the caller pops it):
//
//   void DefineFooClass(lua_State* L)
//   {
//       namespace slb = VykPlatform::slb;
//       slb::Class<CFoo> c(L, "SLB.Foo", DefineFooClass); // the adders do nothing when defined
//       c.Base<CBar>(DefineBarClass)                       // bases first, one call per base
//        .Constructor<const wxString&, int>()              // SLB.Foo("x", 3): object inside userdata
//        .Method("GetName", &CFoo::GetName)                // foo:GetName()
//        .Method("Twice", [](const CFoo& f, int n) { return f.Get() * n; })
//        .Static("Find", &CFoo::Find)                      // SLB.Foo.Find(id)
//        .Constant("LIMIT", 16)
//        .CFunction("Raw", &FooRawLua)                     // hand-written, see 3.
//        .CFunction("Stats", &slb::ObjectMethod<CFoo, &StatsInner>); // int StatsInner(lua_State*, CFoo*)
//   }
//   Objects: slb::PushValue(L, foo) (a copy inside the userdata), PushPointer (borrowed),
//   PushOwned (collection deletes it), PushConst; slb::Get<CFoo>(L, idx, &isConst) -> CFoo* or null.
//   A script can run any object's "__gc" itself: the object is then dead (every method refuses
//   it); if one of its methods is running, the destruction waits for the end of that call.
//
// 2. Wrapped functions (Method, Static, Namespace::Function) need no care: the arguments are
//   converted into C++ holders, the function runs and its result is pushed protected, all inside
//   the wrapper's inner frame; a failure or C++ exception becomes the Lua error raised after
//   that frame is gone. Conversions: integers from numbers with the fraction cut off (64-bit
//   types saturate, NaN 0), bool by truth, const char* = nullptr unless a string, std::string
//   byte for byte, wxString as UTF-8, objects of the class or a derived one; a lua_State*
//   parameter receives the state and takes no argument; void* and opaque handles (types without
//   a definition, or VYK_SLB_LIGHT_POINTER) cross as light userdata, recorded with their type:
//   a handle argument takes only null or a pointer the kit handed out as that type.
//   Results: 32-bit integers as integers, 64-bit and floating values as numbers, const char*
//   (null -> nil), std::string, wxString (UTF-8), object pointers and references as borrowed
//   userdata, class values copied into a new userdata, nothing for void.
//   Functions of a table: slb::Namespace ns(L, "SLB.foo"); ns.Function("Get", &Get); ns.Close();
//   Enumerations: slb::BindEnum<wxSeekMode>("wxSeekMode") once; wrapped calls then use the
//   enumeration userdata (PushEnum / GetEnum) for that type.
//
// 3. A hand-written function: argument checks that raise first (no C++ objects yet), then the
//   C++ work in slb::Guard's capture-less lambda, which raises nothing:
//
//   int FooRawLua(lua_State* L)
//   {
//       luaL_checktype(L, 1, LUA_TSTRING);                  // raising: before any C++ object
//       return slb::Guard(L, [](lua_State* S) -> int {
//           const wxString name = VykCore::LuaToWxString(S, 1); // the adapters never raise
//           std::string value;
//           if (!Lookup(name, value)) return slb::Fail("no such name"); // or FailArg(n, "text")
//           if (!slb::PushString(S, value)) return -1;      // protected: false, error pending
//           return 1;                                       // the number of results
//       });                                                 // Guard raises the pending error
//   }
//   Pushes inside the lambda: plain lua_pushnil/boolean/integer/number/lightuserdata (they never
//   allocate), slb::PushBytes/PushString/PushText/PushCString, PushPointer/PushOwned/PushConst/
//   PushNew, PushEnum, and slb::Protect(L, fn, ctx) for any other sequence (tables, setfield).
//   Calls into Lua from inside: lua_pcall only. Exceptions thrown in the lambda become the error.
//
// Never: luaL_check*, luaL_error, lua_error, lua_push(l)string, lua_newtable, lua_setfield,
// lua_call or lua_tostring of a number inside the lambda or a wrapped function; a C++ object with
// a destructor in a frame that calls any of them; `throw` through a Lua frame.
//
// A namespace is "open" while its table is on the stack (OpenNamespace ... CloseNamespace); an
// error unwinds the stack, which closes it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>
#include <wx/string.h>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}
#include "slb/LuaString.h"
#include "platform/Export.h"
#include "platform/Numeric.h"

namespace VykPlatform {
namespace slb {

using Definer = void (*)(lua_State*);

// Storage bits of the flags word, and the ownership bit.
enum : uint32_t {
    kInside = 1,        // the object lives inside the userdata
    kPointer = 2,       // a pointer to an object
    kConstPointer = 3,  // a pointer to a constant object
    kStorageMask = 3,
    kOwned = 0x10,      // collection deletes the pointed-to object
    kDead = 0x20,       // finalised: no method reaches the object any more
    kLent = 0x40,       // handles lent by the object are recorded (forgotten when it is finalised)
};

struct ClassInfo;
struct ObjectHeader;
using ConvertFn = void* (*)(const ObjectHeader*, const ClassInfo* target);

// Start of every object userdata.
struct ObjectHeader {
    uint32_t flags;
    uint32_t pins;            // calls of the object's methods in progress
    const char* className;
    ConvertFn convert;        // ConvertObject: the object as a pointer of another class, or null
    const ClassInfo* parents; // the class record with its parent-class conversions
    void* object;             // the object (inside the userdata or elsewhere); null when none
};

struct ParentLink {
    const ClassInfo* base;
    void* (*upcast)(void*);
};

// Process-wide record of one C++ class bound to Lua; written once under the kit's lock when the
// class is first defined, read afterwards.
struct ClassInfo {
    std::string typeName;
    std::string luaName;
    Definer define = nullptr;
    void (*destroyInside)(void*) = nullptr;
    void (*deleteOwned)(void*) = nullptr;
    std::vector<ParentLink> parents;
    // The most fields a definition put into the class table: a later state's class table is
    // made with room for them (no growing while it is filled).
    std::atomic<int> classFields{0};
};

// ---- kit services (Slb.cpp) ----
// The one record of a C++ type in the process (types of unnamed namespaces stay apart even
// where their names are alike).
VYK_EXPORT ClassInfo* ClassInfoFor(const std::type_info& type);
VYK_EXPORT void BeginClass(ClassInfo* info, const char* luaName, Definer define, void (*destroyInside)(void*),
                           void (*deleteOwned)(void*));
VYK_EXPORT void AddParent(ClassInfo* info, const ClassInfo* base, void* (*upcast)(void*));
VYK_EXPORT void* ConvertObject(const ObjectHeader* header, const ClassInfo* target);
// The header of the value at idx when it is one of the kit's objects, else null.
VYK_EXPORT ObjectHeader* HeaderAt(lua_State* L, int idx);
// The object at idx as a pointer of the class, or null (also when it is dead); *isConst tells
// whether it is constant.
VYK_EXPORT void* ObjectAt(lua_State* L, int idx, const ClassInfo* target, bool* isConst);
VYK_EXPORT void* ObjectOf(const ObjectHeader* header, const ClassInfo* target, bool* isConst);
// Both at once (one call on the path of every method): the header at idx (null when none) and
// in *object the object as a pointer of the class (null also when dead).
VYK_EXPORT ObjectHeader* SelfAt(lua_State* L, int idx, const ClassInfo* target, void** object, bool* isConst);
// Pushes the class's object metatable, defining the class in this state when needed.
// Returns false (nothing pushed) when the class was never bound.
VYK_EXPORT bool PushMetatable(lua_State* L, const ClassInfo* info);
// Pushes a new userdata of the class with room for `size` bytes of object (aligned to `align`),
// metatable set, flags 0 and object null; returns the header. Raises only on memory errors.
VYK_EXPORT ObjectHeader* NewObject(lua_State* L, const ClassInfo* info, size_t size, size_t align);
// NewObject run protected: the header, or null (nothing pushed) with the error pending.
VYK_EXPORT ObjectHeader* TryNewObject(lua_State* L, const ClassInfo* info, size_t size, size_t align);
// Pushes a userdata pointing at the object (nil for null), protected: false with the error
// pending and nothing pushed when the userdata cannot be made.
VYK_EXPORT bool PushObjectPointer(lua_State* L, const ClassInfo* info, const void* object, uint32_t flags);
// The "__gc" of every class (scripts can reach it too): destroys an inside or owned object and
// leaves the userdata dead. An object whose method is running is only marked dead; the last of
// its running calls destroys it (Unpin).
VYK_EXPORT int Finalise(lua_State* L);
VYK_EXPORT void DestroyDead(ObjectHeader* header);
// Pins an object for the duration of a call of one of its methods. Between Pin and Unpin
// nothing may raise (pin in the frame that runs CallInner, around it).
inline void Pin(ObjectHeader* header)
{
    if (header) ++header->pins;
}
inline void Unpin(ObjectHeader* header)
{
    if (header && --header->pins == 0 && (header->flags & kDead)) DestroyDead(header);
}

// ---- handles: raw pointers handed to scripts as light userdata ----
// Each pointer a wrapped function gives a script is recorded process-wide with its C++ type and
// whether Lua owns it (a lent pointer is forgotten when its lender object is finalised). A
// handle argument must be null or a recorded pointer of the parameter's type (void*: any).
template <class T>
inline const char* HandleType()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_void<U>::value) return nullptr;
    else return typeid(U*).name();
}
// Records p (not null) with its type (HandleType<T>()); lender: the object whose method lent it.
VYK_EXPORT void RecordHandle(const void* p, const char* typeName, bool owned, ObjectHeader* lender);
// True when p is null or recorded with the type (any type for null typeName); *owned tells
// whether Lua owns it.
VYK_EXPORT bool CheckHandle(const void* p, const char* typeName, bool* owned);
VYK_EXPORT void ForgetHandle(const void* p); // its ownership went back to C++ (or it is gone)
// "Expected a handle of type NAME", as the pending error (FailHandle returns -1) or as text.
VYK_EXPORT std::string HandleErrorText(const char* typeName);
VYK_EXPORT int FailHandle(const char* typeName);
// Records and pushes a handle (a light userdata; null pushes a null light userdata). Never raises.
template <class T>
inline void PushHandle(lua_State* L, T* p, bool owned = false, ObjectHeader* lender = nullptr)
{
    using U = std::remove_cv_t<T>;
    if (p) RecordHandle(p, HandleType<U>(), owned, lender);
    lua_pushlightuserdata(L, const_cast<U*>(p));
}

// Pending error of the calling thread: set by the inner (C++) part of a call, raised by the outer.
VYK_EXPORT int Fail(const char* text);                           // returns -1
VYK_EXPORT int FailFormat(const char* format, const char* name); // "%s" replaced by name
VYK_EXPORT int FailException(std::exception_ptr error);          // what() text; returns -1
VYK_EXPORT int FailArg(int arg, const char* text); // raised as Lua's argument error; returns -1
VYK_EXPORT int RaisePending(lua_State* L);                       // never returns

// ---- protected pushes ----
// Each runs the raising Lua calls of a push under lua_pcall, so that a frame holding C++ objects
// may call it. On failure (out of memory, an error raised by a finaliser the allocation ran...)
// nothing is pushed, the error's text becomes the pending error and the result is false; inside
// a guard, `return -1`.
// Runs fn(L, ctx) protected; what fn pushes stays on the stack. fn must not throw and must hold
// no C++ object with a destructor.
VYK_EXPORT bool Protect(lua_State* L, void (*fn)(lua_State*, void*), void* ctx);
VYK_EXPORT bool PushBytes(lua_State* L, const char* data, size_t size);
inline bool PushString(lua_State* L, const std::string& bytes) { return PushBytes(L, bytes.data(), bytes.size()); }
VYK_EXPORT bool PushText(lua_State* L, const wxString& text); // UTF-8
VYK_EXPORT bool PushCString(lua_State* L, const char* s);     // null -> nil

// Namespaces by dotted path ("SLB", "SLB.sql"): the first part is a global.
VYK_EXPORT int OpenNamespace(lua_State* L, const char* path); // pushes the table, returns its index
VYK_EXPORT void CloseNamespace(lua_State* L);                 // pops it

// Enumerations: userdata holding the value, with the metatable of the enumeration's name.
// PushEnum is protected: false with the error pending when the userdata cannot be made.
VYK_EXPORT bool PushEnum(lua_State* L, const char* enumName, lua_Integer value);
VYK_EXPORT bool GetEnum(lua_State* L, int idx, const char* enumName, lua_Integer* value);

// ---- class records per C++ type ----
template <class T>
inline ClassInfo* InfoOf()
{
    static ClassInfo* const info = ClassInfoFor(typeid(T));
    return info;
}

// Binds a C++ enumeration to the enumeration metatable of that name: wrapped calls then take
// (besides numbers) and give its values as such userdata. Unbound enumerations are integers.
VYK_EXPORT void BindEnumName(ClassInfo* info, const char* enumName);
template <class E>
void BindEnum(const char* enumName)
{
    static_assert(std::is_enum<E>::value, "not an enumeration");
    BindEnumName(InfoOf<E>(), enumName);
}

// ---- objects ----
template <class T>
T* Get(lua_State* L, int idx, bool* isConst = nullptr)
{
    bool c = false;
    T* p = static_cast<T*>(ObjectAt(L, idx, InfoOf<T>(), &c));
    if (isConst) *isConst = c;
    return p;
}

// Object pushes are protected: false (nothing pushed, error pending) when the userdata cannot
// be made. A PushOwned that fails leaves the object with the caller.
template <class T>
inline bool PushPointer(lua_State* L, T* object) // borrowed; null -> nil
{
    return PushObjectPointer(L, InfoOf<std::remove_cv_t<T>>(), object, std::is_const<T>::value ? kConstPointer : kPointer);
}
template <class T>
inline bool PushConst(lua_State* L, const T* object)
{
    return PushObjectPointer(L, InfoOf<T>(), object, kConstPointer);
}
template <class T>
inline bool PushOwned(lua_State* L, T* object) // collection deletes it; null -> nil
{
    return PushObjectPointer(L, InfoOf<T>(), object, kPointer | kOwned);
}

// Constructs a T inside a new userdata (storage 1). Null (nothing pushed, error pending) when
// the userdata cannot be made. A throwing constructor leaves an empty userdata (nothing to
// finalise) and the exception propagates.
template <class T, class... A>
T* PushNew(lua_State* L, A&&... args)
{
    ObjectHeader* h = TryNewObject(L, InfoOf<T>(), sizeof(T), alignof(T));
    if (!h) return nullptr;
    void* where = h->object;
    h->object = nullptr;
    T* obj = new (where) T(std::forward<A>(args)...);
    h->object = obj;
    h->flags = kInside;
    return obj;
}
template <class T>
T* PushValue(lua_State* L, const T& value)
{
    return PushNew<T>(L, value);
}

// Pointers that cross as light userdata: void* and pointers to types without a definition
// (opaque library handles such as SSL_CTX), or types marked with VYK_SLB_LIGHT_POINTER(TYPE) at
// global scope. Such an argument takes a light userdata or nil, never a full userdata, so an
// object of a bound class is never read as a handle. (Include the definition of a bound class
// wherever it is wrapped: without it, its pointers would cross as handles.)
template <class T, class = void>
struct IsComplete : std::false_type {};
template <class T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};
template <class T>
struct IsLightPointer : std::integral_constant<bool, std::is_void<T>::value || !IsComplete<T>::value> {};
template <class T>
constexpr bool kIsObject = std::is_class<T>::value && !IsLightPointer<std::remove_cv_t<T>>::value;

// ---- argument conversions ----
// Integers from numbers: the fraction cut off, NaN 0, 64-bit types saturated at their limits
// (unsigned ones take the whole unsigned range), narrower types keep the low bits of the 64-bit
// value (never undefined behaviour).
template <class I>
I NumberToInt(lua_Number n)
{
    if constexpr (std::is_unsigned<I>::value && sizeof(I) == 8) {
        if (n >= 18446744073709551616.0) return std::numeric_limits<I>::max();
        if (n >= 9223372036854775808.0) return I(uint64_t(n));
    }
    return I(SaturateToInt64(double(n)));
}
// Floating values outside the range of a float become infinities (no undefined behaviour).
template <class F>
F NumberToFloat(lua_Number n)
{
    if constexpr (sizeof(F) < sizeof(lua_Number)) {
        if (n > lua_Number(std::numeric_limits<F>::max())) return std::numeric_limits<F>::infinity();
        if (n < -lua_Number(std::numeric_limits<F>::max())) return -std::numeric_limits<F>::infinity();
    }
    return F(n);
}

template <class A, class = void>
struct Arg;

template <class A>
struct Arg<A, std::enable_if_t<(std::is_integral<A>::value && !std::is_same<A, bool>::value) || std::is_enum<A>::value>> {
    using Holder = A;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        if constexpr (std::is_enum<A>::value) {
            const ClassInfo* info = InfoOf<A>();
            if (lua_type(L, idx) == LUA_TUSERDATA && !info->luaName.empty()) {
                lua_Integer v = 0;
                if (!GetEnum(L, idx, info->luaName.c_str(), &v)) {
                    FailFormat("Expected %s", info->luaName.c_str());
                    return false;
                }
                h = static_cast<A>(v);
            } else {
                h = static_cast<A>(NumberToInt<std::underlying_type_t<A>>(lua_tonumber(L, idx)));
            }
        } else
            h = NumberToInt<A>(lua_tonumber(L, idx));
        return true;
    }
    static A Pass(Holder& h) { return h; }
};
template <class A>
struct Arg<A, std::enable_if_t<std::is_floating_point<A>::value>> {
    using Holder = A;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h) { h = NumberToFloat<A>(lua_tonumber(L, idx)); return true; }
    static A Pass(Holder& h) { return h; }
};
template <>
struct Arg<bool> {
    using Holder = bool;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h) { h = lua_toboolean(L, idx) != 0; return true; }
    static bool Pass(Holder& h) { return h; }
};
template <>
struct Arg<const char*> {
    using Holder = const char*;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        h = lua_type(L, idx) == LUA_TSTRING ? lua_tostring(L, idx) : nullptr;
        return true;
    }
    static const char* Pass(Holder& h) { return h; }
};
template <>
struct Arg<std::string> {
    using Holder = std::string;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        size_t len = 0;
        const char* s = ToBytes(L, idx, &len);
        if (s) h.assign(s, len);
        return true;
    }
    static std::string& Pass(Holder& h) { return h; }
};
template <>
struct Arg<const std::string&> : Arg<std::string> {};
template <>
struct Arg<wxString> {
    using Holder = wxString;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h) { h = VykCore::LuaToWxString(L, idx); return true; }
    static wxString& Pass(Holder& h) { return h; }
};
template <>
struct Arg<const wxString&> : Arg<wxString> {};
template <>
struct Arg<lua_State*> {
    using Holder = lua_State*;
    static constexpr int kTakes = 0;
    static bool Get(lua_State* L, int, Holder& h) { h = L; return true; }
    static lua_State* Pass(Holder& h) { return h; }
};

template <class T>
inline bool ObjectArg(lua_State* L, int idx, T*& out, bool needMutable, bool allowNull)
{
    bool isConst = false;
    out = Get<T>(L, idx, &isConst);
    if ((!out && !allowNull) || (out && isConst && needMutable)) {
        FailFormat(needMutable ? "Expected (non-const) Object %s" : "Expected Object %s", InfoOf<T>()->luaName.c_str());
        return false;
    }
    return true;
}
template <class T>
struct Arg<T*, std::enable_if_t<IsLightPointer<std::remove_cv_t<T>>::value>> {
    using Holder = T*;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        const int type = lua_type(L, idx);
        if (type != LUA_TLIGHTUSERDATA && type > LUA_TNIL) {
            Fail("Expected a handle (light userdata)");
            return false;
        }
        void* p = lua_touserdata(L, idx);
        if (p && !CheckHandle(p, HandleType<T>(), nullptr)) {
            FailHandle(HandleType<T>());
            return false;
        }
        h = static_cast<T*>(p);
        return true;
    }
    static T* Pass(Holder& h) { return h; }
};
template <class T>
struct Arg<T*, std::enable_if_t<kIsObject<T>>> {
    using Holder = std::remove_const_t<T>*;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        return ObjectArg<std::remove_const_t<T>>(L, idx, h, !std::is_const<T>::value, std::is_const<T>::value);
    }
    static T* Pass(Holder& h) { return h; }
};
template <class T>
struct Arg<T&, std::enable_if_t<kIsObject<std::remove_const_t<T>> && !std::is_same<std::remove_const_t<T>, std::string>::value &&
                                !std::is_same<std::remove_const_t<T>, wxString>::value>> {
    using Holder = std::remove_const_t<T>*;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h)
    {
        return ObjectArg<std::remove_const_t<T>>(L, idx, h, !std::is_const<T>::value, false);
    }
    static T& Pass(Holder& h) { return *h; }
};
template <class T>
struct Arg<T, std::enable_if_t<kIsObject<T> && !std::is_same<T, std::string>::value && !std::is_same<T, wxString>::value>> {
    using Holder = T*;
    static constexpr int kTakes = 1;
    static bool Get(lua_State* L, int idx, Holder& h) { return ObjectArg<T>(L, idx, h, false, false); }
    static const T& Pass(Holder& h) { return *h; }
};

// ---- result conversions ----
template <class R, class = void>
struct Result;

template <class R>
struct Result<R, std::enable_if_t<(std::is_integral<R>::value && !std::is_same<R, bool>::value) || std::is_enum<R>::value>> {
    static int Push(lua_State* L, R v)
    {
        if constexpr (std::is_enum<R>::value) {
            const ClassInfo* info = InfoOf<R>();
            if (!info->luaName.empty()) return PushEnum(L, info->luaName.c_str(), lua_Integer(v)) ? 1 : -1;
        }
        if (sizeof(R) <= 4)
            lua_pushinteger(L, lua_Integer(v));
        else
            lua_pushnumber(L, lua_Number(v));
        return 1;
    }
};
template <class R>
struct Result<R, std::enable_if_t<std::is_floating_point<R>::value>> {
    static int Push(lua_State* L, R v) { lua_pushnumber(L, lua_Number(v)); return 1; }
};
template <>
struct Result<bool> {
    static int Push(lua_State* L, bool v) { lua_pushboolean(L, v); return 1; }
};
template <>
struct Result<const char*> {
    static int Push(lua_State* L, const char* v) { return PushCString(L, v) ? 1 : -1; }
};
template <>
struct Result<char*> : Result<const char*> {};
template <>
struct Result<std::string> {
    static int Push(lua_State* L, const std::string& v) { return PushString(L, v) ? 1 : -1; }
};
template <>
struct Result<wxString> {
    static int Push(lua_State* L, const wxString& v) { return PushText(L, v) ? 1 : -1; }
};
template <class T>
struct Result<T*, std::enable_if_t<IsLightPointer<std::remove_cv_t<T>>::value>> {
    // a null pointer is a light userdata holding null, not nil; the pointer is recorded as a handle
    static int Push(lua_State* L, T* v, ObjectHeader* lender = nullptr)
    {
        PushHandle(L, v, false, lender);
        return 1;
    }
};
template <class T>
struct Result<T*, std::enable_if_t<kIsObject<T>>> {
    static int Push(lua_State* L, T* v) { return PushPointer(L, v) ? 1 : -1; }
};
template <class T>
struct Result<T, std::enable_if_t<kIsObject<T> && !std::is_same<T, std::string>::value && !std::is_same<T, wxString>::value>> {
    static int Push(lua_State* L, const T& v) { return PushValue<T>(L, v) ? 1 : -1; }
};
template <class R>
struct ResultOf { using Conv = Result<std::remove_cv_t<std::remove_reference_t<R>>>; };
template <class T>
struct ResultOf<T&> {
    using U = std::remove_const_t<T>;
    struct Conv {
        static int Push(lua_State* L, T& v)
        {
            if constexpr (kIsObject<U> && !std::is_same<U, std::string>::value && !std::is_same<U, wxString>::value) {
                return PushPointer(L, &v) ? 1 : -1;
            } else {
                return Result<U>::Push(L, v);
            }
        }
    };
};

// ---- calling ----
// Converted arguments, kept alive for the duration of the call.
template <class... A>
struct Args {
    std::tuple<typename Arg<A>::Holder...> held;
    bool Load(lua_State* L, int first) { return Load(L, first, std::index_sequence_for<A...>()); }
    template <size_t... I>
    bool Load(lua_State* L, int first, std::index_sequence<I...>)
    {
        bool ok = true;
        int idx = first;
        (void)L;
        (void)idx;
        ((ok = ok && Arg<A>::Get(L, idx, std::get<I>(held)), idx += Arg<A>::kTakes), ...);
        return ok;
    }
    template <class F>
    decltype(auto) Apply(F&& f)
    {
        return Apply(std::forward<F>(f), std::index_sequence_for<A...>());
    }
    template <class F, size_t... I>
    decltype(auto) Apply(F&& f, std::index_sequence<I...>)
    {
        return f(Arg<A>::Pass(std::get<I>(held))...);
    }
};

// Calls and pushes the result protected (in the frame that holds the arguments): the number of
// results, or -1 with the error pending.
template <class R>
constexpr bool kIsHandleResult = std::is_pointer<R>::value && IsLightPointer<std::remove_cv_t<std::remove_pointer_t<R>>>::value;
template <class R, class Call>
int PushResultOf(lua_State* L, ObjectHeader* lender, Call&& call)
{
    if constexpr (std::is_void<R>::value) {
        call();
        return 0;
    } else if constexpr (kIsHandleResult<R>) {
        const R v = call();
        if (v && lender) lender->flags |= kLent;
        return Result<R>::Push(L, v, lender);
    } else {
        (void)lender;
        return ResultOf<R>::Conv::Push(L, call());
    }
}
// Keeps an object pinned while a method's inner frame (which never raises) runs.
struct PinScope {
    explicit PinScope(ObjectHeader* h) : header(h) { Pin(h); }
    ~PinScope() { Unpin(header); }
    PinScope(const PinScope&) = delete;
    PinScope& operator=(const PinScope&) = delete;
    ObjectHeader* header;
};

// Runs fn(L) with every exception caught; fn returns its number of results, or -1 after Fail.
// Thread cancellation (the forced unwinding of pthread_cancel) goes through as it is.
template <class Fn>
int CallInner(lua_State* L, Fn&& fn)
{
    try {
        return fn(L);
    } catch (...) {
        // Thread cancellation unwinds with a foreign exception (abi::__forced_unwind), which has
        // no exception_ptr: it goes on as it is. (Catching it by reference would bind a null
        // reference.)
        std::exception_ptr error = std::current_exception();
        if (!error) throw;
        return FailException(error);
    }
}
// The discipline for hand-written functions: C++ work in fn, errors raised here afterwards.
template <class Fn>
int Guard(lua_State* L, Fn fn)
{
    static_assert(std::is_trivially_destructible<Fn>::value, "Guard takes a capture-less function");
    const int n = CallInner(L, fn);
    if (n < 0) return RaisePending(L);
    return n;
}

// Guard with the objects at arguments 1 and 2 (a method's object and an object argument such as
// a stream) pinned as the kit pins its wrapped calls: a finaliser that runs meanwhile (a routing
// function's, a collection's) only marks them dead, and they are destroyed once the call ended.
template <class Fn>
int PinnedGuard(lua_State* L, Fn fn)
{
    static_assert(std::is_trivially_destructible<Fn>::value, "PinnedGuard takes a capture-less function");
    ObjectHeader* self = HeaderAt(L, 1);
    ObjectHeader* other = HeaderAt(L, 2);
    Pin(self);
    Pin(other);
    const int n = CallInner(L, fn);
    Unpin(other);
    Unpin(self);
    if (n < 0) return RaisePending(L);
    return n;
}

// A hand-written method that needs a non-constant object of T: Fn receives it; a missing or
// constant object raises "upvalue 1 is a nil lightuserdata" (the object reaches Fn the way a
// light-userdata upvalue would, and is null there).
//   c.CFunction("Stats", &slb::ObjectMethod<CLuaThread, &StatsLua>);
VYK_EXPORT int RaiseText(lua_State* L, const char* text);
// Fn runs as a guard's function does (inside CallInner, with the object pinned): it raises
// nothing and reports with `return slb::Fail(...)`; the error is raised after the call.
template <class T, int (*Fn)(lua_State*, T*)>
int ObjectMethod(lua_State* L)
{
    void* object = nullptr;
    bool isConst = false;
    ObjectHeader* h = SelfAt(L, 1, InfoOf<T>(), &object, &isConst);
    T* self = static_cast<T*>(object);
    if (!self || isConst) return RaiseText(L, "upvalue 1 is a nil lightuserdata");
    Pin(h);
    const int n = CallInner(L, [self](lua_State* S) { return Fn(S, self); });
    Unpin(h);
    if (n < 0) return RaisePending(L);
    return n;
}

// The kit's type record: upvalue 2 of every wrapped function.
struct TypeRecord {
    const char* signature;
};

template <class F>
struct Wrap;

// The class a function's first parameter names when it is an object pointer or reference.
template <class A, class = void>
struct SelfOf { using Type = void; };
template <class T>
struct SelfOf<T*, std::enable_if_t<kIsObject<T>>> { using Type = std::remove_const_t<T>; };
template <class T>
struct SelfOf<T&, std::enable_if_t<kIsObject<std::remove_const_t<T>>>> { using Type = std::remove_const_t<T>; };

template <class... A>
struct FirstSelf { using Type = void; };
template <class A0, class... A>
struct FirstSelf<A0, A...> { using Type = typename SelfOf<A0>::Type; };

template <class Fn, class R, class... A>
struct WrapFree {
    // asMethod: a free function bound as a method; a missing object gets the method text.
    static int Inner(lua_State* L, bool asMethod)
    {
        using Self = typename FirstSelf<A...>::Type;
        ObjectHeader* self = nullptr;
        if constexpr (!std::is_void<Self>::value) {
            if (asMethod) {
                void* object = nullptr;
                self = SelfAt(L, 1, InfoOf<Self>(), &object, nullptr);
                if (!object)
                    return FailFormat("Expected non-null object(%s) as first argument to method call", InfoOf<Self>()->luaName.c_str());
            }
        }
        (void)asMethod;
        const Fn f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
        Args<A...> args;
        if (!args.Load(L, 1)) return -1;
        PinScope pin(self);
        return PushResultOf<R>(L, self, [&]() -> decltype(auto) { return args.Apply(f); });
    }
};
template <class R, class... A>
struct Wrap<R (*)(A...)> : WrapFree<R (*)(A...), R, A...> {};
template <class R, class... A>
struct Wrap<R (*)(A...) noexcept> : WrapFree<R (*)(A...) noexcept, R, A...> {};

template <class T, bool kConst, class R, class... A>
struct WrapMethod {
    template <class Fn>
    static int Inner(lua_State* L, Fn f)
    {
        void* object = nullptr;
        bool isConst = false;
        ObjectHeader* h = SelfAt(L, 1, InfoOf<T>(), &object, &isConst);
        T* self = static_cast<T*>(object);
        if (!self) return FailFormat("Expected non-null object(%s) as first argument to method call", InfoOf<T>()->luaName.c_str());
        if (isConst && !kConst) return FailFormat("Expected (non-const) Object %s", InfoOf<T>()->luaName.c_str());
        Args<A...> args;
        if (!args.Load(L, 2)) return -1;
        PinScope pin(h);
        return PushResultOf<R>(L, h, [&]() -> decltype(auto) {
            return args.Apply([&](auto&&... a) -> decltype(auto) { return (self->*f)(std::forward<decltype(a)>(a)...); });
        });
    }
};
template <class T, class R, class... A>
struct Wrap<R (T::*)(A...)> {
    using Fn = R (T::*)(A...);
    static int Inner(lua_State* L, bool)
    {
        const Fn f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
        return WrapMethod<T, false, R, A...>::Inner(L, f);
    }
};
template <class T, class R, class... A>
struct Wrap<R (T::*)(A...) const> {
    using Fn = R (T::*)(A...) const;
    static int Inner(lua_State* L, bool)
    {
        const Fn f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
        return WrapMethod<T, true, R, A...>::Inner(L, f);
    }
};

template <class T, class R, class... A>
struct Wrap<R (T::*)(A...) noexcept> {
    using Fn = R (T::*)(A...) noexcept;
    static int Inner(lua_State* L, bool)
    {
        const Fn f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
        return WrapMethod<T, false, R, A...>::Inner(L, f);
    }
};
template <class T, class R, class... A>
struct Wrap<R (T::*)(A...) const noexcept> {
    using Fn = R (T::*)(A...) const noexcept;
    static int Inner(lua_State* L, bool)
    {
        const Fn f = *static_cast<Fn*>(lua_touserdata(L, lua_upvalueindex(1)));
        return WrapMethod<T, true, R, A...>::Inner(L, f);
    }
};

template <class F, bool kAsMethod = false>
int Thunk(lua_State* L)
{
    const int n = CallInner(L, [](lua_State* S) { return Wrap<F>::Inner(S, kAsMethod); });
    if (n < 0) return RaisePending(L);
    return n;
}

// Pushes a wrapped function or method as a closure (upvalues: the pointer, the type record).
template <class F, bool kAsMethod = false>
void PushFunctionPointer(lua_State* L, F f)
{
    static const TypeRecord record{typeid(F).name()};
    void* box = lua_newuserdata(L, sizeof(F));
    std::memcpy(box, &f, sizeof(F));
    lua_pushlightuserdata(L, const_cast<TypeRecord*>(&record));
    lua_pushcclosure(L, &Thunk<F, kAsMethod>, 2);
}
// A function pointer, member-function pointer or capture-less lambda. kAsMethod: a free
// function whose first parameter is the object, called with method syntax.
template <bool kAsMethod = false, class F>
void PushFunction(lua_State* L, F f)
{
    if constexpr (std::is_class<F>::value) // a capture-less lambda: its function pointer
        PushFunctionPointer<decltype(+f), kAsMethod>(L, +f);
    else
        PushFunctionPointer<F, kAsMethod>(L, f);
}

// Namespace filler: the table stays on the stack until Close().
class Namespace {
public:
    Namespace(lua_State* L, const char* path) : L_(L), idx_(OpenNamespace(L, path)) {}
    int Index() const { return idx_; }
    template <class F>
    Namespace& Function(const char* name, F f)
    {
        PushFunction(L_, f);
        lua_setfield(L_, idx_, name);
        return *this;
    }
    Namespace& CFunction(const char* name, lua_CFunction f)
    {
        lua_pushcfunction(L_, f);
        lua_setfield(L_, idx_, name);
        return *this;
    }
    Namespace& Constant(const char* name, lua_Integer v)
    {
        lua_pushinteger(L_, v);
        lua_setfield(L_, idx_, name);
        return *this;
    }
    void Close() { lua_remove(L_, idx_); }

private:
    lua_State* L_;
    int idx_;
};

// Class definitions. Helpers used by Class<T>.
VYK_EXPORT bool OpenClass(lua_State* L, const char* luaName, ClassInfo* info); // true when new
VYK_EXPORT void PushClassTable(lua_State* L, int metatable);
// Counts a field set into the class table of the definition (fields: those set so far).
inline void NoteClassField(ClassInfo* info, int fields)
{
    if (fields > info->classFields.load(std::memory_order_relaxed)) info->classFields.store(fields, std::memory_order_relaxed);
}
VYK_EXPORT void AddBaseTable(lua_State* L, int metatable, int baseMetatable);
VYK_EXPORT void SetCallOperator(lua_State* L, int metatable, lua_CFunction f);

template <class T, class... A>
int ConstructInner(lua_State* L)
{
    Args<A...> args;
    if (!args.Load(L, 1)) return -1;
    T* made = args.Apply([&](auto&&... a) { return PushNew<T>(L, std::forward<decltype(a)>(a)...); });
    return made ? 1 : -1;
}
template <class T, class... A>
int ConstructThunk(lua_State* L)
{
    lua_remove(L, 1); // the class table
    const int n = CallInner(L, [](lua_State* S) { return ConstructInner<T, A...>(S); });
    if (n < 0) return RaisePending(L);
    return n;
}

template <class D, class B>
void* Upcast(void* p)
{
    return static_cast<B*>(static_cast<D*>(p));
}
template <class T>
void DestroyInside(void* p)
{
    static_cast<T*>(p)->~T();
}
template <class T>
void DeleteOwned(void* p)
{
    delete static_cast<T*>(p);
}


template <class T>
class Class {
public:
    Class(lua_State* L, const char* luaName, Definer define) : L_(L)
    {
        ClassInfo* info = InfoOf<T>();
        BeginClass(info, luaName, define, DestroyFn(), DeleteFn());
        isNew_ = OpenClass(L, luaName, info);
        mt_ = lua_gettop(L);
    }
    bool IsNew() const { return isNew_; }
    int Metatable() const { return mt_; }
    static void (*DestroyFn())(void*)
    {
        if constexpr (std::is_destructible<T>::value) return &DestroyInside<T>;
        else return nullptr;
    }
    static void (*DeleteFn())(void*)
    {
        if constexpr (std::is_destructible<T>::value) return &DeleteOwned<T>;
        else return nullptr;
    }

    template <class B>
    Class& Base(Definer defineBase)
    {
        static_assert(std::is_base_of<B, T>::value, "not a base class");
        if (!isNew_) return *this;
        defineBase(L_);
        AddParent(InfoOf<T>(), InfoOf<B>(), &Upcast<T, B>);
        AddBaseTable(L_, mt_, lua_gettop(L_));
        lua_pop(L_, 1);
        return *this;
    }
    template <class... A>
    Class& Constructor()
    {
        if (isNew_) SetCallOperator(L_, mt_, &ConstructThunk<T, A...>);
        return *this;
    }
    Class& CallOperator(lua_CFunction f)
    {
        if (isNew_) SetCallOperator(L_, mt_, f);
        return *this;
    }
    // A member function, or a free function / lambda taking the object first.
    template <class F>
    Class& Method(const char* name, F f) { return Set<true>(name, f); }
    template <class F>
    Class& Static(const char* name, F f) { return Set<false>(name, f); }
    Class& CFunction(const char* name, lua_CFunction f)
    {
        if (!isNew_) return *this;
        PushClassTable(L_, mt_);
        lua_pushcfunction(L_, f);
        lua_setfield(L_, -2, name);
        lua_pop(L_, 1);
        NoteClassField(InfoOf<T>(), ++fields_);
        return *this;
    }
    Class& Constant(const char* name, lua_Integer v)
    {
        if (!isNew_) return *this;
        PushClassTable(L_, mt_);
        lua_pushinteger(L_, v);
        lua_setfield(L_, -2, name);
        lua_pop(L_, 1);
        NoteClassField(InfoOf<T>(), ++fields_);
        return *this;
    }
    // A table of integer constants in the class table, set in the given order.
    Class& ConstantTable(const char* name, std::initializer_list<std::pair<const char*, lua_Integer>> values)
    {
        if (!isNew_) return *this;
        PushClassTable(L_, mt_);
        lua_newtable(L_);
        for (const auto& v : values) {
            lua_pushinteger(L_, v.second);
            lua_setfield(L_, -2, v.first);
        }
        lua_setfield(L_, -2, name);
        lua_pop(L_, 1);
        NoteClassField(InfoOf<T>(), ++fields_);
        return *this;
    }

private:
    template <bool kAsMethod, class F>
    Class& Set(const char* name, F f)
    {
        if (!isNew_) return *this;
        PushClassTable(L_, mt_);
        PushFunction<kAsMethod>(L_, f);
        lua_setfield(L_, -2, name);
        lua_pop(L_, 1);
        NoteClassField(InfoOf<T>(), ++fields_);
        return *this;
    }
    lua_State* L_;
    int mt_;
    bool isNew_;
    int fields_ = 0;
};

// Classes that bind themselves through a registration hook specialise this:
//   template <> struct SLB3::Wrapper<CDom> { static void Register(slb::Class<CDom>& c); };
template <class T>
struct Wrapper;

} // namespace slb
} // namespace VykPlatform

namespace SLB3 = VykPlatform::slb;

#define VYK_SLB_LIGHT_POINTER(TYPE)                                            \
    template <>                                                               \
    struct VykPlatform::slb::IsLightPointer<TYPE> : std::true_type {}
