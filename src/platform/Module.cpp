/*
 * Asks the dynamic linker which loaded object covers an address.
 */
#include "platform/Module.h"
#include <dlfcn.h>

namespace VykPlatform {

void* ModuleBaseOf(const void* address)
{
    Dl_info info;
    if (!address || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

void* OwnModuleBase()
{
    // A static variable lies inside the module itself, so its address identifies it.
    static char marker;
    return ModuleBaseOf(&marker);
}

} // namespace VykPlatform
