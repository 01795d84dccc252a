// Registration of the HTTP and MQTT classes in one interpreter.
#include "lua/HttpLua.h"
#include "lua/MqttLua.h"

namespace VykCore {

void HttpLua_Init(lua_State* L)
{
    // "SLB.http", "SLB.http.Client" and "SLB.http.Server" are defined here, before the MQTT
    // classes, once their bindings exist.
    MqttLua_Define(L);
}

} // namespace VykCore
