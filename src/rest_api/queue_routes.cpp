// The task-queue routes: read the queue, and add, edit, delete, reorder, stop and queue again its tasks. Each
// route calls one queue operation, which saves the settings and wakes the scheduler itself; after a change the
// route tells the web UI exactly as the window's own queue commands do, so a change made over REST shows at
// once and raises the same desktop notifications.

#include <fmt/format.h>

#include "json/strict_json.h"
#include "queue/queue_events.h"
#include "queue/queue_operations.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/state_route_support.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

std::string queue_task_id(HttpRequest const& request)
{
    return std::string(request.path_param("id"));
}

// The desktop notification that follows some changes.
struct QueueNotice {
    std::string_view title;
    std::string body;
};

// Every change reaches the web UI as a new queue snapshot; stop and the two retries add a notification naming
// the task the operation answered (for a retry, the new task).
HttpResponse queue_task_changed(RestContext const& context, QueueTaskRecord const& task,
    std::optional<QueueNotice> notice = std::nullopt)
{
    auto const target = queue_event_target(context);
    emit_queue_snapshot(target);
    if (notice)
        emit_queue_notification(target, task.id, task.status, std::string(notice->title), std::move(notice->body));
    return json_reply(200, json::to_json_text(task));
}

// The whole queue with every task's log, unlike the log-free snapshot the web UI's events carry.
HttpResponse rest_get_queue_snapshot(RestContext& context, HttpRequest const&)
{
    auto snapshot = queue_snapshot(*context.state);
    if (!snapshot)
        return rest_error_from_message(snapshot.error());
    return json_reply(200, json::to_json_text(*snapshot));
}

HttpResponse rest_list_queue_tasks(RestContext& context, HttpRequest const&)
{
    auto snapshot = queue_snapshot(*context.state);
    if (!snapshot)
        return rest_error_from_message(snapshot.error());
    return json_reply(200, json::to_json_text(snapshot->items));
}

HttpResponse rest_create_queue_task(RestContext& context, HttpRequest const& request)
{
    auto save = read_record_body<SaveQueueTaskRequest>(request);
    if (!save)
        return std::move(save).error();
    auto task = add_queue_task(*context.state, *save);
    if (!task)
        return rest_error_from_message(task.error());
    return queue_task_changed(context, *task);
}

HttpResponse rest_get_queue_task(RestContext& context, HttpRequest const& request)
{
    auto task = get_queue_task(*context.state, queue_task_id(request));
    if (!task)
        return rest_error_from_message(task.error());
    return json_reply(200, json::to_json_text(*task));
}

HttpResponse rest_update_queue_task(RestContext& context, HttpRequest const& request)
{
    auto save = read_record_body<SaveQueueTaskRequest>(request);
    if (!save)
        return std::move(save).error();
    auto task = update_queue_task(*context.state, queue_task_id(request), *save);
    if (!task)
        return rest_error_from_message(task.error());
    return queue_task_changed(context, *task);
}

// An id that no task has is no error: the answer is false and the web UI is told all the same.
HttpResponse rest_delete_queue_task(RestContext& context, HttpRequest const& request)
{
    auto removed = delete_queue_task(*context.state, queue_task_id(request));
    if (!removed)
        return rest_error_from_message(removed.error());
    emit_queue_snapshot(queue_event_target(context));
    nlohmann::json reply = { { "ok", *removed } };
    return json_reply(200, json::dump_json(reply));
}

HttpResponse rest_move_queue_task(RestContext& context, HttpRequest const& request)
{
    auto move = read_record_body<QueueTaskMoveRequest>(request);
    if (!move)
        return std::move(move).error();
    auto tasks = move_queue_task(*context.state, queue_task_id(request), move->new_index);
    if (!tasks)
        return rest_error_from_message(tasks.error());
    emit_queue_snapshot(queue_event_target(context));
    return json_reply(200, json::to_json_text(*tasks));
}

HttpResponse rest_stop_queue_task(RestContext& context, HttpRequest const& request)
{
    auto task = stop_queue_task(*context.state, queue_task_id(request));
    if (!task)
        return rest_error_from_message(task.error());
    return queue_task_changed(context, *task,
        QueueNotice { "Queue task stop requested", fmt::format("{} is {}", task->workflow_name, task->status) });
}

HttpResponse rest_retry_queue_task(RestContext& context, HttpRequest const& request)
{
    auto task = retry_queue_task(*context.state, queue_task_id(request));
    if (!task)
        return rest_error_from_message(task.error());
    return queue_task_changed(context, *task,
        QueueNotice { "Queue task retried", fmt::format("{} was queued again.", task->workflow_name) });
}

// The same operation as retry; only the notification differs.
HttpResponse rest_retry_failed_queue_task(RestContext& context, HttpRequest const& request)
{
    auto task = retry_queue_task(*context.state, queue_task_id(request));
    if (!task)
        return rest_error_from_message(task.error());
    return queue_task_changed(context, *task,
        QueueNotice { "Failed queue items retried",
            fmt::format("Failed items from {} were queued again.", task->workflow_name) });
}

}

void add_queue_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/queue/snapshot", KeyCheck::Required, rest_get_queue_snapshot);
    table.add("GET", "/api/v1/queue/tasks", KeyCheck::Required, rest_list_queue_tasks);
    table.add("POST", "/api/v1/queue/tasks", KeyCheck::Required, rest_create_queue_task);
    table.add("GET", "/api/v1/queue/tasks/:id", KeyCheck::Required, rest_get_queue_task);
    table.add("PUT", "/api/v1/queue/tasks/:id", KeyCheck::Required, rest_update_queue_task);
    table.add("DELETE", "/api/v1/queue/tasks/:id", KeyCheck::Required, rest_delete_queue_task);
    table.add("POST", "/api/v1/queue/tasks/:id/reorder", KeyCheck::Required, rest_move_queue_task);
    table.add("POST", "/api/v1/queue/tasks/:id/stop", KeyCheck::Required, rest_stop_queue_task);
    table.add("POST", "/api/v1/queue/tasks/:id/retry", KeyCheck::Required, rest_retry_queue_task);
    table.add("POST", "/api/v1/queue/tasks/:id/retry-failed", KeyCheck::Required, rest_retry_failed_queue_task);
}

}
