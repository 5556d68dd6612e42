#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/record.h"
#include "platform/command_registry.h"
#include "shell/app_handle.h"
#include "shell/command_args.h"
#include "shell/command_table.h"

namespace zolta::shell {

// One call as a handler sees it: its row, its arguments read by the row, the application handle, and the
// registered state the row injects (already checked to be there).
class CommandCall {
public:
    CommandCall(CommandRow const& row, CommandArgs args, AppHandle& app, std::shared_ptr<WorkerState> state,
        std::shared_ptr<rest_api::RestApiState> api_state)
        : m_row(row)
        , m_args(std::move(args))
        , m_app(app)
        , m_state(std::move(state))
        , m_api_state(std::move(api_state))
    {
    }

    CommandRow const& row() const { return m_row; }
    CommandArgs const& args() const { return m_args; }
    AppHandle& app() const { return m_app; }

    // Only for a row that injects `state` or `workerState`.
    WorkerState& state() const { return *m_state; }
    // Only for a row that injects `apiState`.
    rest_api::RestApiState& api_state() const { return *m_api_state; }

private:
    CommandRow const& m_row;
    CommandArgs m_args;
    AppHandle& m_app;
    std::shared_ptr<WorkerState> m_state;
    std::shared_ptr<rest_api::RestApiState> m_api_state;
};

// A handler's answer: a record in its JSON form (to_reply) keeps its keys in declared order; a generic
// nlohmann::json value converts with its members in ascending key order; a large document that many callers may
// read at once is answered as its shared text (platform::CommandAnswer).
using CommandResult = Result<platform::CommandAnswer>;
using CommandFn = std::function<CommandResult(CommandCall const& call)>;

// The handlers of the built domains, by command name. Each domain binds its own in its binder
// (shell/commands/<domain>_commands.cpp); a command nobody binds answers "not implemented yet: {name}".
class CommandBindings {
public:
    void bind(std::string_view name, CommandFn handler) { m_entries.emplace_back(std::string(name), std::move(handler)); }

    std::vector<std::pair<std::string, CommandFn>> const& entries() const { return m_entries; }

private:
    std::vector<std::pair<std::string, CommandFn>> m_entries;
};

std::string not_implemented_error(std::string_view name);

// Runs one call of a command: reads its arguments by the row, checks that the state it injects is registered,
// then runs the handler (none: the command's domain is not built yet) and answers its JSON result or its error
// text unchanged.
CommandResult dispatch_command(CommandRow const& row, CommandFn const& handler, AppHandle& app,
    nlohmann::ordered_json args);

// The bridge's command registry for the whole table, each command in its mode. Refuses a binding for a name
// outside the table and a name bound twice.
Result<platform::CommandRegistry> build_command_registry(AppHandle& app, CommandBindings const& bindings);

// A record (or a list of records) answered in its JSON form, keys in declared order. Plain texts, numbers and
// booleans are answered as JSON values directly.
template<typename T>
nlohmann::ordered_json to_reply(T const& value)
{
    return json::to_json_value(value);
}

}
