#pragma once
// Calls from native code into Lua objects that live in a domain's own state "Dom.Lua" (the
// condition module, the message bus, the configuration), behind IDomInterpreter's LoadObject
// and CallObject. A call holds the domain's Lua lock, runs the Lua function protected with
// the interpreter's traceback handler and a fixed number of results, logs a Lua error as
// "DomPrivateData::<Op>() - <error>", and leaves the stack at the height it found.
#include <cstddef>
#include <cstdint>
#include <string>
#include "common/domain/DomInterpreter.h"
#include "platform/Export.h"
struct lua_State;

namespace VykCore {

class CDomLuaState;

// Loads the object into *ref unless it is loaded already (ref not -2). Lua lock held.
// A failed load leaves *ref at -2, so that the next operation tries again.
VYK_EXPORT bool DomLoadObject(CDomLuaState& state, int& ref, const DomObjectSpec& spec);

// One bridge call. The constructor takes the Lua lock, notes the stack height and loads
// the object; Call() runs one function of it; the destructor pops back to the height and
// releases the lock. Results are read in between with Result().
class VYK_EXPORT DomBridgeCall {
public:
    DomBridgeCall(CDomLuaState& state, int& ref, const DomObjectSpec& spec, const char* opName);
    ~DomBridgeCall();
    DomBridgeCall(const DomBridgeCall&) = delete;
    DomBridgeCall& operator=(const DomBridgeCall&) = delete;

    bool Loaded() const { return m_loaded; }
    // Calls object.field(args...) (raw field, plain call) or object:field(args...) (ordinary
    // field access, the object as first argument). True when the call returned; the
    // nresults results are then at Result(1..nresults).
    bool Call(const char* field, bool method, const DomBridgeArg* args, int nargs, int nresults);
    // The same as a method call, where an object without that method gives nil results.
    bool CallIfPresent(const char* field, const DomBridgeArg* args, int nargs, int nresults);
    lua_State* L() const { return m_L; }
    int Result(int i) const { return m_results + i - 1; }

    // Readings of a result as the callers' contracts state them.
    bool ToBoolean(int i) const;
    bool IsString(int i) const;
    std::string ToBytes(int i) const;  // the bytes of a string result (empty otherwise)
    bool IsBoolean(int i) const;

private:
    bool Run(const char* field, bool method, bool optional, const DomBridgeArg* args, int nargs, int nresults);

    CDomLuaState& m_state;
    lua_State* m_L;
    int m_top;
    int m_results = 0;
    int m_pushed = 0;  // what the last call left: the handler and its results
    bool m_loaded = false;
    int& m_ref;
    const char* m_opName;
};

} // namespace VykCore
