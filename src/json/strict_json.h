#pragma once

// Parsing and writing generic JSON values, with the strict rules every record reader relies on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/document_memory.h"
#include "core/result.h"
#include "json/record.h"

namespace zolta::json {

// Nesting deeper than this is refused while parsing, so that no later recursive walk (writing, comparing,
// copying into a record) can exhaust the stack on hostile input. Every JSON text that comes from outside the
// process (the page, the instance socket, the worker, the servers, files) is read through the parsers below, so
// no deeper value is ever built.
constexpr std::size_t MAX_NESTING_DEPTH = 128;

// A value that carries what a request may carry (an event of the worker around a run's output, which may be a
// client's input handed back; a task of the settings file around that output; a run record around its events)
// is read with this much more room, so that its envelope never makes a value a request could carry unreadable.
constexpr std::size_t ENVELOPE_NESTING_DEPTH = 16;
constexpr std::size_t ENVELOPED_NESTING_DEPTH = MAX_NESTING_DEPTH + ENVELOPE_NESTING_DEPTH;

enum class DuplicateKeys {
    // A key given twice in one object, at any depth, refuses the text with "duplicate field `{key}`".
    Refuse,
    // The later value replaces the earlier one, as the IPC bridge reads command arguments.
    LastWins,
};

// The refusal of a value nested deeper than its reader takes.
inline constexpr std::string_view NESTED_TOO_DEEP = "recursion limit exceeded";

// The refusal of a number too large for a double starts with this ("number overflow parsing '1e400'").
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number overflow parsing";
inline bool is_number_out_of_range(std::string_view error)
{
    return error.starts_with(NUMBER_OUT_OF_RANGE);
}

// The text with every \u escape of a lone surrogate (a high one whose low one does not follow as the next
// escape, or a low one on its own) written as the escape of U+FFFD instead, or nothing when it has none. A
// reader that reads invalid UTF-8 as U+FFFD (the worker's lines) reads such an escape the same way instead of
// refusing the text: a program that passes on text it scraped may cut a pair in two.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// Parses one JSON value; anything but white space after it is refused. Numbers too large for a double are
// refused rather than turned into infinity, and nesting deeper than `max_depth` with NESTED_TOO_DEEP.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates,
    std::size_t max_depth = MAX_NESTING_DEPTH);

// A document that a client sends (a request's body, a message of the page) or that is read from a file may take
// as much memory once read as the whole budget of documents (core/document_memory.h), which bounds what its values
// take together with everything else held, however many steps the document has. A value takes several times its
// text (the two characters "{}" become some eighty bytes), and a document past this could never be held, however
// long its reader waited for room.
std::size_t document_values_max_bytes();

// parse_json for a document that a client sends: also refused, with "the document's values take too much
// memory", as soon as what its values take (an estimate of the allocator's blocks) passes
// document_values_max_bytes(). On a thread that handles a request (current_request_memory), what the values take is
// charged to the request as they are built, so that the bound on what requests hold counts them; a document
// whose reader's call ends before room comes is refused with "no memory is free to read the document now; try
// again later".
Result<nlohmann::json> parse_request_json(std::string_view text, DuplicateKeys duplicates);
// The same in the order-keeping form, for a document whose members are kept as they were written (a flow).
Result<nlohmann::ordered_json> parse_ordered_request_json(std::string_view text, DuplicateKeys duplicates);
// parse_request_json (a key given twice keeps its later value) for a reader that wants only some members of the
// top-level object, such as a listing that shows a flow's title but not its steps: it answers that object with
// only the `wanted` members, or null for a document that is not an object. Everything else is read, checked and
// counted under the same rule, so the document is refused exactly when the whole of it would be, but none of it
// is built, and only what is built is charged to the request. The wanted members named in `records` are read as
// records are: a key given twice in one object anywhere inside one of them answers that member as null, a value
// its record reader refuses, while the document keeps the later value of a key given twice anywhere else.
Result<nlohmann::json> parse_request_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::span<std::string_view const> records = {});
// Whether parse_request_json (or parse_ordered_request_json) would take `text`, found by reading it through
// without building any of it or charging a request for it: its syntax, numbers, depth and memory rule give the
// same verdict and the same error. A writer asks this of the text it is about to write, when the application
// reads that text back by the rule. NOTE: a key given twice in one object is not looked for here.
Result<void> check_request_json(std::string_view text, DuplicateKeys duplicates);
Result<void> check_ordered_request_json(std::string_view text, DuplicateKeys duplicates);
inline constexpr std::string_view VALUES_TOO_LARGE = "the document's values take too much memory";
inline constexpr std::string_view NO_MEMORY_FOR_DOCUMENT = NO_DOCUMENT_MEMORY;
// Whether `error` is one of the two refusals of the documents' memory rule above.
inline bool is_memory_refusal(std::string_view error)
{
    return error == VALUES_TOO_LARGE || error == NO_MEMORY_FOR_DOCUMENT;
}
// The status that answers a request document refused with `error`: 413 for one whose values are too large, 503
// for one whose wait for memory ended in vain (not the client's fault), else `otherwise`.
inline int request_document_status(std::string_view error, int otherwise)
{
    return error == VALUES_TOO_LARGE ? 413 : error == NO_MEMORY_FOR_DOCUMENT ? 503 : otherwise;
}

// parse_json for a document from outside that no client sends (a line of the worker's stream, a reply of a
// server), which has no rule on what its values take: they are charged to the thread's document account as they
// are built (core/document_memory.h), and the text is refused with NO_MEMORY_FOR_DOCUMENT when no room comes.
Result<nlohmann::json> parse_charged_json(std::string_view text, DuplicateKeys duplicates,
    std::size_t max_depth = MAX_NESTING_DEPTH);
Result<nlohmann::ordered_json> parse_charged_ordered_json(std::string_view text, DuplicateKeys duplicates,
    std::size_t max_depth = MAX_NESTING_DEPTH);
// parse_charged_json (a key given twice keeps its later value) for a reader that wants only some members of the
// top-level object, as parse_request_json_members: the rest is read and checked, but neither built nor charged.
Result<nlohmann::json> parse_charged_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::size_t max_depth = MAX_NESTING_DEPTH);

// What the room a document was let in with (core/document_room.h) leaves for its values once parsed. A parser
// given one builds no more: past it the text is refused with VALUES_PAST_ROOM, as it is not the document whose
// values were measured at the door (a file another program wrote meanwhile).
struct ValuesRoom {
    std::size_t bytes;
};
inline constexpr std::string_view VALUES_PAST_ROOM = "the document changed while it was read; try again";

// The readers above within a room: the documents' memory rule holds as before, nothing is charged anywhere, and
// the values built never pass the room.
Result<nlohmann::json> parse_request_json(std::string_view text, DuplicateKeys duplicates, ValuesRoom room);
Result<nlohmann::ordered_json> parse_ordered_request_json(std::string_view text, DuplicateKeys duplicates,
    ValuesRoom room);
Result<nlohmann::json> parse_request_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::span<std::string_view const> records, ValuesRoom room);
// parse_json for a document from outside that no client sends (a line of the worker's stream, a reply of a server),
// which has no rule on what its values take but its room.
Result<nlohmann::json> parse_json_within(std::string_view text, DuplicateKeys duplicates, ValuesRoom room,
    std::size_t max_depth = MAX_NESTING_DEPTH);
Result<nlohmann::ordered_json> parse_ordered_json_within(std::string_view text, DuplicateKeys duplicates,
    ValuesRoom room, std::size_t max_depth = MAX_NESTING_DEPTH);
// parse_json_within (a key given twice keeps its later value) building only the `wanted` members of the top-level
// object, as parse_request_json_members.
Result<nlohmann::json> parse_json_members_within(std::string_view text, std::span<std::string_view const> wanted,
    ValuesRoom room, std::size_t max_depth = MAX_NESTING_DEPTH);

// parse_json with DuplicateKeys::Refuse: the form every record reader uses for text.
Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth = MAX_NESTING_DEPTH);

// parse_json into the order-keeping form, for text that is passed on with its members as they were written.
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys duplicates,
    std::size_t max_depth = MAX_NESTING_DEPTH);

// How many containers deep a value nests: 0 for a scalar, 1 for "[]" or "{}", 2 for "[[]]".
std::size_t nesting_depth(nlohmann::json const& value);

// Writes a generic value. nlohmann::json keeps object members in ascending byte order of their keys, which is
// the order required for objects built member by member. Never fails: invalid UTF-8 is replaced by U+FFFD and
// non-finite numbers are written as null.
std::string dump_json(nlohmann::json const& value, JsonStyle style = JsonStyle::Compact);
std::string dump_json(nlohmann::ordered_json const& value, JsonStyle style = JsonStyle::Compact);
// The text of an order-keeping value with every object's members in ascending byte order of their names: what
// dump_json gives for its generic form, without making that form (a copy of the whole document).
std::string dump_sorted_json(nlohmann::ordered_json const& value, JsonStyle style = JsonStyle::Compact);

// Writes JSON text piece by piece, in exactly the form dump_json gives, so that records write themselves
// straight into text rather than first into a value tree that is then walked again: saving the settings file
// writes every profile and queue task, and a library listing every file. Invalid UTF-8 is replaced by U+FFFD
// and non-finite numbers are written as null. Pieces must come in a valid order (a key only inside an object,
// then exactly one value).
class JsonTextWriter {
public:
    explicit JsonTextWriter(JsonStyle style);
    // Writes into `buffer`, emptied first; its capacity is kept, so a caller that writes large texts again and
    // again can hand back what take() gave it and skip growing a new string each time.
    JsonTextWriter(JsonStyle style, std::string buffer);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void null();
    void value(nlohmann::json const& value);
    void value(nlohmann::ordered_json const& value);
    // The value with every object's members in ascending byte order of their names (see dump_sorted_json).
    void sorted_value(nlohmann::ordered_json const& value);

    std::string take();

private:
    enum class Level {
        EmptyContainer,
        FilledContainer,
    };

    template<typename Json>
    void write_generic(Json const& value);
    void next_element();
    void before_value();
    void close(char closing);
    void write_string(std::string_view raw);

    bool m_pretty;
    bool m_after_key { false };
    std::vector<Level> m_levels;
    std::string m_out;
    std::string m_repaired;
};

// Copies a generic value into an ordered one (members keep ascending key order), replacing invalid UTF-8 in
// keys and strings so that the copy can be written anywhere without throwing.
nlohmann::ordered_json to_ordered_json(nlohmann::json const& value);

// The generic form of an ordered value (members in ascending key order), its texts moved rather than copied: a
// document that arrived in order-keeping form goes on to a reader of the generic one without being held twice.
nlohmann::json to_sorted_json(nlohmann::ordered_json&& value);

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
