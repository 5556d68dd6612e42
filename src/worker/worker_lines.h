#pragma once

// How the application reads the JSON the worker sends: the lines of its streams (a flow run's events, a batch's
// events) and the whole replies that are passed on to clients (a run's reply, the run history). A run may hand
// a client's input back as its output, so the worker's JSON is read with room for what a request may carry and
// the envelope around it. A line past that room, in its length or its nesting, or holding a number beyond a
// double, cannot be read, and the run it belongs to ends as failed with unreadable_run_output: never as a
// success whose output went missing. Text the worker passes on may hold invalid UTF-8 or a surrogate escape cut
// from its pair; both read as U+FFFD.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/strict_json.h"
#include "net/http_server.h"
#include "net/ndjson_reader.h"

namespace zolta {

// The nesting the worker's JSON may have: a request's, and the envelope's room around it.
inline constexpr std::size_t WORKER_JSON_MAX_DEPTH = json::ENVELOPED_NESTING_DEPTH;

// The longest line of a worker's stream: the largest request body a server of the application reads, and room
// for the event around it.
inline constexpr std::size_t WORKER_LINE_ENVELOPE_BYTES = 1024 * 1024;
inline constexpr std::size_t WORKER_LINE_MAX_BYTES = net::DEFAULT_MAX_BODY_BYTES + WORKER_LINE_ENVELOPE_BYTES;

// "The run's output could not be read: {reason}".
std::string unreadable_run_output(std::string_view reason);

// The reason given for a line longer than WORKER_LINE_MAX_BYTES.
std::string worker_line_too_long_reason();
// The reason given for a line that the stream's reader refused before handing it out (its length, or no memory
// free for it); nothing for a reader that refused none.
std::optional<std::string> refused_worker_line_reason(NdjsonLineReader::Refusal refusal);

// Whether a line's parse error says it passed the room the worker's JSON has (its nesting, a number no double
// holds, or the memory free for its values now), which ends its run; text that is no JSON at all is passed over by
// the stream's readers as before.
bool is_past_worker_room(std::string_view parse_error);

// One line of a worker's stream, or the worker's whole reply, as a value. The error is the JSON reader's text.
Result<nlohmann::json> parse_worker_json(std::string_view text,
    json::DuplicateKeys duplicates = json::DuplicateKeys::LastWins);
// The same in the order-keeping form, for events passed on as the worker wrote them.
Result<nlohmann::ordered_json> parse_worker_json_ordered(std::string_view text);
// The same for a reader that wants only some members of the line's top-level object (json::parse_charged_json_members):
// a large event's other members are read and checked, never built.
Result<nlohmann::json> parse_worker_json_members(std::string_view text, std::span<std::string_view const> wanted);

}
