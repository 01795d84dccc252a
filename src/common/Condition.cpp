// Named conditions. Their bookkeeping is the agent's module "vyk.DomInternal.condition",
// loaded into the domain state on first use and called through the domain bridge.
#include "common/Condition.h"
#include "common/DomBridge.h"
#include "common/Domain.h"
#include "common/DomainPrivate.h"
#include "platform/slb/Slb.h"
#include <exception>
extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

namespace VykCore {

namespace {

// ConditionInit and the bridge calls below share this one spec, so whichever of them runs first
// names the same module for m_conditionRef.
const DomObjectSpec kConditionModule = {"return require('vyk.DomInternal.condition');",
                                        "DomPrivateData::DomPrivateData", "condition", "DomPrivateData"};

// Calls M.<field>(name) with nresults results.
bool CallModule(DomBridgeCall& call, const char* field, const std::string& name, int nresults)
{
    // The name is the sole argument. Results may be read from the call only after this has
    // returned true.
    const DomBridgeArg arg = DomBridgeArg::Str(name);
    return call.Loaded() && call.Call(field, false, &arg, 1, nresults);
}

} // namespace

// ---- domain body ------------------------------------------------------------

bool DomPrivateData::ConditionInit()
{
    return DomLoadObject(*this, m_conditionRef, kConditionModule);
}

// False covers both a call that failed and a module that answered false. The && keeps ToBoolean
// from reading a result that was never delivered; results are numbered from 1.
bool DomPrivateData::ConditionRegister(const std::string& name)
{
    DomBridgeCall call(*this, m_conditionRef, kConditionModule, "ConditionRegister");
    return CallModule(call, "register", name, 1) && call.ToBoolean(1);
}

bool DomPrivateData::ConditionUnregister(const std::string& name)
{
    DomBridgeCall call(*this, m_conditionRef, kConditionModule, "ConditionUnregister");
    return CallModule(call, "unregister", name, 1) && call.ToBoolean(1);
}

// CDom::ConditionRaise takes LuaLock() before it comes here. A failed call also gives 0, so a
// caller cannot tell it from a raise that answered 0.
unsigned DomPrivateData::ConditionRaiseHaveLock(const std::string& name)
{
    // The lock is recursive: taking it again is cheap and keeps one code path.
    DomBridgeCall call(*this, m_conditionRef, kConditionModule, "ConditionRaise");
    return CallModule(call, "raise", name, 1) ? call.ToUnsigned(1) : 0;
}

// Only the first of the three results is checked: if it is not a number the query counts as
// failed, and count, second and third keep their old values.
bool DomPrivateData::ConditionQuery(const std::string& name, unsigned long long& count, unsigned* second,
                                    unsigned* third)
{
    DomBridgeCall call(*this, m_conditionRef, kConditionModule, "ConditionQuery");
    if (!CallModule(call, "query", name, 3) || !call.IsNumber(1)) return false;
    count = (unsigned long long)call.ToInt64(1);
    if (second) *second = call.ToUnsigned(2);
    if (third) *third = call.ToUnsigned(3);
    return true;
}

// Adapts the raise to the hook's signature: a null name is ignored and the raise's result is
// dropped.
void DomConditionRaiseHook(CDom& dom, const char* name)
{
    if (name) dom.Body()->ConditionRaiseHaveLock(name);
}

namespace {
// The comma expression installs the hook while this file's statics are initialised; the bool
// exists only to give that call a place.
const bool s_raiseInstalled = (CDom::SetConditionRaiseHook(DomConditionRaiseHook), true);
} // namespace

// ---- handle -----------------------------------------------------------------

bool CDom::ConditionRegister(const std::string& name)
{
    (void)s_raiseInstalled;
    return Body()->ConditionRegister(name);
}

bool CDom::ConditionUnregister(const std::string& name)
{
    return Body()->ConditionUnregister(name);
}

unsigned int CDom::ConditionRaise(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(Body()->LuaLock());
    return Body()->ConditionRaiseHaveLock(name);
}

bool CDom::ConditionQuery(const std::string& name, unsigned long long& count, unsigned int* second,
                          unsigned int* third)
{
    return Body()->ConditionQuery(name, count, second, third);
}

namespace {

// Holds plain numbers and a flag with no destructor to run, so a Lua error may jump past it in the
// Lua entry point below.
struct QueryResult {
    unsigned long long count = 0;
    unsigned second = 0, third = 0;
    bool ok = false;
};

// Keeps C++ exceptions out of Lua: the temporary std::string lives and dies in here, and anything
// thrown goes to FailException, whose code the caller tests against 0.
int QueryInner(CDom* dom, const char* name, size_t len, QueryResult& out) noexcept
{
    try {
        out.ok = dom->ConditionQuery(std::string(name, len), out.count, &out.second, &out.third);
        return 0;
    } catch (...) {
        return VykPlatform::slb::FailException(std::current_exception());
    }
}

} // namespace

// Lua entry point. Gives three numbers, or no results at all when the query fails; a const Dom is
// refused just like a wrong type.
int CDom::ConditionQuery(lua_State* L)
{
    bool isConst = false;
    CDom* dom = LuaToDom(L, 1, &isConst);
    if (!dom || isConst) return luaL_argerror(L, 1, "Dom object expected");
    size_t len = 0;
    const char* name = luaL_checklstring(L, 2, &len);
    QueryResult r;
    if (QueryInner(dom, name, len, r) != 0) return VykPlatform::slb::RaisePending(L);
    if (!r.ok) return 0;
    lua_pushinteger(L, lua_Integer(r.count));
    lua_pushnumber(L, r.second);
    lua_pushnumber(L, r.third);
    return 3;
}

} // namespace VykCore
