#pragma once
// Named conditions of a domain (see CDom::Condition...).
#include "platform/Export.h"

namespace VykCore {

class CDom;

// The raise used for the conditions that the domain registry raises on dom0
// ("app.dom.created", "app.dom.deleted"); installed at library start-up. The caller holds
// the domain's Lua lock.
VYK_EXPORT void DomConditionRaiseHook(CDom& dom, const char* name);

} // namespace VykCore
