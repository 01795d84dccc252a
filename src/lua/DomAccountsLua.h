#pragma once
// The members of "SLB.Dom" for statistics, plug-in folders and account names.
#include "common/domain/Domain.h"
#include "slb/Slb.h"

namespace VykCore {

// Adds them to the class under construction.
void RegisterDomAccountsMembers(VykPlatform::slb::Class<CDom>& c);

} // namespace VykCore
