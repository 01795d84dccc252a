/*
 * Checks conversions between calendar fields and seconds since 1970, in UTC and in local time. The
 * UTC cases use fixed numbers and go both ways, while the local case takes its expected values
 * from the system's date command. The local test changes the TZ variable of the whole process, so
 * tzset must follow each change.
 */
#include "platform/LocalTime.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <string>

#include "TestSupport.h"

using namespace VykPlatform;

namespace {

// Takes the year and month as people write them: 2024 and 7 become tm_year 124 and tm_mon 6.
// tm_isdst stays 0.
std::tm Tm(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

// Seconds since 1970 that GNU date gives for a text, or -1.
long long DateSeconds(const std::string& tz, const std::string& when)
{
    const std::string out = VykTest::CommandOutput("TZ=" + tz + " date -d '" + when + "' +%s 2>/dev/null");
    return out.empty() ? -1 : std::atoll(out.c_str());
}

} // namespace

TEST(LocalTime, UtcCalendarBothWays)
{
    // The cases include a second before 1970, a leap day in a century year, and 2^31, one more
    // than a signed 32-bit count can hold.
    const struct {
        std::tm tm;
        int64_t seconds;
    } cases[] = {
        {Tm(1970, 1, 1, 0, 0, 0), 0},
        {Tm(1969, 12, 31, 23, 59, 59), -1},
        {Tm(2000, 2, 29, 12, 0, 0), 951825600},
        {Tm(2038, 1, 19, 3, 14, 8), 2147483648LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        int64_t s = 0;
        ASSERT_TRUE(UtcSecondsOf(c.tm, s));
        EXPECT_EQ(c.seconds, s);
        std::tm back{};
        ASSERT_TRUE(UtcTimeOf(c.seconds, back));
        EXPECT_EQ(c.tm.tm_year, back.tm_year);
        EXPECT_EQ(c.tm.tm_mon, back.tm_mon);
        EXPECT_EQ(c.tm.tm_mday, back.tm_mday);
        EXPECT_EQ(c.tm.tm_hour, back.tm_hour);
        EXPECT_EQ(c.tm.tm_min, back.tm_min);
        EXPECT_EQ(c.tm.tm_sec, back.tm_sec);
    }
    // Fields out of range carry over.
    int64_t s = 0;
    // 86400 seconds is one full day, so the fields mean 2 January 1970, 00:00:00.
    ASSERT_TRUE(UtcSecondsOf(Tm(1970, 1, 1, 0, 0, 86400), s));
    EXPECT_EQ(86400, s);
}

TEST(LocalTime, LocalCalendarAsDateReadsIt)
{
    const char* zone = "Europe/Berlin";
    if (DateSeconds(zone, "2024-07-01 12:00:00") < 0) GTEST_SKIP() << "date cannot read times of " << zone;
    setenv("TZ", zone, 1);
    tzset();
    const struct {
        std::tm tm;
        const char* text;
    } cases[] = {
        {Tm(2024, 7, 1, 12, 0, 0), "2024-07-01 12:00:00"},    // summer time
        {Tm(2024, 1, 15, 8, 30, 5), "2024-01-15 08:30:05"},   // winter time
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::tm tm = c.tm;
        // -1 leaves it to the conversion to find out whether summer time applies. With the 0 from
        // Tm, noon in July would be read as standard time, an hour off.
        tm.tm_isdst = -1;
        int64_t s = 0;
        ASSERT_TRUE(LocalSecondsOf(tm, s));
        EXPECT_EQ(DateSeconds(zone, c.text), s);
    }
    // Later tests in the same process would otherwise run in the Berlin zone.
    unsetenv("TZ");
    tzset();
}
