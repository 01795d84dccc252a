#pragma once
// Lua faces of worker threads: the classes "SLB.wx.Thread" and "SLB.Runnable" and the
// root functions of SLB that concern the calling thread.
#include <cstdint>
#include "common/VykExport.h"

struct lua_State;

namespace VykCore {

class CRunnable;

// Head of every userdata that holds a thread object. Storage 1: the object lives in
// the userdata and dies with it; storage 2: borrowed, checked against the thread
// registry by its handle at every use.
struct RunnableUserdata {
    int storage;
    CRunnable* object;
    uint32_t handle;
};
constexpr int kRunnableOwned = 1;
constexpr int kRunnableBorrowed = 2;

// Object metatables carry this field so that subclasses' objects are accepted.
constexpr const char* kRunnableMetaField = "__runnable";

// The live thread of the object at idx, or null (not such an object, or a borrowed
// object whose thread is gone).
VYK_EXPORT CRunnable* LuaToRunnable(lua_State* L, int idx);
// Pushes a borrowed "SLB.Runnable" object, or nil for null.
VYK_EXPORT void LuaPushRunnable(lua_State* L, CRunnable* thread);
// Class definers: define the class when its metatable does not exist yet and leave
// the metatable on the stack.
VYK_EXPORT void DefineWxThreadClass(lua_State* L);
VYK_EXPORT void DefineRunnableClass(lua_State* L);
// Root functions of SLB that concern the calling thread ("ThreadTimes" is ThreadTimesLua).
int PauseLua(lua_State* L);
int ShouldExitLua(lua_State* L);
int ShouldExitChannelLua(lua_State* L);
int SleepLua(lua_State* L);

} // namespace VykCore
