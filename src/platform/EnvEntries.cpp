/*
 * Copies the environment's entries into strings; a null environ gives an empty list.
 */
#include "platform/Env.h"

extern "C" char** environ;

namespace VykPlatform {

std::vector<std::string> EnvironmentEntries()
{
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.push_back(*e);
    return out;
}

} // namespace VykPlatform
