/*
 * Registers the handlers that open, list, close and check profile browsers. Each handler reads its
 * arguments from the call, runs one function on the central state and turns the result into the
 * reply, and the first TRY that fails ends it with that error. The handlers that open or close a
 * browser also pass on a callback that publishes the queue, while listing and checking take none.
 */
#include "shell/commands/command_domains.h"

#include "profiles/profile_browsers.h"
#include "profiles/remote_browsers.h"
#include "queue/queue_events.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// Open browsers make their profiles busy for the task queue, so the web UI gets a fresh queue snapshot after
// every change of the browser sessions.
QueueSnapshotSender queue_snapshot_sender(CommandCall const& call)
{
    // The target is built once, here, and kept inside the closure, so calling the sender later
    // does not read the call again.
    return [target = queue_event_target(call)] { emit_queue_snapshot(target); };
}

}

void bind_browser_commands(CommandBindings& bindings)
{
    bindings.bind("open_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto url = TRY(call.args().optional_text("url"));
        auto dedicated = TRY(call.args().optional_boolean("dedicated"));
        return to_reply(TRY(open_profile_browser(call.state(), id, url, dedicated, resolve_host_with_system,
            queue_snapshot_sender(call))));
    });
    bindings.bind("list_open_browsers",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(list_open_browsers(call.state()))); });
    bindings.bind("close_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto session_id = TRY(call.args().text("sessionId"));
        return ordered_json(TRY(close_profile_browser(call.state(), session_id, queue_snapshot_sender(call))));
    });

    bindings.bind("check_remote_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return to_reply(TRY(check_remote_profile_browser(call.state(), id)));
    });
    bindings.bind("open_remote_profile_browser", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return ordered_json(TRY(open_remote_profile_browser(call.state(), id, queue_snapshot_sender(call))));
    });
}

}
