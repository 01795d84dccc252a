#pragma once
// The members of "SLB.Dom" for the settings database, agent events and the event store.
#include "common/domain/Domain.h"
#include "slb/Slb.h"

namespace VykCore {

// Adds them to the class under construction.
void RegisterDomEventsMembers(VykPlatform::slb::Class<CDom>& c);

// The events after a row id from the event store and from its IoT table.
int DomGetEventsLua(lua_State* L);
int DomGetIoTEventsLua(lua_State* L);

} // namespace VykCore
