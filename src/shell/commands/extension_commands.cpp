/*
 * Registers the handlers that preview an extension, install it, switch it on or off and remove it,
 * each for the one profile named by profileId. A preview starts from a local path or from a store
 * URL, while the install takes a whole ExtensionPreview record. No handler keeps anything between
 * calls; what has to last goes through the central state.
 */
#include "shell/commands/command_domains.h"

#include "profiles/extension_staging.h"
#include "profiles/installed_extensions.h"

namespace zolta::shell {

void bind_extension_commands(CommandBindings& bindings)
{
    bindings.bind("extension_preview_file", [](CommandCall const& call) -> CommandResult {
        auto profile_id = TRY(call.args().text("profileId"));
        auto path = TRY(call.args().path("path"));
        return to_reply(TRY(profile_extensions::extension_preview_file(call.state(), profile_id, path)));
    });
    bindings.bind("extension_preview_store", [](CommandCall const& call) -> CommandResult {
        auto profile_id = TRY(call.args().text("profileId"));
        auto url = TRY(call.args().text("url"));
        return to_reply(TRY(profile_extensions::extension_preview_store(call.state(), profile_id, url)));
    });

    bindings.bind("extension_install", [](CommandCall const& call) -> CommandResult {
        auto profile_id = TRY(call.args().text("profileId"));
        // The record comes from the caller's arguments and not from anything the preview handlers
        // kept, so one that cannot be read ends the command before the install is called.
        auto preview = TRY(call.args().record<ExtensionPreview>("preview"));
        return to_reply(TRY(profile_extensions::extension_install(call.state(), profile_id, preview)));
    });
    bindings.bind("extension_set_enabled", [](CommandCall const& call) -> CommandResult {
        auto profile_id = TRY(call.args().text("profileId"));
        auto key = TRY(call.args().text("key"));
        // The wanted state is sent outright and not toggled, so repeating a call asks for the same
        // result again.
        auto enabled = TRY(call.args().boolean("enabled"));
        return to_reply(TRY(profile_extensions::extension_set_enabled(call.state(), profile_id, key, enabled)));
    });
    bindings.bind("extension_remove", [](CommandCall const& call) -> CommandResult {
        auto profile_id = TRY(call.args().text("profileId"));
        auto key = TRY(call.args().text("key"));
        return to_reply(TRY(profile_extensions::extension_remove(call.state(), profile_id, key)));
    });
}

}
