#pragma once
// Lua faces of worker threads: the classes "SLB.wx.Thread" and "SLB.Runnable" and the
// root functions of SLB that concern the calling thread.
#include <cstddef>
#include <cstdint>
#include "platform/Export.h"
#include "platform/Event.h"

extern "C" {
#include <lua.h>
}

namespace VykCore {

class CRunnable;

// The live thread of the object at idx, or null (not such an object, or a borrowed
// object whose thread is gone).
VYK_EXPORT CRunnable* LuaToRunnable(lua_State* L, int idx);
// Pushes a borrowed "SLB.Runnable" object, or nil for null; protected: false with the
// error pending and nothing pushed when the object cannot be made.
VYK_EXPORT bool LuaPushRunnable(lua_State* L, CRunnable* thread);
// Class definers: define the class when its metatable does not exist yet and leave
// the metatable on the stack.
VYK_EXPORT void DefineWxThreadClass(lua_State* L);
VYK_EXPORT void DefineRunnableClass(lua_State* L);
// The event that a script hands over as a handle: a light userdata from
// "ShouldExitChannel" or an integer, looked up in the platform's event registry;
// none for anything else or a number that names no event.
VYK_EXPORT VykPlatform::VykEventPtr LuaToEvent(lua_State* L, int idx);

// Sets number fields of the table on top (raising: run it protected).
struct NumberField {
    const char* key;
    lua_Number value;
};
VYK_EXPORT void SetNumberFields(lua_State* L, const NumberField* fields, size_t count);

// Root functions of SLB that concern the calling thread.
// "ThreadTimes": array of one table per live worker thread: "name", "lifetime(ms)",
// "cputime(ms)", "tid" and, when the lifetime is not 0, "cpu(%)".
VYK_EXPORT int ThreadTimesLua(lua_State* L);
VYK_EXPORT int PauseLua(lua_State* L);
VYK_EXPORT int ShouldExitLua(lua_State* L);
VYK_EXPORT int ShouldExitChannelLua(lua_State* L);
VYK_EXPORT int SleepLua(lua_State* L);

} // namespace VykCore
