#pragma once
// The Lua class "SLB.Dom".
#include "common/Domain.h"
#include "platform/slb/Slb.h"

template <>
struct VykPlatform::slb::Wrapper<VykCore::CDom> {
    // Sets the members and constants of "SLB.Dom" on the class under construction.
    VYK_EXPORT static void Register(VykPlatform::slb::Class<VykCore::CDom>& c);
};
