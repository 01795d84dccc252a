#pragma once
// The "SLB.Dom" members of the database key.
#include "lua/DomLua.h"

namespace VykCore {

// Adds InitDbEncryptionKey and StoreDbEncryptionKey to the class under construction.
void RegisterDomDbKeyMembers(VykPlatform::slb::Class<CDom>& c);

} // namespace VykCore
