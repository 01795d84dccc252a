#pragma once
// The Lua forms of a domain's message bus ("SLB.Dom" members).
#include "lua/DomLua.h"

namespace VykCore {

// "MsgBusEnqueue"(dom, queue, message, flag), "MsgBusDequeue"(dom, queue, ms, flag),
// "MsgBusGetReply"(dom, queue, id, ms) and "MsgBusQueueLen"(dom, queue). Time-outs in ms: 0 no
// wait, 0xFFFFFFFF no limit.
int DomMsgBusEnqueueLua(lua_State* L);
int DomMsgBusDequeueLua(lua_State* L);
int DomMsgBusGetReplyLua(lua_State* L);
int DomMsgBusQueueLenLua(lua_State* L);

} // namespace VykCore
