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

#include "core/exit_stop.h"
#include "core/freed_memory.h"
#include "core/request_memory.h"
#include "core/text.h"

namespace zolta::json {

namespace {

// What the allocator takes for a block of `bytes`: glibc adds a word and rounds up to 16 bytes, 32 at least.
constexpr std::size_t allocated(std::size_t bytes)
{
    return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

// A string's own block beyond the value that holds it: short ones live inside the string object.
constexpr std::size_t text_block(std::size_t length)
{
    return length < 16 ? 0 : allocated(length + 1);
}

// Builds the document from parser events. nlohmann's own builder keeps the last of two equal keys without a
// word, so the keys are checked here, in the object being built, at every depth. The same builder makes both
// forms of a value: the sorted one, and the ordered one that keeps members as the text gave them.
// It also counts what the values take, to refuse a document that would take too much (see parse_request_json).
// Given the names of the members wanted (see parse_request_json_members), it builds only those of the top-level
// object: the rest is read and counted just the same, so that the document is refused exactly when its whole
// would be, but never built. Of those, the members read as records have a key given twice anywhere inside them
// turn them to null, where the rest of the document keeps the later value.
template<typename Json>
class StrictBuilder {
public:
    StrictBuilder(Json& root, DuplicateKeys duplicates, std::size_t max_depth, std::size_t max_value_bytes,
        RequestMemory* account = nullptr, std::span<std::string_view const> wanted = {}, bool only_wanted = false,
        std::span<std::string_view const> records = {})
        : m_root(root)
        , m_duplicates(duplicates)
        , m_max_depth(max_depth)
        , m_max_value_bytes(max_value_bytes)
        , m_account(account)
        , m_wanted(wanted)
        , m_only_wanted(only_wanted)
        , m_records(records)
    {
    }

    std::string const& error() const { return m_error; }
    std::size_t value_bytes() const { return m_value_bytes; }

    bool null() { return scalar(0, [] { return Json(nullptr); }); }
    bool boolean(bool value) { return scalar(0, [value] { return Json(value); }); }
    bool number_integer(typename Json::number_integer_t value) { return scalar(0, [value] { return Json(value); }); }
    bool number_unsigned(typename Json::number_unsigned_t value) { return scalar(0, [value] { return Json(value); }); }
    bool number_float(typename Json::number_float_t value, typename Json::string_t const&)
    {
        return scalar(0, [value] { return Json(value); });
    }
    bool string(typename Json::string_t& value)
    {
        // The value points at a string object of its own, which points at the characters.
        return scalar(allocated(sizeof(std::string)) + text_block(value.size()),
            [&value] { return Json(std::move(value)); });
    }
    // JSON text has no binary values; the parser never reports one.
    bool binary(typename Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return start(OBJECT_BYTES, Json::object(), false); }

    bool key(typename Json::string_t& key)
    {
        // A member is a node (or a vector slot, in the ordered form) holding its key and its value.
        auto const bytes = MEMBER_BYTES + text_block(key.size());
        if (!m_skipped.empty())
            return count(bytes + skipped_key_index_bytes());
        if (m_only_wanted && m_stack.size() == 1 && std::ranges::find(m_wanted, std::string_view(key)) == m_wanted.end()) {
            m_skip_next = true;
            return count(bytes);
        }
        if (!take(bytes))
            return false;
        m_pending_member = place_member(key);
        if (m_stack.size() == 1) {
            bool const is_record = std::ranges::find(m_records, std::string_view(key)) != m_records.end();
            m_record_member = is_record ? m_pending_member : nullptr;
            m_record_repeats_a_key = false;
        }
        return m_pending_member != nullptr;
    }

    bool end_object() { return end(); }

    bool start_array(std::size_t) { return start(ARRAY_BYTES, Json::array(), true); }

    bool end_array() { return end(); }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& failure)
    {
        m_error = without_library_prefix(failure.what());
        return false;
    }

private:
    static std::string without_library_prefix(std::string_view message)
    {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." loses its bracketed tag.
        if (message.starts_with("[json.exception.")) {
            auto end = message.find("] ");
            if (end != std::string_view::npos)
                message.remove_prefix(end + 2);
        }
        return std::string(message);
    }

    bool enter()
    {
        if (m_stack.size() + m_skipped.size() >= m_max_depth) {
            m_error = NESTED_TOO_DEEP;
            return false;
        }
        return true;
    }

    // True while the value at hand belongs to a member that is not wanted.
    bool skipping() const { return m_skip_next || !m_skipped.empty(); }

    // An element of an array is a value in its array's storage, which grows by doubling: twice its size counts.
    bool in_skipped_array() const { return !m_skipped.empty() && m_skipped.back(); }

    // A document that is not an object has no members that could be wanted: it is read, not built.
    void skip_unwanted_root()
    {
        if (m_only_wanted && m_stack.empty() && m_skipped.empty())
            m_skip_next = true;
    }

    template<typename Make>
    bool scalar(std::size_t bytes, Make&& make)
    {
        skip_unwanted_root();
        if (skipping()) {
            m_skip_next = false;
            return count(bytes + (in_skipped_array() ? ELEMENT_BYTES : 0));
        }
        if (!take(bytes))
            return false;
        return place(make());
    }

    bool start(std::size_t bytes, Json container, bool is_array)
    {
        if (!enter())
            return false;
        // A reader that wants no member at all is only checking the document: its root is not built either.
        if (is_array || m_wanted.empty())
            skip_unwanted_root();
        if (skipping()) {
            bool const element = in_skipped_array();
            m_skip_next = false;
            m_skipped.push_back(is_array);
            if constexpr (ORDERED)
                m_skipped_members.push_back(0);
            return count(bytes + (element ? ELEMENT_BYTES : 0));
        }
        if (!take(bytes))
            return false;
        return open(std::move(container));
    }

    bool end()
    {
        if (!m_skipped.empty()) {
            m_skipped.pop_back();
            if constexpr (ORDERED)
                m_skipped_members.pop_back();
            return true;
        }
        m_stack.pop_back();
        if constexpr (ORDERED)
            m_key_indexes.pop_back();
        // A member read as a record that repeats a key is a value its reader cannot take.
        if (m_stack.size() == 1 && m_record_member && m_record_repeats_a_key)
            *m_record_member = nullptr;
        return true;
    }

    // Counts `bytes` more of memory for the values read; false once they pass the limit, or once the application
    // stops (looked at now and then, by the work done: what a value takes is about what reading its text took).
    bool count(std::size_t bytes)
    {
        m_work += bytes + 1;
        if (m_work >= m_next_stop_check) {
            m_next_stop_check = m_work + STOP_CHECK_WORK;
            if (m_stop.stop_requested()) {
                m_error = APPLICATION_STOPPING;
                return false;
            }
        }
        m_value_bytes += bytes;
        if (m_value_bytes > m_max_value_bytes) {
            m_error = VALUES_TOO_LARGE;
            return false;
        }
        return true;
    }

    // The same for values that are built, which are also charged to the request a step at a time, before the
    // step is built.
    bool take(std::size_t bytes)
    {
        if (!count(bytes))
            return false;
        m_built_bytes += bytes;
        if (m_account && m_built_bytes > m_charged) {
            auto const step = std::max(ACCOUNT_STEP_BYTES, m_built_bytes - m_charged);
            if (!m_account->take(step, m_charged + step <= SMALL_DOCUMENT_VALUE_BYTES)) {
                // A wait that the exit ended is told as the exit, not as memory that is not free.
                m_error = m_stop.stop_requested() ? APPLICATION_STOPPING : NO_MEMORY_FOR_DOCUMENT;
                return false;
            }
            m_charged += step;
        }
        return true;
    }

    // The member `key` of the object being built, new or (for a repeated key that may be) the earlier one
    // emptied; null once the repeat is refused or the index passes the limit.
    Json* place_member(typename Json::string_t const& key)
    {
        auto& members = m_stack.back()->template get_ref<typename Json::object_t&>();
        Json* found = nullptr;
        if constexpr (ORDERED) {
            found = find_ordered_member(members, key);
            if (!found) {
                // NOTE: The vector's own emplace_back: ordered_map's emplace would search every member again.
                members.Container::emplace_back(key, nullptr);
                if (!index_new_member(members))
                    return nullptr;
                return &members.back().second;
            }
        } else {
            auto [position, inserted] = members.emplace(key, nullptr);
            if (inserted)
                return &position->second;
            found = &position->second;
        }
        if (m_duplicates == DuplicateKeys::Refuse) {
            m_error = duplicate_field(key);
            return nullptr;
        }
        if (m_stack.size() > 1 && m_record_member)
            m_record_repeats_a_key = true;
        *found = nullptr;
        return found;
    }

    // An ordered object's members are looked up one by one while they are few; from KEY_INDEX_FROM members on
    // through an index of their keys' hashes, so that an object of many members does not take a time that grows
    // with the square of their count. The index lives while the object is being built, and counts as its memory.
    using KeyIndex = std::unordered_multimap<std::size_t, std::size_t>;
    static constexpr std::size_t KEY_INDEX_FROM = 32;
    static constexpr std::size_t KEY_INDEX_ENTRY_BYTES = allocated(sizeof(std::size_t) * 3) + sizeof(void*);

    template<typename Members>
    Json* find_ordered_member(Members& members, typename Json::string_t const& key)
    {
        auto& index = m_key_indexes.back();
        if (!index) {
            for (auto& member : members) {
                if (member.first == key)
                    return &member.second;
            }
            return nullptr;
        }
        auto [first, last] = index->equal_range(std::hash<typename Json::string_t> {}(key));
        for (; first != last; ++first) {
            auto& member = members.begin()[static_cast<std::ptrdiff_t>(first->second)];
            if (member.first == key)
                return &member.second;
        }
        return nullptr;
    }

    template<typename Members>
    bool index_new_member(Members& members)
    {
        auto& index = m_key_indexes.back();
        auto const hash_of = [](auto const& member) { return std::hash<typename Json::string_t> {}(member.first); };
        if (!index) {
            if (members.size() < KEY_INDEX_FROM)
                return true;
            index = std::make_unique<KeyIndex>();
            for (std::size_t position = 0; position < members.size(); ++position)
                index->emplace(hash_of(members.begin()[static_cast<std::ptrdiff_t>(position)]), position);
            return count(members.size() * KEY_INDEX_ENTRY_BYTES);
        }
        index->emplace(hash_of(members.back()), members.size() - 1);
        return count(KEY_INDEX_ENTRY_BYTES);
    }

    // What the key index of an ordered object that is read but not built would take for the member at hand
    // (index_new_member), so that a document only checked gets the verdict of one read whole. A key given twice
    // counts twice here, once in a built object: a check errs on the side of refusing.
    std::size_t skipped_key_index_bytes()
    {
        if constexpr (!ORDERED) {
            return 0;
        } else {
            auto const members = ++m_skipped_members.back();
            if (members < KEY_INDEX_FROM)
                return 0;
            return members == KEY_INDEX_FROM ? KEY_INDEX_FROM * KEY_INDEX_ENTRY_BYTES : KEY_INDEX_ENTRY_BYTES;
        }
    }

    Json* slot()
    {
        if (m_stack.empty())
            return &m_root;
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            if (!take(ELEMENT_BYTES))
                return nullptr;
            auto& elements = parent.template get_ref<typename Json::array_t&>();
            elements.emplace_back();
            return &elements.back();
        }
        return m_pending_member;
    }

    bool place(Json value)
    {
        Json* target = slot();
        if (!target)
            return false;
        *target = std::move(value);
        return true;
    }

    bool open(Json container)
    {
        // NOTE: Pointers into a parent array stay valid while the child is open, because nothing is appended to
        // the parent until the child is closed and popped.
        Json* target = slot();
        if (!target)
            return false;
        *target = std::move(container);
        m_stack.push_back(target);
        if constexpr (ORDERED)
            m_key_indexes.emplace_back();
        return true;
    }

    static constexpr bool ORDERED = !std::is_same_v<Json, nlohmann::json>;
    // What the generic form of the values takes, in either form: a document gets the same verdict whichever
    // form it is read in, and the ordered form is turned into the generic one by many of its readers. An object
    // member: the tree node's links and colour, its key and its value (the ordered form's slot, a key and a value
    // in a vector that doubles, comes to about the same).
    static constexpr std::size_t MEMBER_BYTES = allocated(32 + sizeof(std::string) + sizeof(nlohmann::json));
    static constexpr std::size_t ELEMENT_BYTES = 2 * sizeof(nlohmann::json);
    static constexpr std::size_t OBJECT_BYTES = allocated(sizeof(nlohmann::json::object_t));
    static constexpr std::size_t ARRAY_BYTES = allocated(sizeof(nlohmann::json::array_t));

    Json& m_root;
    DuplicateKeys m_duplicates;
    // What a document's values are charged to their request in: small documents cost one step.
    static constexpr std::size_t ACCOUNT_STEP_BYTES = 256 * 1024;
    // Up to this much, a document's values are those of a small one: charged, but never kept waiting, so that a
    // small request is not held up by large ones.
    static constexpr std::size_t SMALL_DOCUMENT_VALUE_BYTES = 2 * 1024 * 1024;

    static constexpr std::size_t STOP_CHECK_WORK = 256 * 1024;

    std::size_t m_max_depth;
    std::size_t m_max_value_bytes;
    std::stop_token m_stop { exit_stop() };
    std::size_t m_work { 0 };
    std::size_t m_next_stop_check { STOP_CHECK_WORK };
    RequestMemory* m_account;
    std::span<std::string_view const> m_wanted;
    bool m_only_wanted;
    std::span<std::string_view const> m_records;
    // The value of the top-level member being built when it is read as a record, and whether a key was given twice
    // inside it.
    Json* m_record_member = nullptr;
    bool m_record_repeats_a_key { false };
    // What the values read take (the rule's count), and the part of it that is built (the request's charge).
    std::size_t m_value_bytes { 0 };
    std::size_t m_built_bytes { 0 };
    std::size_t m_charged { 0 };
    std::vector<Json*> m_stack;
    // One per open container of m_stack, in the ordered form: its key index once it has one.
    std::vector<std::unique_ptr<KeyIndex>> m_key_indexes;
    // The containers of an unwanted member that are open, each true for an array.
    std::vector<bool> m_skipped;
    // In the ordered form, how many members each of them has had so far (its arrays' entries stay 0).
    std::vector<std::size_t> m_skipped_members;
    bool m_skip_next { false };
    Json* m_pending_member = nullptr;
    std::string m_error;
};

// Whether none of the eight bytes at `bytes` needs an escape in a JSON string: no control character, no quote, no
// backslash. (Each test is the word-at-a-time form of "some byte is below n" or "some byte equals b"; UTF-8 bytes,
// from 0x80 up, pass.)
bool needs_no_escape(char const* bytes)
{
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    auto const has_below = [&](std::uint64_t bound) { return ((word - ONES * bound) & ~word & HIGHS) != 0; };
    auto const has = [&](char byte) {
        auto const compared = word ^ (ONES * static_cast<unsigned char>(byte));
        return ((compared - ONES) & ~compared & HIGHS) != 0;
    };
    return !has_below(0x20) && !has('"') && !has('\\');
}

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
    m_out.clear();
}

std::string JsonTextWriter::take()
{
    return std::move(m_out);
}

void JsonTextWriter::begin_object()
{
    before_value();
    m_out += '{';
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
    if (!std::isfinite(value)) {
        m_out += "null";
        return;
    }
    char buffer[64];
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
    default:
        null();
        return;
    }
}

void JsonTextWriter::next_element()
{
    if (m_levels.empty())
        return;
    if (m_levels.back() == Level::FilledContainer)
        m_out += ',';
    m_levels.back() = Level::FilledContainer;
    if (m_pretty) {
        m_out += '\n';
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
    bool const filled = !m_levels.empty() && m_levels.back() == Level::FilledContainer;
    if (!m_levels.empty())
        m_levels.pop_back();
    if (m_pretty && filled) {
        m_out += '\n';
        m_out.append(m_levels.size() * 2, ' ');
    }
    m_out += closing;
}

void JsonTextWriter::write_string(std::string_view raw)
{
    std::string_view text = raw;
    if (!is_valid_utf8(raw)) {
        m_repaired = lossy_utf8(raw);
        text = m_repaired;
    }
    m_out += '"';
    // Runs of characters that need no escape are copied whole, and looked through eight bytes at a time.
    std::size_t plain_from = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        while (index + sizeof(std::uint64_t) <= text.size() && needs_no_escape(text.data() + index))
            index += sizeof(std::uint64_t);
        if (index >= text.size())
            break;
        auto const byte = static_cast<unsigned char>(text[index]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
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
    m_out.append(text.substr(plain_from));
    m_out += '"';
}


namespace {

template<typename Json>
Result<Json> parse_limited(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth,
    std::size_t max_value_bytes = std::numeric_limits<std::size_t>::max(), RequestMemory* account = nullptr,
    std::span<std::string_view const> wanted = {}, bool only_wanted = false,
    std::span<std::string_view const> records = {})
{
    Json root;
    StrictBuilder<Json> builder(root, duplicates, max_depth, max_value_bytes, account, wanted, only_wanted, records);
    bool parsed = false;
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
    if (!parsed)
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    return root;
}

}

namespace {

// The code unit of the \u escape at `position`, or nothing when there is none there.
std::optional<unsigned> escaped_unit_at(std::string_view text, std::size_t position)
{
    if (position + 6 > text.size() || text[position] != '\\' || text[position + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    auto const digits = text.substr(position + 2, 4);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), unit, 16);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return unit;
}

bool is_high_surrogate(unsigned unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}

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
                if (!replaced)
                    replaced.emplace().reserve(text.size());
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

std::size_t document_values_max_bytes()
{
    return document_budget().max_bytes();
}

Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, duplicates, max_depth);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_depth)
{
    return parse_limited<nlohmann::ordered_json>(text, duplicates, max_depth);
}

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

Result<nlohmann::json> parse_request_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::span<std::string_view const> records)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, MAX_NESTING_DEPTH, document_values_max_bytes(),
        current_request_memory(), wanted, true, records);
}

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

Result<nlohmann::json> parse_charged_json_members(std::string_view text, std::span<std::string_view const> wanted,
    std::size_t max_depth)
{
    return parse_limited<nlohmann::json>(text, DuplicateKeys::LastWins, max_depth, std::numeric_limits<std::size_t>::max(),
        current_document_memory(), wanted, true);
}

Result<void> check_request_json(std::string_view text, DuplicateKeys duplicates)
{
    // Nothing is built and nothing charged: the document is read through and counted.
    TRY(parse_limited<nlohmann::json>(text, duplicates, MAX_NESTING_DEPTH, document_values_max_bytes(), nullptr, {}, true));
    return {};
}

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

nlohmann::ordered_json to_ordered_json(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto copy = nlohmann::ordered_json::object();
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

nlohmann::json to_sorted_json(nlohmann::ordered_json&& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        auto copy = nlohmann::json::object();
        auto& members = copy.get_ref<nlohmann::json::object_t&>();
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

std::string duplicate_field(std::string_view key)
{
    return fmt::format("duplicate field `{}`", key);
}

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
        return fmt::format("floating point `{}`", dump_json(value));
    case nlohmann::json::value_t::string:
        return fmt::format("string {}", dump_json(value));
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "unexpected value";
    }
}

std::string invalid_type(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value(nlohmann::json const& value, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

}
