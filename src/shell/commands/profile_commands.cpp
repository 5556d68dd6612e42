/*
 * Registers the handlers for profiles, the active profile, the profile folders and the headless
 * settings. Each one gathers its arguments, calls one function on the central state and answers
 * with its result, or with null where a setter has nothing to report. Creating and updating
 * collect many arguments into a request struct first, so the profile function sees either a
 * complete request or is not called at all. An argument left out travels on as an empty optional,
 * and what that means is decided by the function that receives it.
 */
#include "shell/commands/command_domains.h"

#include "profiles/active_profile.h"
#include "profiles/profile_management.h"
#include "state/profile_settings.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_profile_commands(CommandBindings& bindings)
{
    bindings.bind("list_profiles",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(list_profiles_internal(call.state()))); });
    bindings.bind("create_profile", [](CommandCall const& call) -> CommandResult {
        auto const& args = call.args();
        // Only the name is required. The other fields stay empty optionals when the caller leaves
        // them out, so create_profile_internal can tell a missing value from an empty text. A
        // field added to the struct has to be placed here in its declaration order, as designated
        // initialisers demand.
        CreateProfileRequest request {
            .name = TRY(args.text("name")),
            .proxy = TRY(args.optional_text("proxy")),
            .proxy_id = TRY(args.optional_text("proxyId")),
            .browser_type = TRY(args.optional_text("browserType")),
            .remote_profile_id = TRY(args.optional_text("remoteProfileId")),
            .remote_api_url = TRY(args.optional_text("remoteApiUrl")),
            .locale = TRY(args.optional_text("locale")),
        };
        return to_reply(TRY(create_profile_internal(call.state(), request)));
    });
    bindings.bind("update_profile", [](CommandCall const& call) -> CommandResult {
        auto const& args = call.args();
        // Here the id is required and the name is optional, so a call can carry just what changes:
        // with id and name alone, the other six fields stay empty. The locale is read by
        // create_profile but not here, while usageNotes is read only here.
        UpdateProfileRequest request {
            .id = TRY(args.text("id")),
            .name = TRY(args.optional_text("name")),
            .proxy = TRY(args.optional_text("proxy")),
            .proxy_id = TRY(args.optional_text("proxyId")),
            .browser_type = TRY(args.optional_text("browserType")),
            .remote_profile_id = TRY(args.optional_text("remoteProfileId")),
            .remote_api_url = TRY(args.optional_text("remoteApiUrl")),
            .usage_notes = TRY(args.optional_text("usageNotes")),
        };
        return to_reply(TRY(update_profile(call.state(), request)));
    });
    bindings.bind("delete_profile", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return ordered_json(TRY(delete_profile(call.state(), id)));
    });

    bindings.bind("open_profile", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return to_reply(TRY(open_profile(call.state(), id)));
    });
    bindings.bind("set_active_profile", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return to_reply(TRY(set_active_profile(call.state(), id)));
    });
    bindings.bind("get_active_profile_id", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(get_active_profile_id(call.state()));
        // Having no active profile is a normal answer and not an error: an empty optional becomes
        // null, while an id such as p1 becomes the JSON text "p1". Both branches build an
        // ordered_json because the conditional needs one common type.
        return id ? ordered_json(*id) : ordered_json(nullptr);
    });
    bindings.bind("get_profile_settings",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(get_profile_settings(call.state()))); });
    bindings.bind("set_profile_dir", [](CommandCall const& call) -> CommandResult {
        // The caller may leave this folder out, and set_profile_dir then gets an empty optional.
        // The base folder set further down has no such form: its path is required.
        auto profile_dir = TRY(call.args().optional_path("profileDir"));
        return to_reply(TRY(set_profile_dir(call.state(), profile_dir)));
    });
    bindings.bind("get_profiles_base_dir", [](CommandCall const& call) -> CommandResult {
        return ordered_json(TRY(get_profiles_base_dir(call.state())));
    });
    bindings.bind("set_profiles_base_dir", [](CommandCall const& call) -> CommandResult {
        auto path = TRY(call.args().path("path"));
        return ordered_json(TRY(set_profiles_base_dir(call.state(), path)));
    });
    bindings.bind("get_headless_mode",
        [](CommandCall const& call) -> CommandResult { return ordered_json(TRY(get_headless_mode(call.state()))); });
    bindings.bind("set_headless_mode", [](CommandCall const& call) -> CommandResult {
        auto headless = TRY(call.args().boolean("headless"));
        // Only the outcome of the change matters here: a failure leaves through TRY, and reaching
        // the next line means success, answered with null.
        TRY(set_headless_mode(call.state(), headless));
        return ordered_json(nullptr);
    });
    bindings.bind("set_profile_headless_override", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        // Three cases pass through here: true, false and not given. The general setting above has
        // just two, so it is read as a plain boolean.
        auto headless_override = TRY(call.args().optional_boolean("headlessOverride"));
        return to_reply(TRY(set_profile_headless_override(call.state(), id, headless_override)));
    });
}

}
