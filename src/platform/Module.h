#pragma once
// The loaded module (shared object or program) that holds an address.
#include "platform/Export.h"

namespace VykPlatform {

// The base address of the module containing address, null when none does.
VYK_EXPORT void* ModuleBaseOf(const void* address);
// The base address of the module this layer is linked into.
VYK_EXPORT void* OwnModuleBase();

} // namespace VykPlatform
