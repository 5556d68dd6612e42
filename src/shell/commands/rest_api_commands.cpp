/*
 * Registers the handlers for the REST API's switch, key, public URL and profile, and for the AI
 * API's switch. Most of them pass the central state to one rest_api function. Switching the API on
 * or off needs more: it takes both states from the application handle and hands over a callback
 * that can start the server as a background task.
 */
#include "shell/commands/command_domains.h"

#include "rest_api/api_settings.h"
#include "rest_api/rest_api_state.h"
#include "shell/background_tasks.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// Answers an optional text as a JSON text or as null, so the page can tell a setting that is not
// set from one that is an empty text.
ordered_json optional_text_reply(std::optional<std::string> const& value)
{
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}

void bind_rest_api_commands(CommandBindings& bindings)
{
    bindings.bind("get_rest_api_info", [](CommandCall const& call) -> CommandResult {
        return to_reply(TRY(rest_api::get_rest_api_info(call.state(), call.api_state())));
    });
    bindings.bind("set_api_enabled", [](CommandCall const& call) -> CommandResult {
        auto enabled = TRY(call.args().boolean("enabled"));
        auto& app = call.app();
        auto state = app.worker_state();
        auto api = app.api_state();
        // Both states are dereferenced further down, so they are tested first. If either is absent
        // the command fails here, before the setting is changed.
        if (!state || !api)
            return fail("The REST API is not ready yet");
        // The start is passed as a callback, so set_api_enabled chooses if and when the server
        // starts. The server then runs in a task of its own, which can go on after this handler
        // has returned: it captures the application handle by reference and none of this handler's
        // own objects, and it ends through the stop token it is given.
        auto start_server = [&app] {
            app.spawn_task([&app](std::stop_token stop) { start_rest_api_server(app, std::move(stop)); });
        };
        return to_reply(TRY(rest_api::set_api_enabled(*state, *api, enabled, start_server)));
    });
    bindings.bind("regenerate_api_key", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(rest_api::regenerate_api_key(call.state())));
    });
    bindings.bind("set_public_url", [](CommandCall const& call) -> CommandResult {
        // The URL may be left out, and set_public_url then gets an empty optional and not an empty
        // text.
        auto url = TRY(call.args().optional_text("url"));
        TRY(rest_api::set_public_url(call.state(), url));
        return ordered_json(nullptr);
    });
    bindings.bind("get_public_url", [](CommandCall const& call) -> CommandResult {
        return optional_text_reply(TRY(rest_api::get_public_url(call.state())));
    });
    bindings.bind("set_ai_api_enabled", [](CommandCall const& call) -> CommandResult {
        auto enabled = TRY(call.args().boolean("enabled"));
        TRY(rest_api::set_ai_api_enabled(call.state(), enabled));
        return ordered_json(nullptr);
    });
    bindings.bind("get_ai_api_enabled", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(rest_api::get_ai_api_enabled(call.state())));
    });
    bindings.bind("set_api_profile_id", [](CommandCall const& call) -> CommandResult {
        // As with the public URL, leaving the argument out passes on an empty optional.
        auto profile_id = TRY(call.args().optional_text("profileId"));
        TRY(rest_api::set_api_profile_id(call.state(), profile_id));
        return ordered_json(nullptr);
    });
    bindings.bind("get_api_profile_id", [](CommandCall const& call) -> CommandResult {
        return optional_text_reply(TRY(rest_api::get_api_profile_id(call.state())));
    });
}

}
