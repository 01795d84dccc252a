// Named conditions. Their bookkeeping is the agent's module "vyk.DomInternal.condition",
// loaded into the domain state on first use and called through the domain bridge.
#include "common/domain/Condition.h"
#include "common/domain/DomBridge.h"
#include "common/domain/Domain.h"
#include "common/domain/DomainPrivate.h"
#include <mutex>

namespace VykCore {

namespace {

const DomObjectSpec kConditionModule = {"return require('vyk.DomInternal.condition');",
                                        "DomPrivateData::DomPrivateData", "condition", "DomPrivateData"};

// Calls M.<field>(name) with nresults results.
bool CallModule(DomBridgeCall& call, const char* field, const std::string& name, int nresults)
{
    const DomBridgeArg arg = DomBridgeArg::Str(name);
    return call.Loaded() && call.Call(field, false, &arg, 1, nresults);
}

} // namespace

// ---- domain body ------------------------------------------------------------

bool DomPrivateData::ConditionInit()
{
    return DomLoadObject(*this, m_conditionRef, kConditionModule);
}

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

unsigned DomPrivateData::ConditionRaiseHaveLock(const std::string& name)
{
    // The lock is recursive: taking it again is cheap and keeps one code path.
    DomBridgeCall call(*this, m_conditionRef, kConditionModule, "ConditionRaise");
    return CallModule(call, "raise", name, 1) ? call.ToUnsigned(1) : 0;
}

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

void DomConditionRaiseHook(CDom& dom, const char* name)
{
    if (name) dom.Body()->ConditionRaiseHaveLock(name);
}

namespace {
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

} // namespace VykCore
