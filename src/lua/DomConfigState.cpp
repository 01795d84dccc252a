// The domain state's part of the security configuration and of the environment. The
// configuration is kept by the object of the agent's module "vyk.Config.Base" in the domain
// state, made by the first store and called through the domain bridge; the environment is a
// table of texts in the domain state.
#include "lua/DomLuaState.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomBridge.h"
#include "common/HashContainers.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

// Shared by the configuration methods below; the ref they pass along tells whether the object
// exists yet (LUA_NOREF before the first store).
const DomObjectSpec kConfigObject = {"return require('vyk.Config.Base')();", "DomPrivateData::ConfigSet", "cfg",
                                     "ConfigSet"};

// The text of a string result (numbers too when asked) up to its first NUL; read without
// converting anything in the state. False for any other value.
bool ResultText(lua_State* L, int idx, bool numbers, std::string& out)
{
    // The type is tested with lua_type because lua_isstring also accepts numbers, and lua_tostring
    // would then turn the stack slot itself into a string.
    if (lua_type(L, idx) == LUA_TSTRING) {
        const char* s = lua_tostring(L, idx);
        // The strlen cuts the text, so "ab\0cd" yields "ab".
        out.assign(s, std::strlen(s));
        return true;
    }
    // The number is formatted into a local buffer, which leaves the value in the state a number.
    if (numbers && lua_type(L, idx) == LUA_TNUMBER) {
        char buf[64];
        std::snprintf(buf, sizeof buf, LUA_NUMBER_FMT, lua_tonumber(L, idx));
        out = buf;
        return true;
    }
    return false;
}

void LogUnexpected(const char* op)
{
    VYK_LOG(wxLOG_Error, "DomPrivateData::%s() - unexpected object type returned.", op);
}

// A Lua error object may be any value, so a non-string is described by its type name instead of
// being converted, which could run a metamethod and raise again.
wxString ErrorObjectText(lua_State* L, int idx)
{
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        return BytesToWxStringKeepingBytes(s, len);
    }
    return wxString::Format("(error object is a %s value)", lua_typename(L, lua_type(L, idx)));
}

// Stores one converted pair; false when memory ran out (nothing thrown into Lua).
bool StoreAttribute(MapStringToString* map, const char* k, size_t kl, const char* v, size_t vl) noexcept
{
    // Exceptions must not unwind through Lua's C frames, so they end here and the caller raises a
    // Lua error once the temporary wxStrings are gone. Keys with the same text, such as 1 and "1",
    // share one entry and the pair visited last wins.
    try {
        (*map)[wxString::FromUTF8(k, kl)] = wxString::FromUTF8(v, vl);
        return true;
    } catch (...) {
        return false;
    }
}

// Arguments: the map (light userdata) and the table; every pair converted as tostring does.
int AttributesStep(lua_State* L)
{
    MapStringToString* map = static_cast<MapStringToString*>(lua_touserdata(L, 1));
    lua_pushnil(L);
    // luaL_tolstring pushes a text copy and leaves the key as it was; converting the key in place
    // would confuse lua_next. The stack grows from key, value to key, value, key text, value text,
    // which is why -2 names the key first and the value next. Popping three leaves the key for the
    // next round.
    while (lua_next(L, 2)) {
        size_t kl = 0, vl = 0;
        const char* k = luaL_tolstring(L, -2, &kl);
        const char* v = luaL_tolstring(L, -2, &vl);
        if (!StoreAttribute(map, k, kl, v, vl)) return luaL_error(L, "not enough memory");
        lua_pop(L, 3);
    }
    return 0;
}

} // namespace

// No lock is taken here by name: the bridge call holds the Lua lock while it lives, which covers
// the condition raised at the end.
bool CDomLuaState::ConfigSet(int& ref, const std::string& xml)
{
    DomBridgeCall call(*this, ref, kConfigObject, "ConfigSet");
    const DomBridgeArg arg = DomBridgeArg::Str(xml);
    // An empty document clears the configuration instead of being stored. Both functions are asked
    // for two results, a success flag and a message.
    if (!call.Loaded() || !call.Call(xml.empty() ? "Clear" : "Store_Internal", true, &arg, 1, 2)) return false;
    // When the flag is false the message goes to the log; a message that is neither string nor
    // number is replaced by its type, for example "(nil)".
    if (!call.ToBoolean(1)) {
        std::string message;
        if (!ResultText(call.L(), call.Result(2), true, message))
            message = std::string("(") + lua_typename(call.L(), lua_type(call.L(), call.Result(2))) + ")";
        VYK_LOG(wxLOG_Error, "DomPrivateData::ConfigSet() - %s", BytesToWxStringKeepingBytes(message.data(), message.size()));
        return false;
    }
    // Still under the Lua lock: a reader woken by the condition sees the new document.
    m_body.ConditionRaiseHaveLock("app.configUpdated");
    return true;
}

// An empty string stands for a missing configuration, a failed call and a result of the wrong type
// alike, so callers cannot tell these from an empty value.
std::string CDomLuaState::ConfigGet(int& ref, const std::string& path)
{
    // Taken before ref is tested, so that a first store on another thread cannot change it between
    // the test and the call. The mutex is recursive, so code below may lock it again on this
    // thread.
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    // Without a stored configuration there is nothing to read, and the module is not loaded just
    // to find that out.
    if (ref == LUA_NOREF) return std::string();
    DomBridgeCall call(*this, ref, kConfigObject, "ConfigGet");
    const DomBridgeArg arg = DomBridgeArg::Str(path);
    std::string out;
    if (!call.Call("Fetch_Internal", true, &arg, 1, 1)) return out;
    if (!ResultText(call.L(), call.Result(1), true, out)) LogUnexpected("ConfigGet");
    return out;
}

// Unlike ConfigGet, a number does not count as a value here, and a result of another type gives
// false without a log line. The value is empty whenever false is returned, except for text cleared
// by nothing else than this first step.
bool CDomLuaState::ConfigGetAttribute(int& ref, const std::string& path, const std::string& attribute,
                                      std::string& value)
{
    value.clear();
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    if (ref == LUA_NOREF) return false;
    DomBridgeCall call(*this, ref, kConfigObject, "ConfigGetAttribute");
    const DomBridgeArg args[] = {DomBridgeArg::Str(path), DomBridgeArg::Str(attribute)};
    if (!call.Call("Fetch_Attribute", true, args, 2, 1)) return false;
    return ResultText(call.L(), call.Result(1), false, value);
}

// True with an empty map means that the table had no pairs; false leaves the map empty too.
bool CDomLuaState::ConfigGetAttributes(int& ref, const std::string& path, MapStringToString& attributes)
{
    attributes.clear();
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    if (ref == LUA_NOREF) return false;
    DomBridgeCall call(*this, ref, kConfigObject, "ConfigGetAttributes");
    const DomBridgeArg arg = DomBridgeArg::Str(path);
    if (!call.Call("Fetch_Attributes", true, &arg, 1, 1)) return false;
    lua_State* L = call.L();
    if (!lua_istable(L, call.Result(1))) return false;
    // The conversions may run the table's metamethods: protected, with the traceback handler.
    if (!lua_checkstack(L, 8)) return false;
    // Restoring this height at the end drops the handler and a possible error message in one step.
    const int top = lua_gettop(L);
    const int handler = m_interp->PushTracebackFunction();
    lua_pushcfunction(L, AttributesStep);
    // The map stays owned by the caller and outlives the protected call, so a bare pointer is
    // enough.
    lua_pushlightuserdata(L, &attributes);
    lua_pushvalue(L, call.Result(1));
    const bool ok = lua_pcall(L, 2, 0, handler) == LUA_OK;
    if (!ok) {
        VYK_LOG(wxLOG_Error, "DomPrivateData::ConfigGetAttributes() - %s", ErrorObjectText(L, -1));
        // Pairs stored before the error are dropped, so a caller does not see half of the
        // attributes.
        attributes.clear();
    }
    lua_settop(L, top);
    return ok;
}

// The bytes of the Fetch_Xml result for path; false (logged when the type is wrong) otherwise.
bool CDomLuaState::ConfigGetXmlText(int& ref, const std::string& path, const char* op, bool wholeString,
                                    std::string& out)
{
    // The lock spans the call and the copy of its result, since the Lua string is read from the
    // shared state.
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    if (ref == LUA_NOREF) return false;
    DomBridgeCall call(*this, ref, kConfigObject, op);
    const DomBridgeArg arg = DomBridgeArg::Str(path);
    if (!call.Call("Fetch_Xml", true, &arg, 1, 1)) return false;
    if (!call.IsString(1)) {
        LogUnexpected(op);
        return false;
    }
    // For a result "ab\0cd" wholeString delivers all five bytes; otherwise the text ends at "ab".
    if (wholeString) {
        out = call.ToBytes(1);
        return true;
    }
    return ResultText(call.L(), call.Result(1), false, out);
}

// No object counts as empty. A failed call or a result that is not a boolean gives false, so false
// also covers the error cases.
bool CDomLuaState::ConfigIsEmpty(int& ref)
{
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    if (ref == LUA_NOREF) return true;
    DomBridgeCall call(*this, ref, kConfigObject, "ConfigIsEmpty");
    if (!call.Call("IsEmpty", true, nullptr, 0, 1)) return false;
    if (!call.IsBoolean(1)) {
        LogUnexpected("ConfigIsEmpty");
        return false;
    }
    return call.ToBoolean(1);
}

// ---- environment ------------------------------------------------------------

namespace {

// Passed to the protected step as light userdata. The pointers are borrowed from EnvGetBytes,
// whose frame outlives the call; found separates a missing variable from one with an empty text.
struct EnvGetJob {
    int ref;
    const std::string* name;
    std::string* value;
    bool found;
};

// Keeps an allocation failure from unwinding through Lua; the step reports it as a Lua error
// instead.
bool AssignBytes(std::string* out, const char* s, size_t n) noexcept
{
    try {
        out->assign(s, n);
        return true;
    } catch (...) {
        return false;
    }
}

int EnvGetStep(lua_State* L)
{
    EnvGetJob* job = static_cast<EnvGetJob*>(lua_touserdata(L, 1));
    // Raw access runs no metamethods. Pushing the name can still raise when memory is short, which
    // is why this runs under lua_pcall.
    lua_rawgeti(L, LUA_REGISTRYINDEX, job->ref);
    lua_pushlstring(L, job->name->data(), job->name->size());
    lua_rawget(L, -2);
    if (lua_type(L, -1) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        if (!AssignBytes(job->value, s, len)) return luaL_error(L, "not enough memory");
        job->found = true;
    }
    return 0;
}

// The entries go in and the registry reference of the new table comes out.
struct EnvSetJob {
    const std::vector<std::pair<std::string, std::string>>* entries;
    int ref;
};

// Builds a complete new table without touching the current one. If a name occurs twice, the later
// entry wins.
int EnvSetStep(lua_State* L)
{
    EnvSetJob* job = static_cast<EnvSetJob*>(lua_touserdata(L, 1));
    const size_t n = job->entries->size();
    // The size is a hint for the hash part: 3 entries reserve 8 places, 20 entries reserve 20.
    lua_createtable(L, 0, n > 8 ? int(n) : 8);
    for (const auto& e : *job->entries) {
        lua_pushlstring(L, e.first.data(), e.first.size());
        lua_pushlstring(L, e.second.data(), e.second.size());
        lua_rawset(L, -3);
    }
    // luaL_ref pops the table and can itself raise, so the reference is handed over as the last
    // step.
    job->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

} // namespace

bool CDomLuaState::EnvGetBytes(const std::string& name, std::string& value)
{
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    EnvGetJob job{m_envRef, &name, &value, false};
    lua_State* L = m_L;
    // Room for the function and its argument; lua_checkstack reports failure by its result instead
    // of raising.
    if (!lua_checkstack(L, 4)) return false;
    lua_pushcfunction(L, EnvGetStep);
    lua_pushlightuserdata(L, &job);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        VYK_LOG(wxLOG_Error, "DomPrivateData::EnvGet() - %s", ErrorObjectText(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return job.found;
}

// Either the whole environment is replaced or, on failure, the old one stays in force.
bool CDomLuaState::EnvSet(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::lock_guard<std::recursive_mutex> lock(m_body.LuaLock());
    lua_State* L = m_L;
    if (!lua_checkstack(L, 6)) return false;
    EnvSetJob job{&entries, LUA_NOREF};
    lua_pushcfunction(L, EnvSetStep);
    lua_pushlightuserdata(L, &job);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        VYK_LOG(wxLOG_Error, "DomPrivateData::EnvSet() - %s", ErrorObjectText(L, -1));
        lua_pop(L, 1);
        return false;
    }
    // The old table is released after the new one is safely referenced; both steps are under the
    // lock, so a reader finds one or the other.
    luaL_unref(L, LUA_REGISTRYINDEX, m_envRef);
    m_envRef = job.ref;
    return true;
}

} // namespace VykCore
