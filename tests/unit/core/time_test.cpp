/*
 * Checks the conversion of Unix milliseconds to UTC and local text, and that the clock reads later
 * than the start of 2024.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/time.h"

using namespace zolta;

TEST(Time, DayAndRfc3339TextInUtc)
{
    EXPECT_EQ(day_text_utc(0), "1970-01-01");
    EXPECT_EQ(day_text_utc(1714567896789), "2024-05-01");
    EXPECT_EQ(rfc3339_utc(1714567896789), "2024-05-01T12:51:36.789Z");
    // Times before 1970 round down: -1 ms is the last millisecond of the previous day.
    EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59.999Z");
}

TEST(Time, LocalDayFollowsTheTimeZone)
{
    char const* saved = std::getenv("TZ");
    // Copied because the setenv call below may invalidate the pointer from getenv.
    std::string saved_value = saved ? saved : "";
    ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    ::tzset();
    // 2024-05-01T20:00:00Z is already May 2 in Vietnam (UTC+7).
    EXPECT_EQ(day_text_local(1714593600000), "2024-05-02");
    if (saved)
        ::setenv("TZ", saved_value.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Time, NowIsAfter2024)
{
    EXPECT_GT(now_millis(), 1704067200000);
}
