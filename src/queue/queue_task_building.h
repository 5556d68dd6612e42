#pragma once

// Turning a client's request into a queue task, and the small operations on single tasks that the queue
// operations and the executor share: the input check, profile names, the one-line profile summary, the
// log-free copy, log appends, the request a retry copies and the parameters a task runs with.
//
// Nothing here touches the queue itself: building answers a record or the message that refused it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "state/queue_records.h"
#include "state/workflow_records.h"

namespace zolta {

class WorkerState;

inline constexpr std::string_view QUEUE_TASK_QUEUED_DETAIL = "Queued and waiting for scheduler.";

// What the executor needs to run one task. In memory only.
struct V2QueueRunParams {
    std::string flow_id;
    // The profiles the run holds: the task's own, else the active profile, else none.
    std::vector<std::string> profile_ids;
    std::optional<std::string> profile_id;
    // {"prompt": the task's input text, trimmed}.
    nlohmann::json vars;
};

// Builds a new "queued" task from `request` under the given id and creation time. The first failed check
// answers its message and nothing is changed anywhere.
Result<QueueTaskRecord> build_queue_task_record(WorkerState& state, std::string const& task_id,
    std::uint64_t created_at, SaveQueueTaskRequest const& request);

// The non-blank lines of `input` (CR LF read as LF), trimmed. No line at all is accepted only by a browser
// workflow, which then runs once with an empty input.
Result<std::vector<std::string>> parse_queue_input_text(std::string_view input, WorkflowDefinition const& workflow);

// The name of each profile, in the order of the ids; an unknown id fails with "Profile not found: {}".
Result<std::vector<std::string>> resolve_queue_task_profile_names(WorkerState& state,
    std::vector<std::string> const& profile_ids);

// "active profile", one or two names joined by ", ", or "{n} profiles ({first}, {second}, ...)".
std::string queue_task_profile_summary(QueueTaskRecord const& task);

// A copy without the log, for the queue lists sent on every change.
QueueTaskRecord summarize_queue_task(QueueTaskRecord task);

// Appends a log line stamped now, makes it the task's detail, refreshes updatedAt and keeps the newest
// entries. Saves nothing: the caller holds the queue lock and saves afterwards.
void append_queue_task_log(QueueTaskRecord& task, std::string level, std::string stage, std::string detail);

// The request a retried task is built from: the old task's inputs, nothing of its outcome.
SaveQueueTaskRequest build_retry_queue_request_from_task(QueueTaskRecord const& task);

// The parameters the executor runs `task` with.
Result<V2QueueRunParams> build_v2_run_params_from_queue_task(WorkerState& state, QueueTaskRecord const& task);

}
