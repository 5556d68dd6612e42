#pragma once

// What the web UI hears about the task queue: "queue-state-changed" with the queue after a change (every task
// without its log, and a large result left for the page to read with the task's detail, the task marked
// "resultByReference": true),
// "queue-task-detail" with one task and its full log, and "queue-desktop-notify", which asks the interface
// for a desktop notification (shown through the shell's notification service). No queue state depends on an
// event arriving: a failed send is reported on standard error, or dropped for notifications.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/record.h"
#include "queue/queue_operations.h"
#include "state/active_workflow_run.h"
#include "state/queue_records.h"
#include "worker/queue_log_sink.h"

namespace zolta {

class WorkerState;

inline constexpr std::string_view QUEUE_STATE_CHANGED_EVENT = "queue-state-changed";
inline constexpr std::string_view QUEUE_TASK_DETAIL_EVENT = "queue-task-detail";
inline constexpr std::string_view QUEUE_DESKTOP_NOTIFY_EVENT = "queue-desktop-notify";

// The payload of "queue-desktop-notify". `task_id` is absent for a notice about the scheduler itself.
struct QueueNotificationPayload {
    std::optional<std::string> task_id;
    std::string status;
    std::string title;
    std::string body;

    static constexpr std::string_view json_name = "QueueNotificationPayload";
    static constexpr auto json_fields()
    {
        using R = QueueNotificationPayload;
        return json::fields(json::optional("taskId", &R::task_id),
            json::required("status", &R::status),
            json::required("title", &R::title),
            json::required("body", &R::body));
    }
    bool operator==(QueueNotificationPayload const&) const = default;
};

// Sends one event to every window of the interface.
using QueueEventEmitter = std::function<Result<void>(std::string const& event, nlohmann::ordered_json payload)>;

// Where the queue's events go: the central state the snapshots are read from, and the shell's sender.
struct QueueEventTarget {
    WorkerState& state;
    QueueEventEmitter emit;
};

// "queue-state-changed" with the event's snapshot of this moment (queue_event_snapshot); nothing when it cannot
// be taken.
void emit_queue_snapshot(QueueEventTarget const& target);

// "queue-state-changed" with a snapshot taken earlier.
void emit_queue_snapshot(QueueEventTarget const& target, QueueEventSnapshot const& snapshot);

// "queue-task-detail" with the task as given, log included.
void emit_queue_task_detail(QueueEventTarget const& target, QueueTaskRecord const& task);

// "queue-desktop-notify" built from the arguments alone.
void emit_queue_notification(QueueEventTarget const& target, std::optional<std::string> task_id, std::string status,
    std::string title, std::string body);

// Copies one progress line of a batch run into the log of the queue task that owns the run, then sends the
// snapshot and the task's detail. Runs without a target, owned by nothing or by a REST run, or whose task is
// gone leave no trace.
void emit_queue_runtime_progress(QueueEventTarget const* target, WorkerState& state, ActiveWorkflowOwner const& owner,
    std::string level, std::string stage, std::string detail);

// emit_queue_runtime_progress in the shape the batch runs hand their progress lines to.
QueueRuntimeProgressSink queue_runtime_progress_sink(QueueEventEmitter emit);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::QueueNotificationPayload)
