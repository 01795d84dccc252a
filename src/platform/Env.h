#pragma once
// The process's environment.
#include <string>
#include <vector>
#include "platform/Export.h"

namespace VykPlatform {

// The value of the environment variable name; false (value untouched) when it is not set.
VYK_EXPORT bool GetEnv(const char* name, std::string& value);

// Every entry of the environment ("NAME=value" as the process holds it), in its order.
VYK_EXPORT std::vector<std::string> EnvironmentEntries();

} // namespace VykPlatform
