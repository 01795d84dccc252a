#include "lua/DomLuaState.h"
#include "common/domain/DomainPrivate.h"
#include "lua/DomBridge.h"
#include "lua/LuaInterpreter.h"
#include "platform/Heap.h"
#include <cstdio>
extern "C" {
#include <lua.h>
}

namespace VykCore {

namespace {

IDomInterpreter* MakeDomLuaState(DomPrivateData& body)
{
    return new CDomLuaState(body);
}

const bool s_factoryInstalled = (SetDomInterpreterFactory(MakeDomLuaState), true);

// Copies result i of the call into out: its type, and what the readings need of it.
void ReadResult(const DomBridgeCall& call, int i, DomValue& out)
{
    lua_State* L = call.L();
    const int idx = call.Result(i);
    switch (lua_type(L, idx)) {
    case LUA_TNIL: out.type = DomValue::Nil; break;
    case LUA_TBOOLEAN: out.type = DomValue::Boolean; break;
    case LUA_TLIGHTUSERDATA:
        out.type = DomValue::Handle;
        out.handle = lua_touserdata(L, idx);
        break;
    case LUA_TNUMBER: out.type = DomValue::Number; break;
    case LUA_TSTRING: out.type = DomValue::String; break;
    default: out.type = DomValue::Other; break;
    }
    out.boolean = call.ToBoolean(i);
    out.numeric = call.IsNumber(i);
    out.number = out.numeric ? lua_tonumber(L, idx) : 0;
    if (out.type == DomValue::String) out.text = call.ToBytes(i);
}

} // namespace

CDomLuaState::CDomLuaState(DomPrivateData& body) : m_body(body)
{
    (void)s_factoryInstalled;
}

CDomLuaState::~CDomLuaState() = default;

lua_State* CDomLuaState::State() const
{
    return m_body.L();
}

bool CDomLuaState::LoadObject(const DomObjectSpec& spec, int& ref)
{
    return DomLoadObject(m_body, ref, spec);
}

bool CDomLuaState::CallObject(const DomObjectSpec& spec, int& ref, const char* opName, const char* field,
                              DomCallMode mode, const DomBridgeArg* args, int nargs, DomValue* results, int nresults)
{
    DomBridgeCall call(m_body, ref, spec, opName);
    if (!call.Loaded()) return false;
    const bool ran = mode == DomCallMode::MethodIfPresent
                         ? call.CallIfPresent(field, args, nargs, nresults)
                         : call.Call(field, mode == DomCallMode::Method, args, nargs, nresults);
    if (!ran) return false;
    for (int i = 0; i < nresults; ++i) ReadResult(call, i + 1, results[i]);
    return true;
}

void CDomLuaState::DumpState(const wxString& mask, bool globals, bool traceback, bool locals)
{
    std::string id;
    if (!m_body.Get("uuid", DomPrivateData::KindString, &id)) id = "<zero>";
    char name[128];
    std::snprintf(name, sizeof name, "Dom Object %s", id.c_str());
    std::string dump;
    {
        DomLuaLock lock(m_body);
        CLuaInterpreter::CollectGarbage(m_body.L());
        dump = CLuaInterpreter::DumpState(m_body.L(), name, globals, traceback, locals);
    }
    // What the collection freed (a drained burst of messages, say) goes back to the system.
    VykPlatform::ReleaseFreeHeap();
    CLuaInterpreter::LogDump(mask, dump);
}

} // namespace VykCore
