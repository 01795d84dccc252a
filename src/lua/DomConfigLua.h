#pragma once
// The "SLB.Dom" members of a domain's security configuration, environment and shared tables.
#include "lua/DomLua.h"

namespace VykCore {

// Adds the members to the class "SLB.Dom" under construction (called by its definer).
void RegisterDomConfigMembers(VykPlatform::slb::Class<CDom>& c);

} // namespace VykCore
