/*
 * Turns JSON text from the worker into values and puts into words why some of it cannot be read.
 * The parse functions share one path: lone surrogate escapes are replaced first, then the charged
 * parser runs under one depth limit, and a failure of either step comes back as the Result's
 * error. is_past_worker_room sorts such errors by their text.
 */
#include "worker/worker_lines.h"

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/exit_stop.h"

namespace zolta {

std::string unreadable_run_output(std::string_view reason)
{
    return fmt::format("The run's output could not be read: {}", reason);
}

std::string worker_line_too_long_reason()
{
    return fmt::format("a line of the worker's stream is longer than {} bytes", WORKER_LINE_MAX_BYTES);
}

std::optional<std::string> refused_worker_line_reason(NdjsonLineReader::Refusal refusal)
{
    // There is no default case: an enumerator added later without a case here would fall through
    // to nullopt and read as no refusal.
    switch (refusal) {
    case NdjsonLineReader::Refusal::None:
        break;
    case NdjsonLineReader::Refusal::TooLong:
        return worker_line_too_long_reason();
    case NdjsonLineReader::Refusal::NoMemory:
        return std::string(NO_DOCUMENT_MEMORY);
    case NdjsonLineReader::Refusal::Stopping:
        return std::string(APPLICATION_STOPPING);
    }
    return std::nullopt;
}

namespace {

// The text with its lone surrogate escapes written as U+FFFD, or nothing when it has none. The copy is charged to
// the thread's document account like the line it is made from.
Result<std::optional<std::string>> surrogates_replaced(std::string_view text)
{
    auto replaced = json::replace_lone_surrogate_escapes(text);
    if (replaced) {
        // Charged by the copy's own size, once it exists; a refusal drops the copy and ends the
        // parse before the parser runs.
        if (auto const room = charge_document_memory(replaced->size()); !granted(room))
            return fail(std::string(room_refusal(room)));
    }
    return replaced;
}

}

bool is_past_worker_room(std::string_view parse_error)
{
    // Matches on the text itself, so pass the parser's error unchanged: a prefix put before it
    // would defeat the equality tests.
    return parse_error == json::NESTED_TOO_DEEP || json::is_number_out_of_range(parse_error)
        || parse_error == json::NO_MEMORY_FOR_DOCUMENT || parse_error == APPLICATION_STOPPING;
}

Result<nlohmann::json> parse_worker_json(std::string_view text, json::DuplicateKeys duplicates)
{
    auto const replaced = TRY(surrogates_replaced(text));
    // The view may point into `replaced`, which therefore has to stay a named local until the
    // parser returns.
    return json::parse_charged_json(replaced ? std::string_view(*replaced) : text, duplicates, WORKER_JSON_MAX_DEPTH);
}

Result<nlohmann::ordered_json> parse_worker_json_ordered(std::string_view text)
{
    auto const replaced = TRY(surrogates_replaced(text));
    return json::parse_charged_ordered_json(replaced ? std::string_view(*replaced) : text,
        json::DuplicateKeys::LastWins, WORKER_JSON_MAX_DEPTH);
}

Result<nlohmann::json> parse_worker_json_members(std::string_view text, std::span<std::string_view const> wanted)
{
    auto const replaced = TRY(surrogates_replaced(text));
    return json::parse_charged_json_members(replaced ? std::string_view(*replaced) : text, wanted, WORKER_JSON_MAX_DEPTH);
}

}
