#pragma once

// The strict record kit, as record declarations and their callers see it.
//
// A record is a plain struct that names itself and lists its JSON keys once:
//
//     struct ProxyEntry {
//         std::string id;
//         std::optional<std::string> username;
//         std::uint64_t created_at = 0;
//
//         static constexpr std::string_view json_name = "ProxyEntry";
//         static constexpr auto json_fields()
//         {
//             return json::fields(
//                 json::required("id", &ProxyEntry::id),
//                 json::optional("username", &ProxyEntry::username),
//                 json::required("createdAt", &ProxyEntry::created_at));
//         }
//         bool operator==(ProxyEntry const&) const = default;
//     };
//     ZOLTA_JSON_DECLARE_RECORD(zolta::ProxyEntry)        // in the header, at global scope
//     ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ProxyEntry)    // in the .cpp, after including json/record_codec.h
//
// The field list drives both directions. The writer emits every key in list order (absent optionals as null,
// empty lists as []); the reader takes keys in any order, skips unknown ones, refuses a missing required key
// with "missing field `x`" and a repeated one with "duplicate field `x`". A key marked optional that is missing
// leaves the member at its initial value, so defaults are the struct's own member initialisers
// (`std::string browser_type = "adspower";`). Null is accepted only by std::optional members and generic
// nlohmann::json members.
//
// This header stays light: the reader and writer templates live in json/record_codec.h, which only the
// files that instantiate them include. Everyone else links against the instances made by the record's .cpp.

#include <array>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

// NOTE: this namespace takes the name `json` inside namespace zolta, so nothing else there may use it: name the
// nlohmann types `Json` and `OrderedJson` (using Json = nlohmann::json;) or spell them out.
namespace zolta::json {

// Compact JSON serves IPC answers, events, REST bodies and worker requests; pretty JSON (two-space indent, no
// final newline) serves the settings file and other files.
enum class JsonStyle {
    Compact,
    Pretty,
};

enum class Presence {
    Required,
    Optional,
};

template<typename Record, typename Member>
struct Field {
    using record_type = Record;
    using member_type = Member;

    std::string_view key;
    Member Record::*member;
    Presence presence;
    // Other keys that fill the same member on reading; the writer always uses `key`.
    std::array<std::string_view, 2> aliases {};
    std::size_t alias_count = 0;

    constexpr Field alias(std::string_view other) const
    {
        Field copy = *this;
        copy.aliases[copy.alias_count++] = other;
        return copy;
    }

    constexpr bool matches(std::string_view candidate) const
    {
        if (candidate == key)
            return true;
        for (std::size_t index = 0; index < alias_count; ++index) {
            if (aliases[index] == candidate)
                return true;
        }
        return false;
    }
};

// A key that must be present.
template<typename Record, typename Member>
constexpr Field<Record, Member> required(std::string_view key, Member Record::*member)
{
    return { key, member, Presence::Required };
}

// A key that may be missing; the member then keeps its initial value.
template<typename Record, typename Member>
constexpr Field<Record, Member> optional(std::string_view key, Member Record::*member)
{
    return { key, member, Presence::Optional };
}

template<typename... Fields>
constexpr auto fields(Fields... list)
{
    return std::tuple<Fields...> { list... };
}

template<typename T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

// The record (or a list of records) as an ordered JSON value, keys in declared order, ready to nest into an
// event payload or an answer.
template<typename T>
nlohmann::ordered_json to_json_value(T const& value);

// The record as JSON text. Never fails: invalid UTF-8 is replaced by U+FFFD, non-finite numbers become null.
template<typename T>
std::string to_json_text(T const& value, JsonStyle style = JsonStyle::Compact);

// Reads a record from a JSON value that has already been parsed (IPC arguments, a worker reply).
template<typename T>
Result<T> read_record(nlohmann::json const& value);

// Parses JSON text strictly (a repeated key anywhere refuses it) and reads the record from it.
template<typename T>
Result<T> parse_record(std::string_view text);

}

// Tells every file that includes the record's header to use the instances made by the record's .cpp instead
// of making its own. Use at global scope with the fully qualified type name.
#define ZOLTA_JSON_DECLARE_RECORD(Type)                                                                         \
    extern template ::nlohmann::ordered_json zolta::json::to_json_value<Type>(Type const&);                    \
    extern template std::string zolta::json::to_json_text<Type>(Type const&, ::zolta::json::JsonStyle);        \
    extern template ::zolta::Result<Type> zolta::json::read_record<Type>(::nlohmann::json const&);             \
    extern template ::zolta::Result<Type> zolta::json::parse_record<Type>(std::string_view);                   \
    extern template ::nlohmann::ordered_json zolta::json::to_json_value<std::vector<Type>>(                    \
        std::vector<Type> const&);                                                                              \
    extern template std::string zolta::json::to_json_text<std::vector<Type>>(                                  \
        std::vector<Type> const&, ::zolta::json::JsonStyle);                                                    \
    extern template ::zolta::Result<std::vector<Type>> zolta::json::read_record<std::vector<Type>>(            \
        ::nlohmann::json const&);                                                                               \
    extern template ::zolta::Result<std::vector<Type>> zolta::json::parse_record<std::vector<Type>>(           \
        std::string_view);

// Makes the instances announced by ZOLTA_JSON_DECLARE_RECORD. Use once, in the record's .cpp, at global scope,
// after including json/record_codec.h.
#define ZOLTA_JSON_INSTANTIATE_RECORD(Type)                                                                     \
    template ::nlohmann::ordered_json zolta::json::to_json_value<Type>(Type const&);                           \
    template std::string zolta::json::to_json_text<Type>(Type const&, ::zolta::json::JsonStyle);               \
    template ::zolta::Result<Type> zolta::json::read_record<Type>(::nlohmann::json const&);                    \
    template ::zolta::Result<Type> zolta::json::parse_record<Type>(std::string_view);                          \
    template ::nlohmann::ordered_json zolta::json::to_json_value<std::vector<Type>>(std::vector<Type> const&);  \
    template std::string zolta::json::to_json_text<std::vector<Type>>(                                         \
        std::vector<Type> const&, ::zolta::json::JsonStyle);                                                    \
    template ::zolta::Result<std::vector<Type>> zolta::json::read_record<std::vector<Type>>(                   \
        ::nlohmann::json const&);                                                                               \
    template ::zolta::Result<std::vector<Type>> zolta::json::parse_record<std::vector<Type>>(std::string_view);
