/*
 * Converts between seconds since 1970 and calendar fields through the C library, using its
 * reentrant calls for breaking an instant down.
 */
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

bool UtcSecondsOf(const std::tm& tm, int64_t& seconds)
{
    // timegm normalises its argument, so it works on a copy and the caller's fields stay
    // unchanged.
    std::tm copy = tm;
    copy.tm_wday = -1;   // set by a conversion that succeeds (-1 is also a valid instant)
    const time_t t = timegm(&copy);
    // 1969-12-31 23:59:59 UTC also yields -1, but its weekday is then set to 3, which marks
    // success.
    if (t == time_t(-1) && copy.tm_wday == -1) return false;
    seconds = int64_t(t);
    return true;
}

bool LocalSecondsOf(std::tm& tm, int64_t& seconds)
{
    const int wday = tm.tm_wday;
    tm.tm_wday = -1;
    const time_t t = mktime(&tm);
    if (t == time_t(-1) && tm.tm_wday == -1) {
        // Puts back the caller's weekday, which was overwritten by the marker.
        tm.tm_wday = wday;
        return false;
    }
    seconds = int64_t(t);
    return true;
}

bool UtcTimeOf(int64_t seconds, std::tm& tm)
{
    const time_t t = time_t(seconds);
    return gmtime_r(&t, &tm) != nullptr;
}

} // namespace VykPlatform
