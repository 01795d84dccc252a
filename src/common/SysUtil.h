#pragma once
// Small system facts: the tick count and the current time.
#include "common/VykExport.h"

namespace VykCore {
// The system tick count in milliseconds, 32 bits, wrapping after about 49.7 days.
VYK_EXPORT unsigned int SystemTickCount();
// Milliseconds since 1970-01-01 UTC.
VYK_EXPORT long long TimeNowMillis();
} // namespace VykCore
