/*
 * Reads JSON text into nlohmann values, writes them back as text, converts between the sorted and
 * the ordered form, and words the messages for values that do not fit. The parse and check
 * functions all end in parse_limited, which feeds the library's event parser into a StrictBuilder;
 * they differ in the limits, memory account, room and wanted members they pass. Writing goes
 * through JsonTextWriter, where m_levels and m_after_key decide commas, line breaks and
 * indentation. Its calls must therefore come in document order: a key right before its value, and
 * each begin closed by the matching end.
 */
#include "json/strict_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/document_room.h"
#include "core/exit_stop.h"
#include "core/freed_memory.h"
#include "core/request_memory.h"
#include "core/text.h"
#include "json/strict_builder.h"

namespace zolta::json {

namespace {

// Whether none of the eight bytes at `bytes` needs an escape in a JSON string: no control character, no quote, no
// backslash. (Each test is the word-at-a-time form of "some byte is below n" or "some byte equals b"; UTF-8 bytes,
// from 0x80 up, pass.)
bool needs_no_escape(char const* bytes)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::uint64_t word;
    // Copying the bytes into a word works at whatever alignment the text has. Byte order plays no
    // part, as the tests only ask whether some byte matches.
    std::memcpy(&word, bytes, sizeof word);
    // For a bound of 0x20, a newline (0x0A) becomes 0xEA: the high bit is set there and clear in
    // the original, so it is reported. 'A' (0x41) becomes 0x21 and passes. 0xC3 becomes 0xA3, but
    // its own high bit was set, so ~word masks it out.
    auto const has_below = [&](std::uint64_t bound) { return ((word - ONES * bound) & ~word & HIGHS) != 0; };
    auto const has = [&](char byte) {
        // The exclusive or turns a byte equal to the one sought into zero, so that looking for it
        // becomes the test for a byte below 1.
        auto const compared = word ^ (ONES * static_cast<unsigned char>(byte));
        return ((compared - ONES) & ~compared & HIGHS) != 0;
    };
    return !has_below(0x20) && !has('"') && !has('\\');
}

// Used by to_ordered_json for keys and strings alike; text that is already valid is copied
// unchanged.
std::string sanitized(std::string const& text)
{
    return is_valid_utf8(text) ? text : lossy_utf8(text);
}

}

JsonTextWriter::JsonTextWriter(JsonStyle style)
    : m_pretty(style == JsonStyle::Pretty)
{
}

JsonTextWriter::JsonTextWriter(JsonStyle style, std::string buffer)
    : m_pretty(style == JsonStyle::Pretty)
    , m_out(std::move(buffer))
{
    // Only the room the buffer has already allocated is of use here: its old text must not precede
    // the new document.
    m_out.clear();
}

// Hands the text over without copying it. The nesting state is left as it is, so this belongs
// after the last container is closed.
std::string JsonTextWriter::take()
{
    return std::move(m_out);
}

void JsonTextWriter::begin_object()
{
    before_value();
    m_out += '{';
    // Pushed after before_value, which must see the parent's level: the comma and the indentation
    // in front of the bracket are the parent's.
    m_levels.push_back(Level::EmptyContainer);
}

void JsonTextWriter::begin_array()
{
    before_value();
    m_out += '[';
    m_levels.push_back(Level::EmptyContainer);
}

void JsonTextWriter::end_object()
{
    close('}');
}

void JsonTextWriter::end_array()
{
    close(']');
}

// The separator goes before the key, and m_after_key then tells before_value to write none before
// the member's value. Without the flag, the value would be taken for another element and get a
// comma of its own.
void JsonTextWriter::key(std::string_view name)
{
    next_element();
    write_string(name);
    m_out += m_pretty ? ": " : ":";
    m_after_key = true;
}

void JsonTextWriter::string(std::string_view text)
{
    before_value();
    write_string(text);
}

void JsonTextWriter::boolean(bool value)
{
    before_value();
    m_out += value ? "true" : "false";
}

void JsonTextWriter::integer(std::int64_t value)
{
    before_value();
    char buffer[24];
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of buffer and its error code needs no look. The same holds for the 20 digits of the
    // largest unsigned value.
    m_out.append(buffer, std::to_chars(std::begin(buffer), std::end(buffer), value).ptr);
}

void JsonTextWriter::unsigned_integer(std::uint64_t value)
{
    before_value();
    char buffer[24];
    m_out.append(buffer, std::to_chars(std::begin(buffer), std::end(buffer), value).ptr);
}

void JsonTextWriter::floating(double value)
{
    before_value();
    // JSON has no notation for infinities or NaN, so they are written as null and do not read back
    // as numbers.
    if (!std::isfinite(value)) {
        m_out += "null";
        return;
    }
    char buffer[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. It
    // picks the shorter of the plain and the exponent notation, at most 24 characters, as in
    // -1.7976931348623157e+308.
    auto end = std::to_chars(std::begin(buffer), std::end(buffer), value).ptr;
    std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    auto const exponent_mark = digits.find('e');
    if (exponent_mark == std::string_view::npos) {
        m_out += digits;
        // A double always shows that it is one, so that it reads back as a double.
        if (digits.find('.') == std::string_view::npos)
            m_out += ".0";
        return;
    }
    // The shortest digits come with printf's exponent ("1.5e-07", "1e+21"); the exponent is written bare
    // instead ("1.5e-7", "1e21").
    m_out += digits.substr(0, exponent_mark + 1);
    std::string_view exponent = digits.substr(exponent_mark + 1);
    if (exponent.starts_with('-')) {
        m_out += '-';
        exponent.remove_prefix(1);
    } else if (exponent.starts_with('+')) {
        exponent.remove_prefix(1);
    }
    // One digit is always kept. For 100000.0 the digits are "1e+05": "1e" is written first, the
    // plus sign is dropped, "05" loses its zero, and the result is "1e5".
    while (exponent.size() > 1 && exponent.front() == '0')
        exponent.remove_prefix(1);
    m_out += exponent;
}

void JsonTextWriter::null()
{
    before_value();
    m_out += "null";
}

void JsonTextWriter::value(nlohmann::json const& value)
{
    write_generic(value);
}

void JsonTextWriter::value(nlohmann::ordered_json const& value)
{
    write_generic(value);
}

// Writes an ordered value with the members of every object, at every depth, sorted by key, without
// building the sorted form first.
void JsonTextWriter::sorted_value(nlohmann::ordered_json const& value)
{
    // Recursive, as the values it is given were read with a bounded depth.
    if (value.is_array()) {
        begin_array();
        for (auto const& element : value)
            sorted_value(element);
        end_array();
        return;
    }
    if (!value.is_object()) {
        write_generic(value);
        return;
    }
    using Member = nlohmann::ordered_json::object_t::value_type;
    auto const& members = value.get_ref<nlohmann::ordered_json::object_t const&>();
    // Pointers are sorted rather than members, so the value stays untouched and no key or subtree
    // is copied. They stay valid because nothing changes the object meanwhile.
    std::vector<Member const*> in_order;
    in_order.reserve(members.size());
    for (auto const& member : members)
        in_order.push_back(&member);
    // The generic form's map compares its keys with std::less, which orders strings byte by byte.
    std::ranges::sort(in_order, std::less<> {}, [](Member const* member) -> std::string const& { return member->first; });
    begin_object();
    for (auto const* member : in_order) {
        key(member->first);
        sorted_value(member->second);
    }
    end_object();
}

// Both forms share the library's value_t, so one switch serves them. Each case calls the public
// writer methods, which keep the separators right at every level; members come out in the order
// the form iterates them.
template<typename Json>
void JsonTextWriter::write_generic(Json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        begin_object();
        for (auto const& member : value.items()) {
            key(member.key());
            write_generic(member.value());
        }
        end_object();
        return;
    case nlohmann::json::value_t::array:
        begin_array();
        for (auto const& element : value)
            write_generic(element);
        end_array();
        return;
    case nlohmann::json::value_t::string:
        string(value.template get_ref<std::string const&>());
        return;
    case nlohmann::json::value_t::boolean:
        boolean(value.template get<bool>());
        return;
    case nlohmann::json::value_t::number_integer:
        integer(value.template get<std::int64_t>());
        return;
    case nlohmann::json::value_t::number_unsigned:
        unsigned_integer(value.template get<std::uint64_t>());
        return;
    case nlohmann::json::value_t::number_float:
        floating(value.template get<double>());
        return;
    // Null itself lands here, and so do the kinds JSON text cannot express, such as binary values.
    default:
        null();
        return;
    }
}

// Writes what stands between the previous element and the next. In [1,2], the 1 finds an
// EmptyContainer, writes no comma and marks it filled; the 2 finds it filled and writes the comma.
void JsonTextWriter::next_element()
{
    // A value outside any container is the document itself and needs no separator or indentation.
    if (m_levels.empty())
        return;
    if (m_levels.back() == Level::FilledContainer)
        m_out += ',';
    m_levels.back() = Level::FilledContainer;
    if (m_pretty) {
        m_out += '\n';
        // Two spaces for each open container: in {"a":[1]} the object and the array are both open
        // when the 1 is written, so it is indented by four.
        m_out.append(m_levels.size() * 2, ' ');
    }
}

void JsonTextWriter::before_value()
{
    // A member's value follows its key on the same line; an element of an array starts a new one.
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    next_element();
}

void JsonTextWriter::close(char closing)
{
    // Read before the level is popped. An empty container closes on the same line, as {} or [],
    // even in the pretty style.
    bool const filled = !m_levels.empty() && m_levels.back() == Level::FilledContainer;
    if (!m_levels.empty())
        m_levels.pop_back();
    if (m_pretty && filled) {
        m_out += '\n';
        // The level is already popped, so the bracket lines up with the line on which its
        // container began.
        m_out.append(m_levels.size() * 2, ' ');
    }
    m_out += closing;
}

void JsonTextWriter::write_string(std::string_view raw)
{
    std::string_view text = raw;
    if (!is_valid_utf8(raw)) {
        // The repaired text is kept in a member because `text` goes on viewing it until the end of
        // the method; a string local to this block would be gone by then.
        m_repaired = lossy_utf8(raw);
        text = m_repaired;
    }
    m_out += '"';
    // Runs of characters that need no escape are copied whole, and looked through eight bytes at a time.
    std::size_t plain_from = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Stops at a block holding a byte to escape, or when fewer than eight bytes are left. The
        // loop then goes on by single bytes, trying a whole block again after each plain one. Ten
        // plain bytes take one jump to index 8 and two single steps.
        while (index + sizeof(std::uint64_t) <= text.size() && needs_no_escape(text.data() + index))
            index += sizeof(std::uint64_t);
        // The jumps can land exactly on the end, where there is no byte left to look at.
        if (index >= text.size())
            break;
        auto const byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        // Copies the plain run before this byte, then starts the next run just after it; the byte
        // itself is written only in its escaped form.
        m_out.append(text.substr(plain_from, index - plain_from));
        plain_from = index + 1;
        switch (byte) {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\b':
            m_out += "\\b";
            break;
        case '\f':
            m_out += "\\f";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        default:
            m_out += fmt::format("\\u{:04x}", static_cast<unsigned>(byte));
        }
    }
    // The run after the last escape. It is the whole text when nothing was escaped, and empty when
    // the last byte was.
    m_out.append(text.substr(plain_from));
    m_out += '"';
}


namespace {

// The largest size there is, so that a count compared with it never exceeds it: it stands for no
// limit, on the values built as well as on those read.
constexpr std::size_t NO_ROOM_CAP = std::numeric_limits<std::size_t>::max();

// The one path from text to value. `max_value_bytes` bounds what all values read would take,
// `room` only what is built, and `account`, when given, is charged for the built part as it grows.
// With `only_wanted`, a document that is not an object is read without error and yields null, and
// so does any document when `wanted` is empty.
template<typename Json>
Result<Json> parse_limited(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth,
    std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max(), RequestMemory* account = nullptr,
    std::span<std::string_view const> wanted = {}, bool only_wanted = false,
    std::span<std::string_view const> records = {}, std::size_t room = NO_ROOM_CAP)
{
    // Declared before the builder, which keeps a reference to it and fills it in place. On failure
    // the partly built value is dropped and only the message is returned.
    Json root;
    detail::StrictBuilder<Json> builder(root, duplicates, max_depth, max_value_bytes, account, wanted, only_wanted, records);
    builder.set_room(room);
    bool parsed = false;
    // Turns an exception thrown while parsing or building, such as a failed allocation, into an
    // ordinary failed result.
    try {
        // NOTE: The library's parser keeps its own nesting on the heap, so text of any depth reaches the
        // builder, which stops it at the limit before anything deeper exists.
        parsed = Json::sax_parse(text, &builder);
    } catch (std::exception const& failure) {
        return fail(failure.what());
    }
    // What a large document's values leave free once they go is handed back to the system soon after.
    if (builder.value_bytes() >= LARGE_RELEASE_BYTES)
        note_large_release();
    // The builder's message tells a syntax error from a limit that was passed; the fixed text
    // covers a refusal that left no message.
    if (!parsed)
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return root;
}

}

namespace {

// The code unit of the \u escape at `position`, or nothing when there is none there.
std::optional<unsigned> escaped_unit_at(std::string_view text, std::size_t position)
{
    // The length is checked first, so a position past the end is allowed: the caller looks for the
    // second half of a pair without checking that any text is left.
    if (position + 6 > text.size() || text[position] != '\\' || text[position + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    auto const digits = text.substr(position + 2, 4);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), unit, 16);
    // from_chars stops at the first character that is no hex digit and still reports success, so
    // the end must be checked too: "00g1" would otherwise pass as 0.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return unit;
}

// In UTF-16, a character beyond U+FFFF is written as a high surrogate followed at once by a low
// one; either half alone stands for no character.
bool is_high_surrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}

// Works on the raw text, before any parsing. Returns nothing when no escape had to be replaced, so
// that the caller can go on with its own text without a copy.
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text)
{
    constexpr std::string_view REPLACEMENT = "\\ufffd";
    std::optional<std::string> replaced;
    std::size_t copied = 0;
    // Each backslash starts an escape, so the search goes on after the whole escape: the second backslash of
    // "\\" is no escape of its own.
    for (auto position = text.find('\\'); position != std::string_view::npos;) {
        std::size_t length = 2;
        if (auto unit = escaped_unit_at(text, position)) {
            length = 6;
            bool lone = is_low_surrogate(*unit);
            if (is_high_surrogate(*unit)) {
                auto next = escaped_unit_at(text, position + 6);
                if (next && is_low_surrogate(*next))
                    length = 12;
                else
                    lone = true;
            }
            if (lone) {
                // The copy is made at the first replacement only. The replacement is as long as
                // the escape it stands for, six characters, so the text's own size is exactly
                // enough.
                if (!replaced)
                    replaced.emplace().reserve(text.size());
                // Everything before `copied` is already in the result, so this adds the untouched
                // text since the last replacement and then the replacement.
                replaced->append(text.substr(copied, position - copied)).append(REPLACEMENT);
                copied = position + length;
            }
        }
        position = text.find('\\', position + length);
    }
    if (replaced)
        replaced->append(text.substr(copied));
    return replaced;
}

// The limit on what a document's values may take, passed by the request readers and the checks
// below.
std::size_t document_values_max_bytes()
{
    return document_door().budget_bytes();
}

// Bounded in depth only: what the values take is counted but neither limited nor charged to an
// account.
Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, duplicates, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, max_depth);
}

// Bounded by the values limit as well as in depth, and charged to the current request's memory
// while it is built.
Result<nlohmann::json> parse_request_json(std::string_view text, DuplicateKeys duplicates)
{
    return parse_limited<nlohmann::json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(),
        current_request_memory());
}

Result<nlohmann::ordered_json> parse_ordered_request_json(std::string_view text, DuplicateKeys duplicates)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(),
        current_request_memory());
}

// Members left out of `wanted` still count towards the values limit but are not charged, as they
// are not built. A wanted name the text lacks is simply absent from the result.
Result<nlohmann::json> parse_request_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::span<std::string_view const> records)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, MAX_NESTING_DEPTH, document_values_max_bytes(),
        current_request_memory(), wanted, true, records);
}

// Charged to the current document's memory, with no limit on the values of its own: beyond the
// depth, it is the account that can refuse more.
Result<nlohmann::json> parse_charged_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, duplicates, max_depth, std::numeric_limits<std::size_t>::max(),
        current_document_memory());
}

Result<nlohmann::ordered_json> parse_charged_ordered_json(std::string_view text, DuplicateKeys duplicates,
    std::size_t max_depth)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, max_depth, std::numeric_limits<std::size_t>::max(),
        current_document_memory());
}

// Names no records, so a key repeated inside a wanted member keeps its later value and the member
// is not turned to null.
Result<nlohmann::json> parse_charged_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, max_depth, std::numeric_limits<std::size_t>::max(),
        current_document_memory(), wanted, true);
}

// With a ValuesRoom no account is charged: the values built must fit in `room.bytes`, while all
// those read still face the values limit.
Result<nlohmann::json> parse_request_json(std::string_view text, DuplicateKeys duplicates, ValuesRoom room)
{
    return parse_limited<nlohmann::json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(), nullptr, {},
        false, {}, room.bytes);
}

Result<nlohmann::ordered_json> parse_ordered_request_json(std::string_view text, DuplicateKeys duplicates,
    ValuesRoom room)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(),
        nullptr, {}, false, {}, room.bytes);
}

Result<nlohmann::json> parse_request_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::span<std::string_view const> records, ValuesRoom room)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, MAX_NESTING_DEPTH, document_values_max_bytes(),
        nullptr, wanted, true, records, room.bytes);
}

// The room is the only bound on memory here; the values limit of the request readers does not
// apply.
Result<nlohmann::json> parse_json_within(std::string_view text, DuplicateKeys duplicates, ValuesRoom room,
    std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, duplicates, max_depth, NO_ROOM_CAP, nullptr, {}, false, {}, room.bytes);
}

Result<nlohmann::ordered_json> parse_ordered_json_within(std::string_view text, DuplicateKeys duplicates,
    ValuesRoom room, std::size_t max_depth)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, max_depth, NO_ROOM_CAP, nullptr, {}, false, {},
        room.bytes);
}

// Only built values use up the room, so a large member that is not wanted does not make the
// document fail for lack of it.
Result<nlohmann::json> parse_json_members_within(std::string_view text, std::span<std::string_view const> wanted,
    ValuesRoom room, std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, max_depth, NO_ROOM_CAP, nullptr, wanted, true,
        {}, room.bytes);
}

Result<void> check_request_json(std::string_view text, DuplicateKeys duplicates)
{
    // Nothing is built and nothing charged: the document is read through and counted.
    TRY(parse_limited<nlohmann::json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(), nullptr, {}, true));
    return {};
}

// Differs from the generic check by the key index an ordered object would need. With 64-bit sizes
// an entry counts 40 bytes, so the 32nd member of an object adds 1280 bytes at once and each later
// one 40.
Result<void> check_ordered_request_json(std::string_view text, DuplicateKeys duplicates)
{
    TRY(parse_limited<nlohmann::ordered_json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(), nullptr,
        {}, true));
    return {};
}

Result<nlohmann::json> parse_json_strict(std::string_view text, std::size_t max_depth)
{
    return parse_json(text, DuplicateKeys::Refuse, max_depth);
}

// A scalar has depth 0 and an empty container 1; [[1]] has 2.
std::size_t nesting_depth(nlohmann::json const& value)
{
    // Recursive, as the values it is given were read with a bounded depth.
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (auto const& element : value)
        deepest = std::max(deepest, nesting_depth(element));
    return deepest + 1;
}

// Text that is not valid UTF-8 is repaired by the writer, where the library's own dump throws by
// default.
std::string dump_json(nlohmann::json const& value, JsonStyle style)
{
    JsonTextWriter writer(style);
    writer.value(value);
    return writer.take();
}

std::string dump_sorted_json(nlohmann::ordered_json const& value, JsonStyle style)
{
    JsonTextWriter writer(style);
    writer.sorted_value(value);
    return writer.take();
}

std::string dump_json(nlohmann::ordered_json const& value, JsonStyle style)
{
    JsonTextWriter writer(style);
    writer.value(value);
    return writer.take();
}

// The members come out in key order, since that is how the sorted form iterates them; the order of
// the original text is not known here.
nlohmann::ordered_json to_ordered_json(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto copy = nlohmann::ordered_json::object();
        // Should the repair make two different keys equal, emplace keeps the first member and
        // drops the later one.
        for (auto const& [key, member] : value.get_ref<nlohmann::json::object_t const&>())
            copy.emplace(sanitized(key), to_ordered_json(member));
        return copy;
    }
    case nlohmann::json::value_t::array: {
        auto copy = nlohmann::ordered_json::array();
        for (auto const& element : value.get_ref<nlohmann::json::array_t const&>())
            copy.push_back(to_ordered_json(element));
        return copy;
    }
    case nlohmann::json::value_t::string:
        return sanitized(value.get_ref<std::string const&>());
    default:
        return nlohmann::ordered_json(value);
    }
}

// Consumes its argument: strings are moved out of it, while keys are copied. Unlike
// to_ordered_json, it leaves the text of keys and strings as it is.
nlohmann::json to_sorted_json(nlohmann::ordered_json&& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto copy = nlohmann::json::object();
        auto& members = copy.get_ref<nlohmann::json::object_t&>();
        // For a key that occurs twice the later value wins, as with DuplicateKeys::LastWins.
        for (auto& [key, member] : value.get_ref<nlohmann::ordered_json::object_t&>())
            members.insert_or_assign(key, to_sorted_json(std::move(member)));
        return copy;
    }
    case nlohmann::json::value_t::array: {
        auto copy = nlohmann::json::array();
        auto& elements = copy.get_ref<nlohmann::json::array_t&>();
        auto& source = value.get_ref<nlohmann::ordered_json::array_t&>();
        elements.reserve(source.size());
        for (auto& element : source)
            elements.push_back(to_sorted_json(std::move(element)));
        return copy;
    }
    case nlohmann::json::value_t::string:
        return std::move(value.get_ref<std::string&>());
    default:
        return nlohmann::json(value);
    }
}

std::string missing_field(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}

// Also the error of the builder's place_member when a key repeats under DuplicateKeys::Refuse.
std::string duplicate_field(std::string_view key)
{
    return fmt::format("duplicate field `{}`", key);
}

// Names a value inside an error message. Scalars are shown with their content, arrays and objects
// by kind only, so a large container does not swell the message.
std::string describe_value(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        // Goes through the writer so that a whole number still shows as a double: 1.0 gives `1.0`,
        // not `1`.
        return fmt::format("floating point `{}`", dump_json(value));
    case nlohmann::json::value_t::string:
        // The writer adds the quotes and escapes the content, so a line break inside the string
        // does not break the message.
        return fmt::format("string {}", dump_json(value));
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "unexpected value";
    }
}

// For the number 5 and the expectation "a string" this gives: invalid type: integer `5`, expected
// a string.
std::string invalid_type(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

}
