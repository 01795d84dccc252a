/*
 * Lets native code call functions of Lua objects kept in a domain's interpreter state. A
 * DomBridgeCall takes the domain's Lua lock and has DomLoadObject run the object's script once,
 * keeping the object as a registry reference in a variable of the caller. Each call then goes
 * through Run, which passes a CallJob to CallStep under lua_pcall. Results stay on the Lua stack
 * until the next call or the destructor, which restores the stack and releases the lock.
 */
#include "lua/DomBridge.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomLuaState.h"
#include "common/StringUtil.h"
#include "logging/Log.h"
#include "lua/LuaInterpreter.h"
#include <wx/debug.h>
#include <cstdint>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

// Text of a Lua error object, for the log (UTF-8; other bytes kept as escapes).
wxString ErrorText(lua_State* L, int idx)
{
    // Runs outside any protected call, so it avoids what could raise: a number is formatted
    // without converting it in place, and other values are described by type without calling
    // "__tostring".
    if (lua_type(L, idx) == LUA_TSTRING) {
        size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        return BytesToWxStringKeepingBytes(s, len);
    }
    if (lua_type(L, idx) == LUA_TNUMBER) return wxString::Format("%.14g", lua_tonumber(L, idx));
    return wxString::Format("(error object is a %s value)", lua_typename(L, lua_type(L, idx)));
}

// What the protected part of a call needs; everything that may allocate in the domain
// state (strings, field look-ups, metamethods) runs inside the protected call.
struct CallJob {
    int ref;
    const char* field;
    bool method;
    // Borrowed, like the field name: both must stay valid until lua_pcall in Run returns.
    const DomBridgeArg* args;
    int nargs;
    bool optional;  // a method the object lacks is no error: the call gives no results
};

int CallStep(lua_State* L)
{
    const CallJob* job = static_cast<const CallJob*>(lua_touserdata(L, 1));
    // Clearing the stack drops the pointer argument but not the job, which lives in Run's frame.
    // The object then lands at index 1 and the function at index 2.
    lua_settop(L, 0);
    luaL_checkstack(L, job->nargs + 4, "bridge call");
    lua_rawgeti(L, LUA_REGISTRYINDEX, job->ref);
    if (job->method) {
        lua_getfield(L, 1, job->field);
        // With no values returned, lua_pcall fills all the requested results with nil, so the
        // caller still finds nresults slots.
        if (job->optional && lua_isnil(L, -1)) return 0;
        lua_pushvalue(L, 1);
    } else {
        if (!lua_istable(L, 1)) return luaL_error(L, "object is not a table");
        lua_pushstring(L, job->field);
        // The raw read ignores metatables. A missing field yields nil, and lua_call then raises
        // the error that Run logs.
        lua_rawget(L, 1);
    }
    for (int i = 0; i < job->nargs; ++i) {
        const DomBridgeArg& a = job->args[i];
        switch (a.kind) {
        case DomBridgeArg::Text: lua_pushlstring(L, a.text->data(), a.text->size()); break;
        case DomBridgeArg::Boolean: lua_pushboolean(L, a.boolean); break;
        case DomBridgeArg::Number: lua_pushnumber(L, a.number); break;
        }
    }
    lua_call(L, job->nargs + (job->method ? 1 : 0), LUA_MULTRET);
    // The call has consumed the function and its arguments, leaving the object and the results.
    // With two results the top is 3 and 2 is returned.
    return lua_gettop(L) - 1;
}

// Keeps the object at the top: a registry reference and the global.
struct StoreJob {
    int ref;
    const char* global;
};

// Setting a global and making a reference can both raise, hence the protected call. Argument 1 is
// the job and argument 2 the object.
int StoreStep(lua_State* L)
{
    StoreJob* job = static_cast<StoreJob*>(lua_touserdata(L, 1));
    lua_pushvalue(L, 2);
    lua_setglobal(L, job->global);
    lua_pushvalue(L, 2);
    job->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

} // namespace

bool DomLoadObject(CDomLuaState& state, int& ref, const DomObjectSpec& spec)
{
    // Any other value means that the object is already loaded, and the script is not run again.
    if (ref != LUA_NOREF) return true;
    lua_State* L = state.L();
    const int top = lua_gettop(L);
    if (!lua_checkstack(L, 4)) return false;
    const int status = state.Interpreter()->RunScript(wxString::FromUTF8(spec.chunk), 0, 1,
                                                     wxString::FromUTF8(spec.chunkName));
    if (status != 0) {
        lua_settop(L, top);
        return false;
    }
    bool ok = false;
    if (lua_istable(L, -1)) {
        StoreJob job{LUA_NOREF, spec.global};
        lua_pushcfunction(L, StoreStep);
        lua_pushlightuserdata(L, &job);
        // The function and the job pointer now lie above the object, which puts it at -3.
        lua_pushvalue(L, -3);
        if (lua_pcall(L, 2, 0, 0) == LUA_OK && job.ref != LUA_NOREF && job.ref != LUA_REFNIL) {
            ref = job.ref;
            ok = true;
        } else {
            VYK_LOG(wxLOG_Error, "DomPrivateData::%s() - %s", spec.initName, ErrorText(L, -1));
        }
    } else {
        VYK_LOG(wxLOG_Error, "DomPrivateData::%s() - unexpected object type returned.", spec.initName);
    }
    lua_settop(L, top);
    return ok;
}

DomBridgeCall::DomBridgeCall(CDomLuaState& state, int& ref, const DomObjectSpec& spec, const char* opName)
    : m_state(state), m_L(state.L()), m_ref(ref), m_opName(opName)
{
    // The lock comes before the first look at the stack, because the height noted next is
    // meaningful only while no other thread uses this state.
    m_state.Body().LuaLock().lock();
    m_top = lua_gettop(m_L);
    m_loaded = DomLoadObject(m_state, m_ref, spec);
}

DomBridgeCall::~DomBridgeCall()
{
    // After a failed call or none at all m_pushed is 0 and nothing is popped. The check below
    // catches values that a user of L() left behind.
    lua_pop(m_L, m_pushed);
    if (lua_gettop(m_L) != m_top) {
        wxFAIL_MSG("Lua stack isn't balanced");
        lua_settop(m_L, m_top);
    }
    m_state.Body().LuaLock().unlock();
}

bool DomBridgeCall::Call(const char* field, bool method, const DomBridgeArg* args, int nargs, int nresults)
{
    return Run(field, method, false, args, nargs, nresults);
}

bool DomBridgeCall::CallIfPresent(const char* field, const DomBridgeArg* args, int nargs, int nresults)
{
    return Run(field, true, true, args, nargs, nresults);
}

bool DomBridgeCall::Run(const char* field, bool method, bool optional, const DomBridgeArg* args, int nargs,
                        int nresults)
{
    // A new call discards the previous results, so they must be read or copied before it.
    lua_pop(m_L, m_pushed);
    m_pushed = 0;
    m_results = 0;
    // On failure m_results stays 0 and Result() gives no usable index; results may be read after a
    // true return alone.
    if (!m_loaded || !lua_checkstack(m_L, nresults + 4)) return false;
    CallJob job{m_ref, field, method, args, nargs, optional};
    const int handler = m_state.Interpreter()->PushTracebackFunction();
    lua_pushcfunction(m_L, CallStep);
    lua_pushlightuserdata(m_L, &job);
    if (lua_pcall(m_L, 1, nresults, handler) != LUA_OK) {
        VYK_LOG(wxLOG_Error, "DomPrivateData::%s() - %s", m_opName, ErrorText(m_L, -1));
        lua_pop(m_L, 2);  // the error and the handler
        return false;
    }
    // The results replace the function and its argument, directly above the handler. With the
    // handler at index 5 and two results, they are at 6 and 7, and three slots are popped later.
    m_pushed = 1 + nresults;
    m_results = handler + 1;
    return true;
}

// A strict type test: a number does not count as a string, and ToBytes gives empty text for it.
bool DomBridgeCall::IsString(int i) const { return lua_type(m_L, Result(i)) == LUA_TSTRING; }
bool DomBridgeCall::IsBoolean(int i) const { return lua_type(m_L, Result(i)) == LUA_TBOOLEAN; }
// Follows Lua's truth rule: nil and false are false, while 0 and the empty string are true.
// IsBoolean tells a real boolean apart.
bool DomBridgeCall::ToBoolean(int i) const { return lua_toboolean(m_L, Result(i)) != 0; }

std::string DomBridgeCall::ToBytes(int i) const
{
    if (!IsString(i)) return std::string();
    size_t len = 0;
    const char* s = lua_tolstring(m_L, Result(i), &len);
    return std::string(s, len);
}

} // namespace VykCore
