#pragma once

#include <cstdint>
#include <string>

namespace zolta {

// Milliseconds since the Unix epoch.
std::int64_t now_millis();

// "%Y-%m-%d" of a moment, in UTC or in the machine's local time zone.
std::string day_text_utc(std::int64_t millis);
std::string day_text_local(std::int64_t millis);

// RFC 3339 in UTC with milliseconds: "2024-05-01T12:34:56.789Z".
std::string rfc3339_utc(std::int64_t millis);

}
