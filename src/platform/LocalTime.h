#pragma once
// The local time zone of the process (TZ or /etc/localtime), at any instant.
#include <cstdint>
#include <ctime>
#include <string>
#include "platform/Export.h"

namespace VykPlatform {

// The offset from UTC in seconds (daylight saving included) of local time at the instant
// (seconds since 1970); false when the instant is beyond what the system can convert.
VYK_EXPORT bool LocalOffsetAt(int64_t seconds, long& offset);

// The same offset and the zone's abbreviation in force at the instant ("CET", "EDT", "+0530").
VYK_EXPORT bool LocalZoneAt(int64_t seconds, long& offset, std::string& name);

// Seconds since 1970 of a calendar time read as UTC (timegm: fields out of range carry over).
// False when it cannot be converted.
VYK_EXPORT bool UtcSecondsOf(const std::tm& tm, int64_t& seconds);
// Seconds since 1970 of a calendar time read as local time (mktime, tm_isdst as given: -1 lets
// the zone decide); tm is normalised as mktime does. False when it cannot be converted.
VYK_EXPORT bool LocalSecondsOf(std::tm& tm, int64_t& seconds);
// The UTC calendar time of seconds since 1970 (gmtime_r). False when it cannot be converted.
VYK_EXPORT bool UtcTimeOf(int64_t seconds, std::tm& tm);

} // namespace VykPlatform
