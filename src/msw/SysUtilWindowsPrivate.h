#pragma once
// For tests: the install-time cache forgets its value, so the next call reads again.
#include "platform/Export.h"

namespace VykCore {
VYK_EXPORT void ForgetSystemInstallTime();
} // namespace VykCore
