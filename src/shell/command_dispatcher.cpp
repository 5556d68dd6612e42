/*
 * Connects the command table to the handlers bound to it. `build_command_registry` checks the
 * table and the bindings, then registers a closure for each row; a call runs that closure, and
 * `dispatch_command` reads the arguments, fetches the states the row lists and runs the handler.
 */
#include "shell/command_dispatcher.h"

#include <map>

#include "rest_api/rest_api_state.h"
#include "state/worker_state.h"

namespace zolta::shell {

std::string not_implemented_error(std::string_view name)
{
    return fmt::format("not implemented yet: {}", name);
}

CommandResult dispatch_command(CommandRow const& row, CommandFn const& handler, AppHandle& app,
    nlohmann::ordered_json args)
{
    auto read = TRY(read_command_args(row, std::move(args)));

    // A state that the row does not list stays null in the call.
    std::shared_ptr<WorkerState> state;
    std::shared_ptr<rest_api::RestApiState> api_state;
    for (auto injected : row.injected()) {
        bool registered = true;
        switch (injected) {
        case Injected::App:
            break;
        case Injected::State:
        case Injected::WorkerState:
            state = app.worker_state();
            registered = state != nullptr;
            break;
        case Injected::ApiState:
            api_state = app.api_state();
            registered = api_state != nullptr;
            break;
        }
        if (!registered)
            return fail("state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
                        "this command",
                injected_key(injected), row.name);
    }

    // Tested last, so a bad argument or an absent state is reported even for a command without a
    // handler.
    if (!handler)
        return fail(not_implemented_error(row.name));
    return handler(CommandCall(row, std::move(read), app, std::move(state), std::move(api_state)));
}

Result<platform::CommandRegistry> build_command_registry(AppHandle& app, CommandBindings const& bindings)
{
    auto table = command_table();
    TRY(check_command_table(table));

    std::map<std::string_view, CommandFn> handlers;
    for (auto const& [name, handler] : bindings.entries()) {
        auto const* row = find_command(name);
        if (!row)
            return fail("Command {} is bound but not in the command table", name);
        if (!handler)
            return fail("Command {} is bound without a handler", name);
        // `emplace` keeps an existing entry and reports that it inserted nothing, which reveals a
        // second binding of the same row.
        if (!handlers.emplace(row->name, handler).second)
            return fail("Command {} is bound twice", name);
    }

    platform::CommandRegistry registry;
    for (auto const& row : table) {
        // Stays empty for an unbound row, which is registered all the same and answers the
        // not-implemented error when called.
        CommandFn handler;
        if (auto found = handlers.find(row.name); found != handlers.end())
            handler = found->second;
        // The closure holds references to the row and the application handle, so both must outlive
        // the registry.
        TRY(registry.add({ std::string(row.name), row.mode,
            [&row, &app, handler = std::move(handler)](nlohmann::ordered_json args) {
                return dispatch_command(row, handler, app, std::move(args));
            },
            sync_lane_of(row.name) }));
    }
    return registry;
}

}
