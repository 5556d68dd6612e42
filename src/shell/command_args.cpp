/*
 * Turns the JSON arguments of one call into typed values and hands them to the handler by key and
 * kind. `read_command_args` walks the command's row and stores one value per argument, at the same
 * index as its spec, so a getter that finds the spec has found the value too. The kind is compared
 * before a value is opened, which is why the plain `std::get` calls in the getters meet the type
 * they name. Most getters copy, while the two JSON getters move the value out and mark it as
 * taken.
 */
#include "shell/command_args.h"

#include "core/files.h"
#include "json/strict_json.h"

namespace zolta::shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Names a kind for the error about a mismatched read. The last return covers a value that no case
// lists.
std::string_view kind_name(ArgKind kind)
{
    switch (kind) {
    case ArgKind::Text:
        return "text";
    case ArgKind::OptionalText:
        return "optional text";
    case ArgKind::Boolean:
        return "boolean";
    case ArgKind::OptionalBoolean:
        return "optional boolean";
    case ArgKind::UnsignedNumber:
        return "unsigned number";
    case ArgKind::JsonValue:
        return "JSON value";
    case ArgKind::OptionalJsonValue:
        return "optional JSON value";
    case ArgKind::TextList:
        return "list of text";
    case ArgKind::Record:
        return "record";
    case ArgKind::Path:
        return "path";
    case ArgKind::OptionalPath:
        return "optional path";
    }
    return "argument";
}

// For these kinds an absent or null member is stored as `std::monostate`, which their getters
// answer as nothing.
bool is_optional(ArgKind kind)
{
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBoolean || kind == ArgKind::OptionalJsonValue
        || kind == ArgKind::OptionalPath;
}

// Every value is placed into its alternative by name: the std::any alternative would otherwise swallow anything
// handed to the variant, a Result included.
template<typename T, typename... Args>
Result<CommandArgs::Value> hold(Args&&... args)
{
    return CommandArgs::Value(std::in_place_type<T>, std::forward<Args>(args)...);
}

// `value` can still be null here, but only for a required kind. The type checks then refuse it,
// and for a record the row's own reader decides.
Result<CommandArgs::Value> read_present(ArgSpec const& spec, Json& value)
{
    switch (spec.kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText:
        if (!value.is_string())
            return fail(zolta::json::invalid_type(value, "a string"));
        return hold<std::string>(value.get<std::string>());
    case ArgKind::Path:
    case ArgKind::OptionalPath:
        if (!value.is_string())
            return fail(zolta::json::invalid_type(value, "a string"));
        // Checked by reference, so a refused path is not copied. A path is stored in the same
        // alternative as a text, and only the row's kind keeps the two apart when a getter asks.
        TRY(check_whole_path(value.get_ref<std::string const&>()));
        return hold<std::string>(value.get<std::string>());
    case ArgKind::Boolean:
    case ArgKind::OptionalBoolean:
        if (!value.is_boolean())
            return fail(zolta::json::invalid_type(value, "a boolean"));
        return hold<bool>(value.get<bool>());
    // The unsigned test must come first: 9223372036854775808 is held as unsigned and would turn
    // negative when read as `std::int64_t`, failing the sign test.
    case ArgKind::UnsignedNumber:
        // A JSON integer built in place (rather than parsed) may be held as signed even when not negative.
        if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
            return hold<std::uint64_t>(value.get<std::uint64_t>());
        // An integer that gets this far is negative: -1 has the right type but a wrong value,
        // while 1.5 or "1" falls through to the wrong-type error.
        if (value.is_number_integer())
            return fail(zolta::json::invalid_value(value, "u64"));
        return fail(zolta::json::invalid_type(value, "u64"));
    case ArgKind::JsonValue:
    case ArgKind::OptionalJsonValue:
        // Taken in the order-keeping form before this point (read_one).
        return fail("unread JSON value");
    // One element that is not a string refuses the whole list, and the error describes that
    // element. An empty array gives an empty list.
    case ArgKind::TextList: {
        if (!value.is_array())
            return fail(zolta::json::invalid_type(value, "a sequence"));
        std::vector<std::string> list;
        list.reserve(value.size());
        for (auto const& element : value) {
            if (!element.is_string())
                return fail(zolta::json::invalid_type(element, "a string"));
            list.push_back(element.get<std::string>());
        }
        return hold<std::vector<std::string>>(std::move(list));
    }
    // The row supplies the reader, and its error becomes the reason for the refusal. The type it
    // stores must be exactly the `T` that `record<T>` asks for, or that getter answers an error.
    case ArgKind::Record: {
        auto record = spec.read_record(value);
        if (!record)
            return fail(std::move(record).error());
        return hold<std::any>(std::move(*record));
    }
    }
    return fail("unknown argument kind");
}

// Settles whether a value was given, then which form it is read in. A required key is missing only
// when it is absent: a null goes on to the type check, or becomes the value itself for a required
// JSON value. When `args` is not an object, each key counts as absent, and `member` is not
// dereferenced.
Result<CommandArgs::Value> read_one(CommandRow const& row, ArgSpec const& spec, OrderedJson& args)
{
    auto member = args.is_object() ? args.find(spec.key) : args.end();
    bool present = args.is_object() && member != args.end();
    if (!present || member->is_null()) {
        if (is_optional(spec.kind))
            return hold<std::monostate>();
        if (!present)
            return fail("command {} missing required key {}", row.name, spec.key);
    }
    // A JSON value keeps its members as the page wrote them; everything else is read in the generic form, its
    // texts moved rather than copied.
    if (spec.kind == ArgKind::JsonValue || spec.kind == ArgKind::OptionalJsonValue)
        return hold<OrderedJson>(std::move(*member));
    auto generic = zolta::json::to_sorted_json(std::move(*member));
    return read_present(spec, generic);
}

}

// Members of `args` that the row does not list are passed over without an error. Leaving at the
// first failure means that a finished `CommandArgs` has a value for each spec, which `index_of`
// relies on.
Result<CommandArgs> read_command_args(CommandRow const& row, OrderedJson args)
{
    std::vector<CommandArgs::Value> values;
    values.reserve(row.arg_count);
    for (auto const& spec : row.args()) {
        auto value = read_one(row, spec, args);
        if (!value)
            return fail("invalid args `{}` for command `{}`: {}", spec.key, row.name, value.error());
        values.push_back(std::move(*value));
    }
    return CommandArgs(row, std::move(values));
}

// Looks for the key first and compares the kind afterwards, so an unknown key and a wrong kind
// give different errors. Kinds must match exactly: an `OptionalText` argument cannot be read with
// `text`.
Result<std::size_t> CommandArgs::index_of(std::string_view key, ArgKind kind) const
{
    auto args = m_row->args();
    for (std::size_t index = 0; index < args.size(); ++index) {
        if (args[index].key != key)
            continue;
        if (args[index].kind != kind)
            return fail("Command {} reads argument `{}` as {}, not {}", m_row->name, key, kind_name(args[index].kind),
                kind_name(kind));
        return index;
    }
    return fail("Command {} has no argument `{}`", m_row->name, key);
}

// The pointer leads into `m_values`, so it is good only while this object lives.
Result<CommandArgs::Value const*> CommandArgs::find(std::string_view key, ArgKind kind) const
{
    return &m_values[TRY(index_of(key, kind))];
}

// The mark is set before the caller moves anything, and also when the optional value turns out not
// to be given, so a second take fails in that case too.
Result<CommandArgs::Value*> CommandArgs::take(std::string_view key, ArgKind kind) const
{
    auto const index = TRY(index_of(key, kind));
    if (m_taken[index])
        return fail("Command {} takes argument `{}` twice", m_row->name, key);
    m_taken[index] = true;
    return &m_values[index];
}

Result<std::string> CommandArgs::text(std::string_view key) const
{
    return std::get<std::string>(*TRY(find(key, ArgKind::Text)));
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const
{
    // An empty string counts as given and is returned; only `std::monostate` gives nothing.
    auto const* value = TRY(find(key, ArgKind::OptionalText));
    if (auto const* given = std::get_if<std::string>(value))
        return *given;
    return std::nullopt;
}

Result<std::string> CommandArgs::path(std::string_view key) const
{
    return std::get<std::string>(*TRY(find(key, ArgKind::Path)));
}

Result<std::optional<std::string>> CommandArgs::optional_path(std::string_view key) const
{
    auto const* value = TRY(find(key, ArgKind::OptionalPath));
    if (auto const* given = std::get_if<std::string>(value))
        return *given;
    return std::nullopt;
}

Result<bool> CommandArgs::boolean(std::string_view key) const
{
    return std::get<bool>(*TRY(find(key, ArgKind::Boolean)));
}

Result<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const
{
    auto const* value = TRY(find(key, ArgKind::OptionalBoolean));
    // `given` is tested as a pointer, so a `false` from the page is returned as `false` and not
    // mistaken for an absent argument.
    if (auto const* given = std::get_if<bool>(value))
        return *given;
    return std::nullopt;
}

Result<std::uint64_t> CommandArgs::unsigned_number(std::string_view key) const
{
    return std::get<std::uint64_t>(*TRY(find(key, ArgKind::UnsignedNumber)));
}

Result<OrderedJson> CommandArgs::json_value(std::string_view key) const
{
    // `take` gives a pointer to a mutable value, so this truly moves the document; through the
    // const pointer of `find` it would be a copy.
    return std::move(std::get<OrderedJson>(*TRY(take(key, ArgKind::JsonValue))));
}

Result<std::optional<OrderedJson>> CommandArgs::optional_json_value(std::string_view key) const
{
    auto* value = TRY(take(key, ArgKind::OptionalJsonValue));
    if (auto* given = std::get_if<OrderedJson>(value))
        return std::move(*given);
    return std::nullopt;
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const
{
    return std::get<std::vector<std::string>>(*TRY(find(key, ArgKind::TextList)));
}

}
