/*
 * Sets an environment variable, replacing any earlier value.
 */
#include "platform/Env.h"
#include <cstdlib>
#include <cstring>

namespace VykPlatform {

bool SetEnv(const std::string& name, const std::string& value)
{
    // A zero byte inside either string would cut it at c_str().
    if (name.empty() || name.find('=') != std::string::npos || std::memchr(name.data(), 0, name.size()) ||
        std::memchr(value.data(), 0, value.size()))
        return false;
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

} // namespace VykPlatform
