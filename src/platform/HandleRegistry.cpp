/*
 * Owns the process's one event registry, built on the first call.
 */
#include "platform/HandleRegistry.h"

namespace VykPlatform {

HandleRegistry<VykEventPtr>& Events()
{
    static HandleRegistry<VykEventPtr> registry;
    return registry;
}

} // namespace VykPlatform
