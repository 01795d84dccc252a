#pragma once
// The HTTP and MQTT classes of scripts: "SLB.http", "SLB.http.Client", "SLB.http.Server",
// "SLB.mqtt", "SLB.mqtt.Client" and "SLB.mqtt.Server".
#include "platform/Export.h"

struct lua_State;

namespace VykCore {

// Defines the six classes (each once per interpreter), leaving nothing on the stack.
VYK_EXPORT void HttpLua_Init(lua_State* L);

} // namespace VykCore
