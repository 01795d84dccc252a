#pragma once
// The local time zone of the process (TZ or /etc/localtime), at any instant.
#include <cstdint>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// The offset from UTC in seconds (daylight saving included) of local time at the instant
// (seconds since 1970); false when the instant is beyond what the system can convert.
VYK_EXPORT bool LocalOffsetAt(int64_t seconds, long& offset);

// The same offset and the zone's abbreviation in force at the instant ("CET", "EDT", "+0530").
VYK_EXPORT bool LocalZoneAt(int64_t seconds, long& offset, std::string& name);

} // namespace VykPlatform
