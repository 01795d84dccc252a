// Registration of the HTTP and MQTT classes in one interpreter.
#include "lua/HttpLua.h"
#include "lua/HttpClassesLua.h"
#include "lua/MqttLua.h"

namespace VykCore {

void HttpLua_Init(lua_State* L)
{
    HttpClassesLua_Define(L); // "SLB.http", "SLB.http.Client", "SLB.http.Server"
    MqttLua_Define(L);        // "SLB.mqtt", "SLB.mqtt.Client", "SLB.mqtt.Server"
}

} // namespace VykCore
