// The Lua classes "SLB.mqtt", "SLB.mqtt.Client" and "SLB.mqtt.Server".
//
// Subscriptions: the client's user value is a table mapping each subscribed filter to its Lua
// function. The native client calls back while one of its Lua methods runs (Serve, Connect,
// Publish, Subscribe); each of those methods records, for its duration, which client runs on
// which Lua thread, so that a callback always calls into the thread that is running it (a
// subscription made in one coroutine and served in another is still served in the running
// one). A callback runs under lua_pcall inside native frames: whatever it does (raise, yield,
// collect its own client) ends in its pcall and is logged; nothing unwinds through the client.
#include "lua/MqttLua.h"

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include <wx/stream.h>

#include "http/MQTT.h"
#include "http/MQTTServer.h"
#include "logging/Log.h"
#include "lua/WxStreamLua.h"
#include "slb/Slb.h"

namespace slb = VykPlatform::slb;

namespace VykCore {

namespace {

const char kMqttObject[] = "Invalid object for this method - vyk.mqtt expected";
const char kClientObject[] = "Invalid object for this method - vyk.mqtt.Client expected";
const char kServerObject[] = "Invalid object for this method - vyk.mqtt.Server expected";

std::string Utf8(const wxString& text)
{
    const wxScopedCharBuffer b = text.utf8_str();
    return std::string(b.data(), b.length());
}

// Lua bytes as text of one character per byte (the form the client publishes).
wxString BytesAsLatin1(const char* data, size_t size)
{
    if (!data || size == 0) return wxString();
    return wxString(data, wxConvISO8859_1, size);
}

// Text of one character per byte back to the bytes (characters above U+00FF cannot occur in a
// received payload; they would keep their low byte).
std::string Latin1AsBytes(const wxString& text)
{
    std::string out;
    out.reserve(text.length());
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
        out.push_back(static_cast<char>((*it).GetValue() & 0xff));
    return out;
}

// A Lua number as an int: the fraction cut off, kept within the range of int (NaN 0).
int NumberToIntClamped(lua_Number n)
{
    if (std::isnan(n)) return 0;
    if (n >= lua_Number(INT_MAX)) return INT_MAX;
    if (n <= lua_Number(INT_MIN)) return INT_MIN;
    return int(n);
}

bool IsIntegerNumber(lua_State* L, int idx)
{
    if (lua_type(L, idx) != LUA_TNUMBER) return false;
    const lua_Number n = lua_tonumber(L, idx);
    return std::isfinite(n) && std::floor(n) == n;
}

// ---- own methods: the object check, then the work in a guarded frame with the object pinned --

// The non-constant object of T at index 1, or null; *header its userdata header.
template <class T>
T* SelfOf(lua_State* L, slb::ObjectHeader** header)
{
    void* object = nullptr;
    bool isConst = false;
    *header = slb::SelfAt(L, 1, slb::InfoOf<T>(), &object, &isConst);
    return isConst ? nullptr : static_cast<T*>(object);
}

// Runs Fn(L, self) as a guard's function does, with the object pinned (a script that runs the
// object's finaliser meanwhile only marks it dead; it is destroyed after the call).
template <class T, int (*Fn)(lua_State*, T*)>
int RunPinned(lua_State* L, T* self, slb::ObjectHeader* header)
{
    slb::Pin(header);
    const int n = slb::CallInner(L, [self](lua_State* S) { return Fn(S, self); });
    slb::Unpin(header);
    if (n < 0) return slb::RaisePending(L);
    return n;
}

// Pushes true, or false and the object's last error.
int PushOutcome(lua_State* L, CMQTT* self, bool ok)
{
    if (ok) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushboolean(L, 0);
    return slb::PushText(L, self->GetLastError()) ? 2 : -1;
}

// Leaves the three credential values (pipe path, user, password) at the top of the stack: the
// fields "Addr", "User" and "Pass" of the table at idx, or the values at idx, idx+1, idx+2.
// Raises only as a field lookup does; returns the index of the first value.
int PushCredentialValues(lua_State* L, int idx)
{
    if (lua_istable(L, idx)) {
        lua_settop(L, idx);
        lua_getfield(L, idx, "Addr");
        lua_getfield(L, idx, "User");
        lua_getfield(L, idx, "Pass");
        return idx + 1;
    }
    lua_settop(L, idx + 2);
    return idx;
}

// ---- subscription callbacks ----

// A Lua method of a client running on a Lua thread; the innermost one of each client is where
// its callbacks run.
struct RunningCall {
    CMQTTClient* client;
    lua_State* L;
    RunningCall* outer;
};
thread_local RunningCall* t_running = nullptr;

class RunningScope {
public:
    RunningScope(CMQTTClient* client, lua_State* L) : m_call{client, L, t_running} { t_running = &m_call; }
    ~RunningScope() { t_running = m_call.outer; }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    RunningCall m_call;
};

lua_State* RunningState(const CMQTTClient* client)
{
    for (RunningCall* c = t_running; c; c = c->outer)
        if (c->client == client) return c->L;
    return nullptr;
}

struct MessageJob {
    const std::string* filter;
    const std::string* topic;
    const std::string* payload;
    int qos;
};

// Pushes the filter key (protected step).
void PushKeyStep(lua_State* L, void* ctx)
{
    const std::string* key = static_cast<const std::string*>(ctx);
    lua_pushlstring(L, key->data(), key->size());
}

// Pushes the message table (protected step).
void PushMessageStep(lua_State* L, void* ctx)
{
    const MessageJob* job = static_cast<const MessageJob*>(ctx);
    lua_createtable(L, 0, 4);
    lua_pushlstring(L, job->filter->data(), job->filter->size());
    lua_setfield(L, -2, "filter");
    lua_pushlstring(L, job->topic->data(), job->topic->size());
    lua_setfield(L, -2, "topic");
    lua_pushlstring(L, job->payload->data(), job->payload->size());
    lua_setfield(L, -2, "payload");
    lua_pushinteger(L, job->qos);
    lua_setfield(L, -2, "qos");
}

// Calls the Lua function of the message's filter in the running thread of the client. Runs
// inside the client's native frames: it never raises, and leaves the Lua stack as it found it.
void OnMessage(const MQTTMessage* message, void* user)
{
    CMQTTClient* client = static_cast<CMQTTClient*>(user);
    lua_State* L = client ? RunningState(client) : nullptr;
    if (!L || !message) {
        VYK_LOG(wxLOG_Error, "Invalid Lua interpreter");
        return;
    }
    const int top = lua_gettop(L);
    slb::ObjectHeader* header = slb::HeaderAt(L, 1);
    if (!header || header->object == nullptr ||
        slb::ObjectOf(header, slb::InfoOf<CMQTTClient>(), nullptr) != client) {
        // Only a dead object (its finaliser run by a script) still holds its pointer here.
        if (header && (header->flags & slb::kDead)) {
            client->Cancel();
            return;
        }
        VYK_LOG(wxLOG_Error, "Invalid Lua interpreter");
        return;
    }
    if (!lua_checkstack(L, 6)) {
        VYK_LOG(wxLOG_Error, "Error calling a regsitered callback for '%s'", message->filter);
        return;
    }
    lua_getuservalue(L, 1);
    if (!lua_istable(L, -1)) {
        lua_settop(L, top);
        VYK_LOG(wxLOG_Error, "Invalid uservalue - table expected");
        return;
    }
    const std::string filter = Utf8(message->filter);
    if (!slb::Protect(L, &PushKeyStep, const_cast<std::string*>(&filter))) {
        lua_settop(L, top);
        VYK_LOG(wxLOG_Error, "Error calling a regsitered callback for '%s'", message->filter);
        return;
    }
    lua_rawget(L, -2);
    if (lua_type(L, -1) != LUA_TFUNCTION) {
        lua_settop(L, top);
        VYK_LOG(wxLOG_Error, "Invalid uservalue - function expected");
        return;
    }
    const std::string topic = Utf8(message->topic);
    const std::string payload = Latin1AsBytes(message->payload);
    MessageJob job{&filter, &topic, &payload, message->qos};
    bool called = slb::Protect(L, &PushMessageStep, &job);
    if (called) called = lua_pcall(L, 1, 0, 0) == LUA_OK;
    // The error value (whatever it is) is dropped with the rest.
    lua_settop(L, top);
    if (!called) VYK_LOG(wxLOG_Error, "Error calling a regsitered callback for '%s'", message->filter);
    // A callback that ran its own client's finaliser: serving ends, the object goes afterwards.
    if (header->flags & slb::kDead) client->Cancel();
}

// ---- SLB.mqtt ----

int SetTokenInner(lua_State* L, CMQTT* self)
{
    const int first = lua_gettop(L) - 2;
    self->SetToken(LuaToWxString(L, first), LuaToWxString(L, first + 1), LuaToWxString(L, first + 2));
    return 0;
}

int SetTokenLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTT* self = SelfOf<CMQTT>(L, &header);
    if (!self) return slb::RaiseText(L, kMqttObject);
    PushCredentialValues(L, 2);
    return RunPinned<CMQTT, &SetTokenInner>(L, self, header);
}

// ---- SLB.mqtt.Client ----

// SLB.mqtt.Client(clientId, timeoutMs): a missing time-out waits without limit.
int NewClientLua(lua_State* L)
{
    lua_remove(L, 1); // the class table
    return slb::Guard(L, [](lua_State* S) -> int {
        const int timeout = lua_type(S, 2) == LUA_TNUMBER ? NumberToIntClamped(lua_tonumber(S, 2)) : -1;
        return slb::PushNew<CMQTTClient>(S, LuaToWxString(S, 1), timeout) ? 1 : -1;
    });
}

int SetAuthLua(lua_State* L)
{
    PushCredentialValues(L, 1);
    return slb::Guard(L, [](lua_State* S) -> int {
        const int first = lua_gettop(S) - 2;
        wxString values[3];
        for (int i = 0; i < 3; ++i) {
            if (!lua_isstring(S, first + i) || !LuaToWxStringChecked(S, first + i, values[i])) {
                lua_pushboolean(S, 0);
                return 1;
            }
        }
        lua_pushboolean(S, CMQTTClient::SetAuth(values[0], values[1], values[2]));
        return 1;
    });
}

int GetAuthLua(lua_State* L)
{
    return slb::Guard(L, [](lua_State* S) -> int {
        wxString path, user, password;
        if (!CMQTTClient::GetAuth(path, user, password)) {
            lua_pushboolean(S, 0);
            return 1;
        }
        lua_pushboolean(S, 1);
        if (!slb::PushText(S, path) || !slb::PushText(S, user) || !slb::PushText(S, password)) return -1;
        return 4;
    });
}

bool ConnectClient(CMQTTClient& client, lua_State* L)
{
    RunningScope running(&client, L);
    return client.Connect();
}

int PublishInner(lua_State* L, CMQTTClient* self)
{
    const int qos = NumberToIntClamped(lua_tonumber(L, 2));
    const wxString topic = LuaToWxString(L, 3);
    size_t size = 0;
    const char* data = slb::ToBytes(L, 4, &size);
    const wxString payload = BytesAsLatin1(data, size);
    RunningScope running(self, L);
    const bool ok = self->Publish(qos, topic, payload);
    return PushOutcome(L, self, ok);
}

int PublishLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTTClient* self = SelfOf<CMQTTClient>(L, &header);
    if (!self) return slb::RaiseText(L, kClientObject);
    if (!IsIntegerNumber(L, 2)) return luaL_argerror(L, 2, "Invalid object - integer expected");
    if (!lua_isstring(L, 3)) return luaL_argerror(L, 3, "Invalid object - string expected");
    if (!lua_isstring(L, 4)) return luaL_argerror(L, 4, "Invalid object - string expected");
    lua_settop(L, 4);
    return RunPinned<CMQTTClient, &PublishInner>(L, self, header);
}

int ServeInner(lua_State* L, CMQTTClient* self)
{
    const int ms = lua_type(L, 2) == LUA_TNUMBER ? NumberToIntClamped(lua_tonumber(L, 2)) : -1;
    RunningScope running(self, L);
    const bool ok = self->Serve(ms);
    return PushOutcome(L, self, ok);
}

int ServeLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTTClient* self = SelfOf<CMQTTClient>(L, &header);
    if (!self) return slb::RaiseText(L, kClientObject);
    return RunPinned<CMQTTClient, &ServeInner>(L, self, header);
}

// On success: the filter's key (as the callback looks it up) and true; else false and the error.
int SubscribeInner(lua_State* L, CMQTTClient* self)
{
    const wxString filter = LuaToWxString(L, 2);
    bool ok = false;
    {
        RunningScope running(self, L);
        ok = self->Subscribe(filter, &OnMessage, self);
    }
    if (!ok) return PushOutcome(L, self, false);
    if (!slb::PushText(L, filter)) return -1;
    lua_pushboolean(L, 1);
    return 2;
}

int SubscribeLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTTClient* self = SelfOf<CMQTTClient>(L, &header);
    if (!self) return slb::RaiseText(L, kClientObject);
    if (!lua_isstring(L, 2)) return luaL_argerror(L, 2, "Invalid object - string expected");
    if (lua_type(L, 3) != LUA_TFUNCTION) return luaL_argerror(L, 3, "Invalid object - function expected");
    lua_settop(L, 3);
    RunPinned<CMQTTClient, &SubscribeInner>(L, self, header);
    if (!lua_toboolean(L, 4)) return 2;
    // Subscribed: user value[filter] = the function (a new table when there is none).
    lua_getuservalue(L, 1);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setuservalue(L, 1);
    }
    lua_pushvalue(L, 4);
    lua_pushvalue(L, 3);
    lua_rawset(L, -3);
    lua_pushboolean(L, 1);
    return 1;
}

// ---- SLB.mqtt.Server ----

// Pushes the table name -> value of the received headers (protected step).
struct HeadersJob {
    const std::string* pairs; // name, value, name, value...
    size_t count;
};
void PushHeadersStep(lua_State* L, void* ctx)
{
    const HeadersJob* job = static_cast<const HeadersJob*>(ctx);
    lua_createtable(L, 0, int(job->count / 2));
    for (size_t i = 0; i + 1 < job->count; i += 2) {
        lua_pushlstring(L, job->pairs[i].data(), job->pairs[i].size());
        lua_pushlstring(L, job->pairs[i + 1].data(), job->pairs[i + 1].size());
        lua_rawset(L, -3);
    }
}

int ReceivedHeadersInner(lua_State* L, CMQTTServer* self)
{
    MapStringToString headers;
    self->GetReceivedHeaders(headers);
    std::vector<std::string> pairs;
    pairs.reserve(headers.size() * 2);
    for (MapStringToString::const_iterator it = headers.begin(); it != headers.end(); ++it) {
        pairs.push_back(Utf8(it->first.Lower()));
        pairs.push_back(Utf8(it->second));
    }
    HeadersJob job{pairs.data(), pairs.size()};
    return slb::Protect(L, &PushHeadersStep, &job) ? 1 : -1;
}

int GetReceivedHeadersLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTTServer* self = SelfOf<CMQTTServer>(L, &header);
    if (!self) return slb::RaiseText(L, kServerObject);
    const bool withPattern = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER;
    lua_settop(L, 2);
    RunPinned<CMQTTServer, &ReceivedHeadersInner>(L, self, header);
    if (!withPattern) return 1;
    // Filtered through string.match (called as it stands: a bad pattern raises its error).
    const int all = lua_gettop(L);
    lua_newtable(L);
    const int result = lua_gettop(L);
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "match");
    const int match = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, all)) {
        lua_pushvalue(L, match);
        lua_pushvalue(L, -3);
        lua_pushvalue(L, 2);
        lua_call(L, 2, 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 2);
            continue;
        }
        lua_pushvalue(L, -2);
        lua_rawset(L, result);
        lua_pop(L, 1);
    }
    lua_settop(L, result);
    return 1;
}

int IsCompressionDisabledLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    if (!SelfOf<CMQTTServer>(L, &header)) return slb::RaiseText(L, kServerObject);
    lua_pushboolean(L, 0);
    return 1;
}

int ReadContentInner(lua_State* L, CMQTTServer* self)
{
    wxOutputStream* out = slb::Get<wxOutputStream>(L, 2);
    if (!out) return slb::FailArg(2, "Invalid object - wxOutputStream expected");
    // The stream may call into Lua (a routed stream): it stays alive until the end of the call.
    slb::PinScope pin(slb::HeaderAt(L, 2));
    int status = 0;
    wxString text;
    const bool ok = self->ReadContent(*out, status, text);
    lua_pushboolean(L, ok);
    lua_pushinteger(L, status);
    return slb::PushText(L, text) ? 3 : -1;
}

int ReadContentLua(lua_State* L)
{
    slb::ObjectHeader* header = nullptr;
    CMQTTServer* self = SelfOf<CMQTTServer>(L, &header);
    if (!self) return slb::RaiseText(L, kServerObject);
    bool isConst = false;
    if (!slb::Get<wxOutputStream>(L, 2, &isConst) || isConst)
        return luaL_argerror(L, 2, "Invalid object - wxOutputStream expected");
    return RunPinned<CMQTTServer, &ReadContentInner>(L, self, header);
}

bool RespondWithBody(CMQTTServer& server, int status, const wxString& text, wxInputStream& body, lua_State* L)
{
    // The body may call into Lua (a routed stream): it stays alive until the end of the call.
    slb::PinScope pin(slb::HeaderAt(L, 4));
    return server.Respond(status, text, body);
}

bool RespondSimple(CMQTTServer& server, int status, const wxString& text)
{
    return server.Respond(status, text);
}

} // namespace

void DefineMQTTClass(lua_State* L)
{
    slb::Class<CMQTT> c(L, "SLB.mqtt", DefineMQTTClass);
    if (!c.IsNew()) return;
    c.Method("GetLastError", &CMQTT::GetLastError)
        .CFunction("SetToken", &SetTokenLua)
        .Method("ShouldCloseConnection", &CMQTT::ShouldCloseConnection)
        .Method("Cancel", &CMQTT::Cancel);
}

void DefineMQTTClientClass(lua_State* L)
{
    slb::Class<CMQTTClient> c(L, "SLB.mqtt.Client", DefineMQTTClientClass);
    if (!c.IsNew()) return;
    c.Base<CMQTT>(DefineMQTTClass)
        .CallOperator(&NewClientLua)
        .CFunction("SetAuth", &SetAuthLua)
        .CFunction("GetAuth", &GetAuthLua)
        .Method("Connect", &ConnectClient)
        .Method("Disconnect", &CMQTTClient::Disconnect)
        .Method("IsConnected", &CMQTTClient::IsConnected)
        .CFunction("Publish", &PublishLua)
        .CFunction("Serve", &ServeLua)
        .CFunction("Subscribe", &SubscribeLua);
}

void DefineMQTTServerClass(lua_State* L)
{
    slb::Class<CMQTTServer> c(L, "SLB.mqtt.Server", DefineMQTTServerClass);
    if (!c.IsNew()) return;
    // The stream classes its members take, so that their errors name them.
    DefineInputStreamClass(L);
    lua_pop(L, 1);
    DefineOutputStreamClass(L);
    lua_pop(L, 1);
    c.Constructor<const wxString&>()
        .Method("AddHTTPHeader", &CMQTTServer::AddHTTPHeader)
        .Method("Disconnect", &CMQTTServer::Disconnect)
        .Method("GetPeerCertificate", [](CMQTTServer&) { return 0; })
        .Method("GetReceivedCommand", &CMQTTServer::GetReceivedCommand)
        .Method("GetReceivedCommandURL", &CMQTTServer::GetReceivedCommandURL)
        .Method("GetReceivedContentLength", &CMQTTServer::GetReceivedContentLength)
        .Method("GetReceivedHeader", static_cast<wxString (CMQTTServer::*)(const wxString&)>(&CMQTTServer::GetReceivedHeader))
        .CFunction("GetReceivedHeaders", &GetReceivedHeadersLua)
        .Static("HasToken", &CMQTTServer::HasToken)
        .CFunction("IsCompressionDisabled", &IsCompressionDisabledLua)
        .Method("IsConnected", &CMQTTServer::IsConnected)
        .Method("ReadCommand", &CMQTTServer::ReadCommand)
        .CFunction("ReadContent", &ReadContentLua)
        .Method("ReadHeaders", &CMQTTServer::ReadHeaders)
        .Method("RemoveHTTPHeader", &CMQTTServer::RemoveHTTPHeader)
        .Method("Respond", &RespondWithBody)
        .Method("RespondSimple", &RespondSimple)
        .Method("SetToken", &CMQTTServer::SetToken)
        .Method("SetUserAgent", &CMQTTServer::SetUserAgent)
        .Method("ShouldCloseConnection", &CMQTTServer::ShouldCloseConnection);
}

void MqttLua_Define(lua_State* L)
{
    DefineMQTTClass(L);
    lua_pop(L, 1);
    DefineMQTTClientClass(L);
    lua_pop(L, 1);
    DefineMQTTServerClass(L);
    lua_pop(L, 1);
}

} // namespace VykCore
