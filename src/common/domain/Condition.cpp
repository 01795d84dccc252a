// Named conditions. Their bookkeeping is the agent's module "vyk.DomInternal.condition",
// loaded into the domain state on first use and called through the domain's interpreter.
#include "common/domain/Condition.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include "common/domain/DomInterpreter.h"
#include <mutex>

namespace VykCore {

namespace {

// ConditionInit and CallModule share this spec together with m_conditionRef, so whichever runs
// first loads the module and the other finds it loaded.
const DomObjectSpec kConditionModule = {"return require('vyk.DomInternal.condition');",
                                        "DomPrivateData::DomPrivateData", "condition", "DomPrivateData"};

// Calls M.<field>(name) with nresults results.
bool CallModule(DomPrivateData& body, int& ref, const char* op, const char* field, const std::string& name,
                DomValue* results, int nresults)
{
    // The argument holds a pointer to name, not a copy, so name has to stay alive until CallObject
    // returns.
    const DomBridgeArg arg = DomBridgeArg::Str(name);
    // Field mode is a plain call: the module's functions get the name as their first argument,
    // with no module table before it.
    return body.DomInterpreter().CallObject(kConditionModule, ref, op, field, DomCallMode::Field, &arg, 1, results,
                                            nresults);
}

} // namespace

// ---- domain body ------------------------------------------------------------

bool DomPrivateData::ConditionInit()
{
    return m_domInterp->LoadObject(kConditionModule, m_conditionRef);
}

bool DomPrivateData::ConditionRegister(const std::string& name)
{
    DomValue r;
    // False covers two cases: the call failed, or the module returned nil or false. Any other
    // result is true, even the number 0.
    return CallModule(*this, m_conditionRef, "ConditionRegister", "register", name, &r, 1) && DomValueToBoolean(r);
}

bool DomPrivateData::ConditionUnregister(const std::string& name)
{
    DomValue r;
    return CallModule(*this, m_conditionRef, "ConditionUnregister", "unregister", name, &r, 1) &&
           DomValueToBoolean(r);
}

unsigned DomPrivateData::ConditionRaiseHaveLock(const std::string& name)
{
    // The lock is recursive: taking it again is cheap and keeps one code path.
    DomValue r;
    // A failed call and a result that is not a number both come back as 0, so 0 cannot be told
    // from a real result of 0.
    return CallModule(*this, m_conditionRef, "ConditionRaise", "raise", name, &r, 1) ? DomValueToUnsigned(r) : 0;
}

bool DomPrivateData::ConditionQuery(const std::string& name, unsigned long long& count, unsigned* second,
                                    unsigned* third)
{
    DomValue r[3];
    // The first result alone decides: unless it reads as a number, the query is false and count,
    // second and third keep their old values.
    if (!CallModule(*this, m_conditionRef, "ConditionQuery", "query", name, r, 3) || !DomValueIsNumber(r[0]))
        return false;
    count = (unsigned long long)DomValueToInt64(r[0]);
    // A missing or non-numeric second or third result is stored as 0 and does not fail the query.
    if (second) *second = DomValueToUnsigned(r[1]);
    if (third) *third = DomValueToUnsigned(r[2]);
    return true;
}

void DomConditionRaiseHook(CDom& dom, const char* name)
{
    // The hook returns nothing, so the result of the raise is dropped.
    if (name) dom.Body()->ConditionRaiseHaveLock(name);
}

namespace {
// The comma expression installs the hook while static objects are initialised; the bool exists
// only to give that call a place to run.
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
    // ConditionRaiseHaveLock expects its caller to hold the Lua lock, as the hook's caller does;
    // this public entry is where it is taken.
    std::lock_guard<std::recursive_mutex> lock(Body()->LuaLock());
    return Body()->ConditionRaiseHaveLock(name);
}

bool CDom::ConditionQuery(const std::string& name, unsigned long long& count, unsigned int* second,
                          unsigned int* third)
{
    return Body()->ConditionQuery(name, count, second, third);
}

} // namespace VykCore
