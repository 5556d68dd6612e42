#include "worker/worker_lines.h"

#include <fmt/format.h>

namespace zolta {

std::string unreadable_run_output(std::string_view reason)
{
    return fmt::format("The run's output could not be read: {}", reason);
}

std::string worker_line_too_long_reason()
{
    return fmt::format("a line of the worker's stream is longer than {} bytes", WORKER_LINE_MAX_BYTES);
}

bool is_past_worker_room(std::string_view parse_error)
{
    return parse_error == json::NESTED_TOO_DEEP || json::is_number_out_of_range(parse_error);
}

Result<nlohmann::json> parse_worker_json(std::string_view text, json::DuplicateKeys duplicates)
{
    auto const replaced = json::replace_lone_surrogate_escapes(text);
    return json::parse_json(replaced ? std::string_view(*replaced) : text, duplicates, WORKER_JSON_MAX_DEPTH);
}

Result<nlohmann::ordered_json> parse_worker_json_ordered(std::string_view text)
{
    auto const replaced = json::replace_lone_surrogate_escapes(text);
    return json::parse_ordered_json(replaced ? std::string_view(*replaced) : text, json::DuplicateKeys::LastWins,
        WORKER_JSON_MAX_DEPTH);
}

}
