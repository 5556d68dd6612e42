/*
 * Binds the names the interface calls for folders, library, output and policy consent to functions
 * of the state layer. A handler reads its arguments from the call first, hands them to a state
 * function and turns the answer into a JSON reply. TRY ends the handler with the failure, so an
 * argument that cannot be read stops the command before the state function runs. Nothing is kept
 * here between calls.
 */
#include "shell/commands/command_domains.h"

#include "state/folder_grants.h"
#include "state/media_library.h"
#include "state/policy_consent.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_state_commands(CommandBindings& bindings)
{
    bindings.bind("add_allowed_folder", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        return ordered_json(TRY(add_allowed_folder(call.state(), path)));
    });
    bindings.bind("remove_allowed_folder", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        return ordered_json(TRY(remove_allowed_folder(call.state(), path)));
    });

    bindings.bind("set_output_dir", [](CommandCall const& call) -> CommandResult {
        // An absent outputDir does not end the command: the empty optional goes on to
        // set_output_dir, which gives it its meaning.
        auto output_dir = TRY(call.args().optional_path("outputDir"));
        return to_reply(TRY(set_output_dir(call.state(), call.app().asset_scope_grant(), std::move(output_dir))));
    });
    bindings.bind("list_library_items",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(list_library_items(call.state()))); });
    bindings.bind("open_output_file", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        // Taken out of the call so that the lambda captures the application and not the call
        // object.
        auto& app = call.app();
        // The opener is only started, or the page only asked: a viewer that stays open, or a page that is slow
        // to answer, must not hold the command thread.
        auto opened = TRY(open_output_file(path, [&app](std::string const& file) { return app.open_file(file); }));
        return ordered_json(opened);
    });

    bindings.bind("get_policy_consent_status",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(get_policy_consent_status(call.state()))); });
    bindings.bind("record_policy_consent", [](CommandCall const& call) -> CommandResult {
        auto version = TRY(call.args().text("version"));
        return to_reply(TRY(record_policy_consent(call.state(), version)));
    });
}

}
