/*
 * Reads the wall clock and formats millisecond timestamps as calendar text. The formatters share
 * break_down, which splits a timestamp into calendar fields and leftover milliseconds, in UTC or
 * local time.
 */
#include "core/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace zolta {

namespace {

struct BrokenDown {
    std::tm tm {};
    int milliseconds { 0 };
};

BrokenDown break_down(std::int64_t millis, bool local)
{
    // Floor division keeps moments before 1970 on the right day.
    std::int64_t seconds = millis / 1000;
    std::int64_t remainder = millis % 1000;
    // Division truncates toward zero, so -1 gives 0 seconds and remainder -1; the adjustment makes
    // it -1 second and 999 ms, which is 1969-12-31T23:59:59.999Z.
    if (remainder < 0) {
        remainder += 1000;
        seconds -= 1;
    }
    BrokenDown result;
    result.milliseconds = static_cast<int>(remainder);
    auto time = static_cast<std::time_t>(seconds);
    // The _r variants fill the caller's own struct instead of a shared static one.
    if (local)
        localtime_r(&time, &result.tm);
    else
        gmtime_r(&time, &result.tm);
    return result;
}

std::string day_text(std::int64_t millis, bool local)
{
    auto parts = break_down(millis, local);
    // tm_year counts from 1900 and tm_mon from 0.
    return fmt::format("{:04}-{:02}-{:02}", parts.tm.tm_year + 1900, parts.tm.tm_mon + 1, parts.tm.tm_mday);
}

}

std::int64_t now_millis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string day_text_utc(std::int64_t millis)
{
    return day_text(millis, false);
}

std::string day_text_local(std::int64_t millis)
{
    return day_text(millis, true);
}

std::string rfc3339_utc(std::int64_t millis)
{
    auto parts = break_down(millis, false);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm.tm_year + 1900, parts.tm.tm_mon + 1,
        parts.tm.tm_mday, parts.tm.tm_hour, parts.tm.tm_min, parts.tm.tm_sec, parts.milliseconds);
}

}
