#include "shell/commands/command_domains.h"

#include "profiles/profile_browsers.h"
#include "profiles/remote_browsers.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// NOTE: The queue snapshot that follows a change of the browser sessions belongs to the task queue's events,
// which are not built yet; until they are, only the scheduler's wake-up follows a change.
QueueSnapshotSender queue_snapshot_sender(AppHandle&)
{
    return {};
}

}

void bind_browser_commands(CommandBindings& bindings)
{
    bindings.bind("open_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto url = TRY(call.args().optional_text("url"));
        auto dedicated = TRY(call.args().optional_boolean("dedicated"));
        return to_reply(TRY(open_profile_browser(call.state(), id, url, dedicated, resolve_host_with_system,
            queue_snapshot_sender(call.app()))));
    });
    bindings.bind("list_open_browsers",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(list_open_browsers(call.state()))); });
    bindings.bind("close_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto session_id = TRY(call.args().text("sessionId"));
        return ordered_json(TRY(close_profile_browser(call.state(), session_id, queue_snapshot_sender(call.app()))));
    });

    bindings.bind("check_remote_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return to_reply(TRY(check_remote_profile_browser(call.state(), id)));
    });
    bindings.bind("open_remote_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return ordered_json(TRY(open_remote_profile_browser(call.state(), id, queue_snapshot_sender(call.app()))));
    });
}

}
