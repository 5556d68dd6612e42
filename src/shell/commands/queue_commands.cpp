/*
 * Registers the handlers that read and change the task queue, and builds the target through which
 * queue events reach the windows. The two reading handlers only answer. Those that change the
 * queue follow one order: make the change, send a fresh snapshot, then answer the caller, with
 * stop and retry also sending a notification after the snapshot. A change that fails leaves
 * through TRY before any event is sent.
 */
#include "shell/commands/command_domains.h"

#include <fmt/format.h>

#include "queue/queue_events.h"
#include "queue/queue_operations.h"
#include "state/worker_state.h"

namespace zolta::shell {

using nlohmann::ordered_json;

// Joins the call's state with a function that forwards an event and its payload to the application
// handle. The browser commands build their snapshot callback on it too, so a change here reaches
// both domains.
QueueEventTarget queue_event_target(CommandCall const& call)
{
    // The emitter captures the handle and not the call, so the handle has to outlive every copy of
    // the target.
    AppHandle& app = call.app();
    return { .state = call.state(), .emit = [&app](std::string const& event, ordered_json payload) -> Result<void> {
                app.emit(event, std::move(payload));
                return {};
            } };
}

void bind_queue_commands(CommandBindings& bindings)
{
    bindings.bind("get_queue_snapshot",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(queue_summary_snapshot(call.state()))); });
    bindings.bind("get_queue_task_detail", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        return to_reply(TRY(get_queue_task(call.state(), id)));
    });
    bindings.bind("add_queue_task", [](CommandCall const& call) -> CommandResult {
        auto request = TRY(call.args().record<SaveQueueTaskRequest>("request"));
        auto task = TRY(add_queue_task(call.state(), request));
        // This must stay after the change: sent earlier, the snapshot would show the queue without
        // the new task, and it would go out even when adding failed.
        emit_queue_snapshot(queue_event_target(call));
        return to_reply(task);
    });
    bindings.bind("update_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto request = TRY(call.args().record<SaveQueueTaskRequest>("request"));
        auto task = TRY(update_queue_task(call.state(), id, request));
        emit_queue_snapshot(queue_event_target(call));
        return to_reply(task);
    });
    bindings.bind("move_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        // Only the kind of the argument is checked here. The number goes on as it was sent, so
        // whether it fits the queue's length is a matter for move_queue_task.
        auto new_index = TRY(call.args().unsigned_number("newIndex"));
        auto tasks = TRY(move_queue_task(call.state(), id, new_index));
        emit_queue_snapshot(queue_event_target(call));
        return to_reply(tasks);
    });
    bindings.bind("delete_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        // A false result is not an error: it passes TRY just as true does, the snapshot still goes
        // out and the caller is answered with false.
        bool const removed = TRY(delete_queue_task(call.state(), id));
        emit_queue_snapshot(queue_event_target(call));
        return ordered_json(removed);
    });
    bindings.bind("stop_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto task = TRY(stop_queue_task(call.state(), id));
        // One target serves both events. The snapshot goes first, so a page that reacts to the
        // notification has already been sent the new state of the queue.
        auto const target = queue_event_target(call);
        emit_queue_snapshot(target);
        // The text is built from the status that came back with the task and not from a fixed
        // word, since the title speaks only of a request: a task named Cats with the status
        // "running" gives "Cats is running".
        emit_queue_notification(target, task.id, task.status, "Queue task stop requested",
            fmt::format("{} is {}", task.workflow_name, task.status));
        return to_reply(task);
    });
    bindings.bind("retry_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto task = TRY(retry_queue_task(call.state(), id));
        auto const target = queue_event_target(call);
        emit_queue_snapshot(target);
        // The id and status are those of the task returned by the retry, not of the task as it was
        // before.
        emit_queue_notification(target, task.id, task.status, "Queue task retried",
            fmt::format("{} was queued again.", task.workflow_name));
        return to_reply(task);
    });
    bindings.bind("retry_failed_only_queue_task", [](CommandCall const& call) -> CommandResult {
        auto id = TRY(call.args().text("id"));
        auto task = TRY(retry_queue_task(call.state(), id));
        auto const target = queue_event_target(call);
        emit_queue_snapshot(target);
        emit_queue_notification(target, task.id, task.status, "Failed queue items retried",
            fmt::format("Failed items from {} were queued again.", task.workflow_name));
        return to_reply(task);
    });
}

}
