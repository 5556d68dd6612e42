/*
 * Turns queue records into JSON payloads and hands them to the shell's emitter under the event
 * names the interface listens for. State and detail events go through send_or_report, which traces
 * a failed send, while notifications call the emitter directly. Progress lines from a batch run
 * take the longest path: they are first appended to the owning task's log and then sent out as a
 * snapshot and a detail.
 */
#include "queue/queue_events.h"

#include <cstdio>

#include "json/record_codec.h"
#include "state/worker_state.h"

namespace zolta {

namespace {

void send_or_report(QueueEventTarget const& target, std::string_view event, nlohmann::ordered_json payload)
{
    // Calling an empty std::function throws, so a target without an emitter is left quietly here.
    if (!target.emit)
        return;
    auto sent = target.emit(std::string(event), std::move(payload));
    if (!sent)
        std::fprintf(stderr, "Failed to emit %.*s: %s\n", static_cast<int>(event.size()), event.data(),
            sent.error().c_str());
}

}

void emit_queue_snapshot(QueueEventTarget const& target)
{
    auto snapshot = queue_event_snapshot(target.state);
    if (!snapshot)
        return;
    emit_queue_snapshot(target, *snapshot);
}

void emit_queue_snapshot(QueueEventTarget const& target, QueueEventSnapshot const& snapshot)
{
    auto payload = json::to_json_value(snapshot.snapshot);
    // Each place is an index into the snapshot's own items, so the marks are right only for the
    // payload built from that same snapshot: places 0 and 2 mark the first and third task.
    for (auto place : snapshot.results_left_out)
        payload["items"][place]["resultByReference"] = true;
    send_or_report(target, QUEUE_STATE_CHANGED_EVENT, std::move(payload));
}

void emit_queue_task_detail(QueueEventTarget const& target, QueueTaskRecord const& task)
{
    send_or_report(target, QUEUE_TASK_DETAIL_EVENT, json::to_json_value(task));
}

void emit_queue_notification(QueueEventTarget const& target, std::optional<std::string> task_id, std::string status,
    std::string title, std::string body)
{
    if (!target.emit)
        return;
    QueueNotificationPayload payload { .task_id = std::move(task_id), .status = std::move(status),
        .title = std::move(title), .body = std::move(body) };
    // A notification that cannot be delivered is not worth a trace: the queue events already carry the change.
    (void)target.emit(std::string(QUEUE_DESKTOP_NOTIFY_EVENT), json::to_json_value(payload));
}

void emit_queue_runtime_progress(QueueEventTarget const* target, WorkerState& state, ActiveWorkflowOwner const& owner,
    std::string level, std::string stage, std::string detail)
{
    if (!target || owner.kind != ActiveWorkflowOwner::Kind::QueueTask)
        return;
    auto appended = append_queue_task_runtime_log(state, owner.id, std::move(level), std::move(stage), std::move(detail));
    // The outer result is a failed append, the inner one a task that was not found; both must be
    // tested before `**appended` is read.
    if (!appended || !*appended)
        return;
    // Sent after the append, so that the snapshot is taken from a queue that already holds the new
    // line.
    emit_queue_snapshot(*target);
    emit_queue_task_detail(*target, **appended);
}

QueueRuntimeProgressSink queue_runtime_progress_sink(QueueEventEmitter emit)
{
    // The sink owns its emitter and receives the state with each call, so it can outlive the
    // function that made it.
    return [emit = std::move(emit)](WorkerState& state, ActiveWorkflowOwner const& owner, QueueLogEntry entry) {
        QueueEventTarget const target { .state = state, .emit = emit };
        emit_queue_runtime_progress(&target, state, owner, std::move(entry.level), std::move(entry.stage),
            std::move(entry.message));
    };
}

}

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::QueueNotificationPayload)
