#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolta {

// The standard reason phrase of an HTTP status ("Not Found" for 404), or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(int status);

// The status as it stands in messages: the number, one space and its reason phrase ("404 Not Found"); a code
// without a standard phrase gets "<unknown status code>" ("499 <unknown status code>").
std::string http_status_text(int status);

// True for the statuses 200 to 299.
constexpr bool is_success_status(int status)
{
    return status >= 200 && status <= 299;
}

}
