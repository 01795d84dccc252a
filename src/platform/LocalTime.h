#pragma once
// The local time zone of the process (TZ or /etc/localtime), at any instant.
#include <cstdint>
#include "platform/Export.h"

namespace VykPlatform {

// The offset from UTC in seconds (daylight saving included) of local time at the instant
// (seconds since 1970); false when the instant is beyond what the system can convert.
VYK_EXPORT bool LocalOffsetAt(int64_t seconds, long& offset);

} // namespace VykPlatform
