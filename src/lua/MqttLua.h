#pragma once
// Lua classes of the MQTT channels: "SLB.mqtt" (CMQTT), "SLB.mqtt.Client" (CMQTTClient, with
// the process-wide credentials, publishing, serving and subscriptions whose Lua functions live
// in the object's user value) and "SLB.mqtt.Server" (CMQTTServer, the HTTP-like command server).
// Each definer builds its class once per Lua state and leaves the class metatable on the stack.
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

VYK_EXPORT void DefineMQTTClass(lua_State* L);
VYK_EXPORT void DefineMQTTClientClass(lua_State* L);
VYK_EXPORT void DefineMQTTServerClass(lua_State* L);
// Defines the three classes in this order, leaving nothing on the stack.
VYK_EXPORT void MqttLua_Define(lua_State* L);

} // namespace VykCore
