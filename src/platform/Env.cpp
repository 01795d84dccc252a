/*
 * Copies an environment variable out, so a set but empty one still gives true.
 */
#include "platform/Env.h"
#include <cstdlib>

namespace VykPlatform {

bool GetEnv(const char* name, std::string& value)
{
    if (!name) return false;
    const char* found = std::getenv(name);
    if (!found) return false;
    value = found;
    return true;
}

} // namespace VykPlatform
