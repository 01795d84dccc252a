#pragma once
// The process's environment.
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// The value of the environment variable name; false (value untouched) when it is not set.
VYK_EXPORT bool GetEnv(const char* name, std::string& value);

} // namespace VykPlatform
