#pragma once

// Parsing and writing generic JSON values, with the strict rules every record reader relies on.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "json/record.h"

namespace zolta::json {

// Nesting deeper than this is refused while parsing, so that no later recursive walk (writing, comparing,
// copying into a record) can exhaust the stack on hostile input.
constexpr std::size_t MAX_NESTING_DEPTH = 128;

enum class DuplicateKeys {
    // A key given twice in one object, at any depth, refuses the text with "duplicate field `{key}`".
    Refuse,
    // The later value replaces the earlier one, as the IPC bridge reads command arguments.
    LastWins,
};

// Parses one JSON value; anything but white space after it is refused. Numbers too large for a double are
// refused rather than turned into infinity.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates);

// parse_json with DuplicateKeys::Refuse: the form every record reader uses for text.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Writes a generic value. nlohmann::json keeps object members in ascending byte order of their keys, which is
// the order required for objects built member by member. Never fails: invalid UTF-8 is replaced by U+FFFD and
// non-finite numbers are written as null.
std::string dump_json(nlohmann::json const& value, JsonStyle style = JsonStyle::Compact);
std::string dump_json(nlohmann::ordered_json const& value, JsonStyle style = JsonStyle::Compact);

// Copies a generic value into an ordered one (members keep ascending key order), replacing invalid UTF-8 in
// keys and strings so that the copy can be written anywhere without throwing.
nlohmann::ordered_json to_ordered_json(nlohmann::json const& value);

// The reader's error texts, shared by the record codecs and by hand-written readers (tagged events).
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "invalid type: {what the value is}, expected {expected}"
std::string invalid_type(nlohmann::json const& value, std::string_view expected);
// "invalid value: {what the value is}, expected {expected}"
std::string invalid_value(nlohmann::json const& value, std::string_view expected);
// How an error text names a value: "null", "boolean `true`", "integer `5`", "floating point `5.5`",
// "string \"x\"", "sequence", "map".
std::string describe_value(nlohmann::json const& value);

}
