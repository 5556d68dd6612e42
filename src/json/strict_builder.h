#pragma once

// The builder behind every JSON reader of the application (json/strict_json.h) and the measure of documents
// (json/document_measure.h): internal to the json folder.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/exit_stop.h"
#include "core/request_memory.h"
#include "json/strict_json.h"

namespace zolta::json::detail {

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
    // What the values read take by the rule's count, all of them, built or not.
    std::size_t value_bytes() const { return m_value_bytes; }
    // What the values built may take at most: what the document's room leaves for them.
    void set_room(std::size_t max_built_bytes) { m_max_built_bytes = max_built_bytes; }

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
        if (m_built_bytes > m_max_built_bytes) {
            m_error = VALUES_PAST_ROOM;
            return false;
        }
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
    std::size_t m_max_built_bytes { std::numeric_limits<std::size_t>::max() };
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

}
