/*
 * Checks that the date functions read the platform's replaceable clock, by moving that clock back
 * and comparing with the real time.
 */
#include "common/WallClockDate.h"
#include <gtest/gtest.h>
#include <cstdlib>

#include "FakeClocks.h"

using namespace VykCore;

TEST(WallClockDate, DatesOfThePlatformsWallClock)
{
    const wxDateTime real = wxDateTime::UNow();
    const int64_t day = 86400000;
    VykTest::FakeClocks clocks(0, -day);   // every reading a day further back
    // The order of the three calls matters: each takes one reading, so they land one, two and
    // three days back.
    const wxDateTime s = WallClockDateTime();
    const wxDateTime ms = WallClockDateTimeMs();
    const wxDateTime today = WallClockToday();
    const int64_t realMs = real.GetValue().GetValue();
    // The minute of tolerance covers the time that passes between the readings.
    EXPECT_LT(std::llabs(realMs - day - s.GetValue().GetValue()), 60000);
    EXPECT_EQ(0, s.GetValue().GetValue() % 1000);   // to the second
    EXPECT_LT(std::llabs(realMs - 2 * day - ms.GetValue().GetValue()), 60000);
    EXPECT_EQ(0, today.GetHour());
    EXPECT_EQ(0, today.GetMinute());
    EXPECT_EQ(0, today.GetSecond());
    EXPECT_EQ(0, today.GetMillisecond());
    const wxDateTime threeBack = real - wxTimeSpan::Days(3);
    EXPECT_TRUE(today.IsSameDate(threeBack) || today.IsSameDate(threeBack - wxTimeSpan::Minutes(1)));
}
