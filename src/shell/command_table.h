#pragma once

// The IPC command table: every command name the web interface may call, with its mode, the arguments it reads
// (key and kind, in reading order) and the registered state it needs. The table is data only; the dispatcher
// (command_dispatcher.h) reads the arguments by it and the domain binders (shell/commands/) supply the
// handlers by name.

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/command_registry.h"

namespace zolta::shell {

using platform::CommandMode;

// How one argument is read from the call's argument object.
enum class ArgKind : std::uint8_t {
    Text,              // a JSON string; absent or null is refused
    OptionalText,      // a JSON string; absent and null mean "not given"
    Boolean,           // true or false; absent or null is refused
    OptionalBoolean,   // true or false; absent and null mean "not given"
    UnsignedNumber,    // a non-negative JSON integer; absent or null is refused
    JsonValue,         // any JSON value, null included; absent is refused
    OptionalJsonValue, // any JSON value; absent and null mean "not given"
    TextList,          // a JSON array of strings; absent or null is refused
    Record,            // a JSON object read by the named record's JSON form; absent or null is refused
    Path,              // a JSON string that names a file or folder; absent, null or one holding a NUL is refused
    OptionalPath,      // the same; absent and null mean "not given"
};

// Reads a record argument by its JSON form and hands the record over type-erased; the handler takes it back
// out with CommandArgs::record<T>.
using RecordReader = Result<std::any> (*)(nlohmann::json const& value);

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
    std::string_view record_name {};
    RecordReader read_record { nullptr };
};

// Registered state that the dispatcher supplies. The names are the keys that the "state not managed" error
// names; `App` is always available.
enum class Injected : std::uint8_t {
    App,
    State,
    WorkerState,
    ApiState,
};

std::string_view injected_key(Injected injected);

struct CommandRow {
    static constexpr std::size_t MAX_ARGS = 8;
    static constexpr std::size_t MAX_INJECTED = 2;

    std::string_view name;
    CommandMode mode;
    std::array<ArgSpec, MAX_ARGS> arg_list {};
    std::size_t arg_count { 0 };
    std::array<Injected, MAX_INJECTED> injected_list {};
    std::size_t injected_count { 0 };

    constexpr CommandRow(std::string_view command_name, CommandMode command_mode, std::initializer_list<ArgSpec> args,
        std::initializer_list<Injected> injected)
        : name(command_name)
        , mode(command_mode)
    {
        for (auto const& spec : args)
            arg_list[arg_count++] = spec;
        for (auto const& value : injected)
            injected_list[injected_count++] = value;
    }

    constexpr std::span<ArgSpec const> args() const { return { arg_list.data(), arg_count }; }
    constexpr std::span<Injected const> injected() const { return { injected_list.data(), injected_count }; }

    constexpr ArgSpec const* arg(std::string_view key) const
    {
        for (auto const& spec : args()) {
            if (spec.key == key)
                return &spec;
        }
        return nullptr;
    }
};

// Every command, in the order of the web interface's domains.
std::span<CommandRow const> command_table();

// The row of a name, compared byte for byte over the whole name.
CommandRow const* find_command(std::string_view name);

// The synchronous commands that read, hash, parse or write documents of any size (a prompt list, a workflow file, an
// extension package, a picture, the flow files the trust commands hash, the worker's log, the store's cached
// replies), which run on the files' lane (platform::SyncLane) so that none of them holds up the cheap commands. Their answers, errors and order among themselves are those of every synchronous
// command.
std::span<std::string_view const> file_lane_commands();
// The synchronous commands that rewrite the settings file, which run on the settings' lane: the file grows with the
// queue's results and the workflows kept, and a cheap command must not wait for it. A command that both reads a
// document from outside and saves (an import) stays on the files' lane, which the cheap commands do not wait for
// either.
std::span<std::string_view const> settings_lane_commands();
platform::SyncLane sync_lane_of(std::string_view name);

struct CommandCounts {
    std::size_t total { 0 };
    std::size_t sync { 0 };
    std::size_t async { 0 };
};

CommandCounts count_commands(std::span<CommandRow const> table);

// Refuses a table with a repeated name, an unnamed command or an argument key given twice in one row.
Result<void> check_command_table(std::span<CommandRow const> table);

}
