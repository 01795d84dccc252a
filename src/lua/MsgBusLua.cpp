// The Lua forms of a domain's message bus ("SLB.Dom" members).
#include "lua/MsgBusLua.h"
#include "lua/DomLua.h"
#include <string>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

// The bytes of a string argument checked before (converted in place, so no allocation).
std::string ArgBytes(lua_State* L, int idx)
{
    size_t len = 0;
    const char* s = lua_tolstring(L, idx, &len);
    return std::string(s, len);
}

// Checks argument 1 and the string arguments from 2 to lastString (raises from the outer frame).
void CheckArgs(lua_State* L, int lastString)
{
    // Both checks can raise a Lua error, which may leave by a jump. They run here, before the
    // callers enter Guard and build any std::string, so the jump skips no destructor.
    if (!DomSelf(L)) slb::RaisePending(L);
    for (int i = 2; i <= lastString; ++i) luaL_checkstring(L, i);
}

void PushCountOrNil(lua_State* L, unsigned n)
{
    // Zero is told apart from a real count: 3 gives 3, while 0 gives nil and not the number 0.
    if (n)
        lua_pushinteger(L, lua_Integer(n));
    else
        lua_pushnil(L);
}

} // namespace

int DomMsgBusEnqueueLua(lua_State* L)
{
    CheckArgs(L, 3);
    // The lambda captures nothing, so it reads the checked arguments again from the stack. A
    // missing fourth argument counts as false.
    return slb::Guard(L, [](lua_State* L) -> int {
        const unsigned id = DomSelf(L)->MsgBusEnqueue(ArgBytes(L, 2), ArgBytes(L, 3), lua_toboolean(L, 4) != 0);
        lua_pushnumber(L, id);
        return 1;
    });
}

int DomMsgBusDequeueLua(lua_State* L)
{
    CheckArgs(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string message;
        unsigned id = 0;
        const bool taken = DomSelf(L)->MsgBusDequeue(ArgBytes(L, 2), LuaArgUnsigned(L, 3), message, id,
                                                     lua_toboolean(L, 4) != 0);
        // A script that gets false always sees id 0, whatever the call left in it.
        if (!taken) id = 0;
        lua_pushboolean(L, taken);
        // A negative result instead of a count tells Guard that the push failed.
        if (!slb::PushString(L, message)) return -1;
        lua_pushnumber(L, id);
        return 3;
    });
}

int DomMsgBusGetReplyLua(lua_State* L)
{
    CheckArgs(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        std::string reply;
        bool gone = false, timedOut = false;
        const bool received =
            DomSelf(L)->MsgBusGetReply(ArgBytes(L, 2), LuaArgUnsigned(L, 3), LuaArgUnsigned(L, 4), reply, gone, timedOut);
        // The first result has three states: nil when gone, otherwise true or false for received.
        // A plain time-out therefore gives false and "timeout", a reply gives true and its text,
        // and gone with nothing else gives nil and nil.
        if (gone)
            lua_pushnil(L);
        else
            lua_pushboolean(L, received);
        if (received) {
            if (!slb::PushString(L, reply)) return -1;
        } else if (timedOut) {
            if (!slb::PushCString(L, "timeout")) return -1;
        } else {
            lua_pushnil(L);
        }
        return 2;
    });
}

int DomMsgBusQueueLenLua(lua_State* L)
{
    CheckArgs(L, 2);
    return slb::Guard(L, [](lua_State* L) -> int {
        unsigned first = 0, second = 0;
        const unsigned len = DomSelf(L)->MsgBusQueueLen(ArgBytes(L, 2), &first, &second);
        lua_pushinteger(L, lua_Integer(len));
        // Always three results, so a nil here keeps the second count in its place.
        PushCountOrNil(L, first);
        PushCountOrNil(L, second);
        return 3;
    });
}

} // namespace VykCore
