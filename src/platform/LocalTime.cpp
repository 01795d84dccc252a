#include "platform/LocalTime.h"
#include <ctime>

namespace VykPlatform {

bool LocalOffsetAt(int64_t seconds, long& offset)
{
    const time_t t = time_t(seconds);
    struct tm parts;
    if (!localtime_r(&t, &parts)) return false;
    offset = parts.tm_gmtoff;
    return true;
}

bool LocalZoneAt(int64_t seconds, long& offset, std::string& name)
{
    const time_t t = time_t(seconds);
    struct tm parts;
    if (!localtime_r(&t, &parts)) return false;
    offset = parts.tm_gmtoff;
    name = parts.tm_zone ? parts.tm_zone : "";
    return true;
}

} // namespace VykPlatform
