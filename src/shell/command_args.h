#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/command_table.h"

namespace zolta::shell {

// The arguments of one call, read by its command's row. Handlers take them out by key and kind; asking for a
// key the row does not list, or under another kind, answers an error naming the command (a fault of the
// handler, which the command's tests catch). A JSON value is handed over rather than copied (it may be a whole
// flow document), so it can be taken once only.
class CommandArgs {
public:
    // Not given (an optional argument absent or null), or the value read.
    using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, nlohmann::ordered_json,
        std::vector<std::string>, std::any>;

    CommandArgs(CommandRow const& row, std::vector<Value> values)
        : m_row(&row)
        , m_values(std::move(values))
        , m_taken(m_values.size(), false)
    {
    }

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A path argument: text the system can take whole (it holds no NUL byte).
    Result<std::string> path(std::string_view key) const;
    Result<std::optional<std::string>> optional_path(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    Result<std::uint64_t> unsigned_number(std::string_view key) const;
    // Hand the value over, its members in the order the page wrote them; a second call for the same key is an
    // error.
    Result<nlohmann::ordered_json> json_value(std::string_view key) const;
    Result<std::optional<nlohmann::ordered_json>> optional_json_value(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;

    template<typename T>
    Result<T> record(std::string_view key) const
    {
        auto const* value = TRY(find(key, ArgKind::Record));
        auto const* held = std::any_cast<T>(&std::get<std::any>(*value));
        if (!held)
            return fail("Command {} reads argument `{}` as another record", m_row->name, key);
        return *held;
    }

private:
    Result<std::size_t> index_of(std::string_view key, ArgKind kind) const;
    Result<Value const*> find(std::string_view key, ArgKind kind) const;
    // The value under `key`, which the caller moves from.
    Result<Value*> take(std::string_view key, ArgKind kind) const;

    CommandRow const* m_row;
    // NOTE: Mutable so that a handler, which sees its call as const, can take a JSON value out instead of copying.
    mutable std::vector<Value> m_values;
    mutable std::vector<bool> m_taken;
};

// Reads the arguments of `row` from the call's argument object in the row's order. The first argument that
// cannot be read refuses the call with "invalid args `{key}` for command `{name}`: {reason}", where the reason
// is "command {name} missing required key {key}" for an absent member, core/files.h's PATH_HOLDS_NUL for a path
// holding a NUL byte, and the JSON reader's description of the mismatch otherwise. A value is never converted to
// another type.
// The JSON values are moved out of `args`, in their order-keeping form.
Result<CommandArgs> read_command_args(CommandRow const& row, nlohmann::ordered_json args);

}
