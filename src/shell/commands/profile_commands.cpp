#include "shell/commands/command_domains.h"

#include "state/profile_settings.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

void bind_profile_commands(CommandBindings& bindings)
{
    bindings.bind("get_active_profile_id", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.state().current_active_profile_id());
        return id ? ordered_json(*id) : ordered_json(nullptr);
    });
    bindings.bind("get_profile_settings",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(call.state().profile_settings())); });
    bindings.bind("get_headless_mode",
        [](CommandCall const& call) -> CommandResult { return ordered_json(TRY(call.state().get_global_headless())); });
}

}
