#pragma once
// The members of "SLB.Dom" for the settings database, agent events and the event store.
#include "common/domain/Domain.h"
#include "slb/Slb.h"

namespace VykCore {

// Adds them to the class under construction.
void RegisterDomEventsMembers(VykPlatform::slb::Class<CDom>& c);

} // namespace VykCore
