#pragma once

// The reader and writer templates of the strict record kit. Include this only in the .cpp that instantiates a
// record (ZOLTA_JSON_INSTANTIATE_RECORD) or reads and writes types that no record file instantiates; every
// other file uses json/record.h and links against those instances.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "json/record.h"
#include "json/strict_json.h"

namespace zolta::json {

namespace detail {

// One codec per member type: `write` makes the ordered JSON value, `write_text` writes the same value straight
// as text, `read` fills the member or answers the reader's error text. A codec never leaves a half-read value behind for the caller: records are read into a
// fresh value that is handed out only when the whole read succeeded.
template<typename T>
struct Codec;

template<JsonRecord T>
void write_fields_text(JsonTextWriter& out, T const& record);

template<>
struct Codec<std::string> {
    static nlohmann::ordered_json write(std::string const& value)
    {
        return is_valid_utf8(value) ? value : lossy_utf8(value);
    }

    static void write_text(JsonTextWriter& out, std::string const& value) { out.string(value); }

    static Result<void> read(nlohmann::json const& value, std::string& out)
    {
        if (!value.is_string())
            return fail(invalid_type(value, "a string"));
        out = value.get_ref<std::string const&>();
        return {};
    }
};

template<>
struct Codec<bool> {
    static nlohmann::ordered_json write(bool value) { return value; }

    static void write_text(JsonTextWriter& out, bool value) { out.boolean(value); }

    static Result<void> read(nlohmann::json const& value, bool& out)
    {
        if (!value.is_boolean())
            return fail(invalid_type(value, "a boolean"));
        out = value.get<bool>();
        return {};
    }
};

template<typename Integer>
constexpr std::string_view integer_name()
{
    constexpr bool is_signed = std::is_signed_v<Integer>;
    switch (sizeof(Integer)) {
    case 1:
        return is_signed ? "i8" : "u8";
    case 2:
        return is_signed ? "i16" : "u16";
    case 4:
        return is_signed ? "i32" : "u32";
    default:
        return is_signed ? "i64" : "u64";
    }
}

// Integers are strict: only a JSON integer literal that fits the member's width is taken. A fraction or an
// exponent (5.0 and 1e2 included) is a type error; a negative number for an unsigned member and a number
// outside the width are value errors.
template<typename Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
struct Codec<Integer> {
    static nlohmann::ordered_json write(Integer value) { return value; }

    static void write_text(JsonTextWriter& out, Integer value)
    {
        if constexpr (std::is_signed_v<Integer>)
            out.integer(value);
        else
            out.unsigned_integer(value);
    }

    static Result<void> read(nlohmann::json const& value, Integer& out)
    {
        constexpr auto name = integer_name<Integer>();
        using Limits = std::numeric_limits<Integer>;
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(Limits::max()))
                return fail(invalid_value(value, name));
            out = static_cast<Integer>(number);
            return {};
        }
        if (value.is_number_integer()) {
            auto number = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<Integer>) {
                if (number < 0 || static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max()))
                    return fail(invalid_value(value, name));
            } else {
                if (number < static_cast<std::int64_t>(Limits::min())
                    || number > static_cast<std::int64_t>(Limits::max()))
                    return fail(invalid_value(value, name));
            }
            out = static_cast<Integer>(number);
            return {};
        }
        return fail(invalid_type(value, name));
    }
};

// Any JSON number is taken for a double; a value that is not finite is written as null.
template<>
struct Codec<double> {
    static nlohmann::ordered_json write(double value)
    {
        if (!std::isfinite(value))
            return nullptr;
        return value;
    }

    static void write_text(JsonTextWriter& out, double value) { out.floating(value); }

    static Result<void> read(nlohmann::json const& value, double& out)
    {
        if (!value.is_number())
            return fail(invalid_type(value, "f64"));
        out = value.get<double>();
        return {};
    }
};

// Null and absence are the same thing for an optional member.
template<typename T>
struct Codec<std::optional<T>> {
    static nlohmann::ordered_json write(std::optional<T> const& value)
    {
        if (!value)
            return nullptr;
        return Codec<T>::write(*value);
    }

    static void write_text(JsonTextWriter& out, std::optional<T> const& value)
    {
        if (value)
            Codec<T>::write_text(out, *value);
        else
            out.null();
    }

    static Result<void> read(nlohmann::json const& value, std::optional<T>& out)
    {
        if (value.is_null()) {
            out.reset();
            return {};
        }
        T inner {};
        TRY(Codec<T>::read(value, inner));
        out = std::move(inner);
        return {};
    }
};

template<typename T>
struct Codec<std::vector<T>> {
    static nlohmann::ordered_json write(std::vector<T> const& list)
    {
        auto out = nlohmann::ordered_json::array();
        for (auto const& element : list)
            out.push_back(Codec<T>::write(element));
        return out;
    }

    static void write_text(JsonTextWriter& out, std::vector<T> const& list)
    {
        out.begin_array();
        for (auto const& element : list)
            Codec<T>::write_text(out, element);
        out.end_array();
    }

    static Result<void> read(nlohmann::json const& value, std::vector<T>& out)
    {
        if (!value.is_array())
            return fail(invalid_type(value, "a sequence"));
        std::vector<T> list;
        list.reserve(value.size());
        for (auto const& element : value.get_ref<nlohmann::json::array_t const&>()) {
            T item {};
            TRY(Codec<T>::read(element, item));
            list.push_back(std::move(item));
        }
        out = std::move(list);
        return {};
    }
};

// A generic value is kept as it is; its object members are written in ascending byte order of their keys.
template<>
struct Codec<nlohmann::json> {
    static nlohmann::ordered_json write(nlohmann::json const& value) { return to_ordered_json(value); }

    // Through the same copy as `write`, so that keys that become equal once repaired are written alike.
    static void write_text(JsonTextWriter& out, nlohmann::json const& value) { out.value(to_ordered_json(value)); }

    static Result<void> read(nlohmann::json const& value, nlohmann::json& out)
    {
        out = value;
        return {};
    }
};

template<JsonRecord T>
struct Codec<T> {
    static nlohmann::ordered_json write(T const& value) { return to_json_value<T>(value); }

    static void write_text(JsonTextWriter& out, T const& value) { write_fields_text(out, value); }

    static Result<void> read(nlohmann::json const& value, T& out)
    {
        out = TRY(read_record<T>(value));
        return {};
    }
};

template<typename FieldType>
using member_of = typename std::remove_cvref_t<FieldType>::member_type;

template<JsonRecord T>
constexpr bool keys_are_unique()
{
    constexpr auto list = T::json_fields();
    std::array<std::string_view, std::tuple_size_v<decltype(list)> * 3> keys {};
    std::size_t count = 0;
    std::apply(
        [&](auto const&... field) {
            (
                [&] {
                    keys[count++] = field.key;
                    for (std::size_t index = 0; index < field.alias_count; ++index)
                        keys[count++] = field.aliases[index];
                }(),
                ...);
        },
        list);
    for (std::size_t first = 0; first < count; ++first) {
        for (std::size_t second = first + 1; second < count; ++second) {
            if (keys[first] == keys[second])
                return false;
        }
    }
    return true;
}

template<JsonRecord T>
nlohmann::ordered_json write_fields(T const& record)
{
    static_assert(keys_are_unique<T>(), "a record's keys and aliases must be distinct");
    static constexpr auto list = T::json_fields();
    auto out = nlohmann::ordered_json::object();
    std::apply(
        [&](auto const&... field) {
            (out.emplace(std::string(field.key), Codec<member_of<decltype(field)>>::write(record.*(field.member))),
                ...);
        },
        list);
    return out;
}

template<JsonRecord T>
void write_fields_text(JsonTextWriter& out, T const& record)
{
    static constexpr auto list = T::json_fields();
    out.begin_object();
    std::apply(
        [&](auto const&... field) {
            ((out.key(field.key), Codec<member_of<decltype(field)>>::write_text(out, record.*(field.member))), ...);
        },
        list);
    out.end_object();
}

template<JsonRecord T>
Result<void> read_fields(nlohmann::json const& value, T& record)
{
    static_assert(keys_are_unique<T>(), "a record's keys and aliases must be distinct");
    static constexpr auto list = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<std::remove_cv_t<decltype(list)>>;
    using Indices = std::make_index_sequence<count>;

    if (!value.is_object())
        return fail(invalid_type(value, fmt::format("struct {}", T::json_name)));

    std::array<bool, count> seen {};
    for (auto const& [key, member_value] : value.get_ref<nlohmann::json::object_t const&>()) {
        Result<void> outcome;
        auto read_if_named = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index>) -> bool {
            auto const& field = std::get<Index>(list);
            if (!field.matches(key))
                return false;
            // A key and its alias fill the same member, so giving both counts as a repeat.
            if (seen[Index]) {
                outcome = fail(duplicate_field(field.key));
                return true;
            }
            seen[Index] = true;
            outcome = Codec<member_of<decltype(field)>>::read(member_value, record.*(field.member));
            return true;
        };
        [&]<std::size_t... Index>(std::index_sequence<Index...>) {
            (read_if_named(std::integral_constant<std::size_t, Index> {}) || ...);
        }(Indices {});
        if (!outcome)
            return outcome;
    }

    // The first absent required key in declared order is the one named.
    Result<void> outcome;
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
        ((!seen[Index] && std::get<Index>(list).presence == Presence::Required
                 ? (outcome = fail(missing_field(std::get<Index>(list).key)), true)
                 : false)
            || ...);
    }(Indices {});
    return outcome;
}

}

template<typename T>
nlohmann::ordered_json to_json_value(T const& value)
{
    if constexpr (JsonRecord<T>)
        return detail::write_fields(value);
    else
        return detail::Codec<T>::write(value);
}

// Writes the record (or list) into a text writer, as to_json_text does.
template<typename T>
void write_json_text(JsonTextWriter& out, T const& value)
{
    if constexpr (JsonRecord<T>)
        detail::write_fields_text(out, value);
    else
        detail::Codec<T>::write_text(out, value);
}

template<typename T>
std::string to_json_text(T const& value, JsonStyle style)
{
    JsonTextWriter out(style);
    write_json_text(out, value);
    return out.take();
}

template<typename T>
Result<T> read_record(nlohmann::json const& value)
{
    T out {};
    if constexpr (JsonRecord<T>)
        TRY(detail::read_fields(value, out));
    else
        TRY(detail::Codec<T>::read(value, out));
    return out;
}

template<typename T>
Result<T> parse_record(std::string_view text)
{
    auto parsed = TRY(parse_json_strict(text));
    return read_record<T>(parsed);
}

}
