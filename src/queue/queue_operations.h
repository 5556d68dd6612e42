#pragma once

// Every operation that reads or changes the persistent task queue, and the queue snapshot that the web UI and
// REST clients read. Each takes the queue-tasks lock by itself, changes the tasks under it, releases it and
// only then saves the settings file; a failed save is answered while the change stays in memory (the forms
// named "_in_memory" leave the save to their caller). Operations that hand the scheduler new work wake it
// after a successful save. None sends events: callers do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "state/queue_records.h"

namespace zolta {

class WorkerState;

// The text the executor fails a run with when it was stopped; failing a task with exactly this text stops it.
inline constexpr std::string_view QUEUE_RUN_STOPPED_MESSAGE = "Workflow stopped by user.";

// "qt-{ms}-{seq}" with the next value of the queue counter.
std::string next_queue_task_id(WorkerState& state);

Result<QueueTaskRecord> add_queue_task(WorkerState& state, SaveQueueTaskRequest const& request);
Result<QueueTaskRecord> get_queue_task(WorkerState& state, std::string const& task_id);

// The queue with every task's log.
Result<QueueSnapshot> queue_snapshot(WorkerState& state);
// The queue with every log left out.
Result<QueueSnapshot> queue_summary_snapshot(WorkerState& state);

// A result whose text would be longer stays out of the snapshot the queue's event carries.
inline constexpr std::size_t QUEUE_EVENT_RESULT_BYTES = 64 * 1024;

// The summary snapshot as the queue's event carries it: a result that would take more than
// QUEUE_EVENT_RESULT_BYTES stays behind too (null in its task), and `results_left_out` holds those tasks' places. What is
// stored keeps every result; a page reads one with the task's detail when it shows it, so that a queue of large
// results is not sent whole at every change.
struct QueueEventSnapshot {
    QueueSnapshot snapshot;
    std::vector<std::size_t> results_left_out;
};
Result<QueueEventSnapshot> queue_event_snapshot(WorkerState& state);

// Moves the task to min(new_index, length - 1) and answers the whole queue in its new order.
Result<std::vector<QueueTaskRecord>> move_queue_task(WorkerState& state, std::string const& task_id,
    std::uint64_t new_index);

// Stops a waiting task at once, asks the run of a running task to stop, and leaves a finished task alone.
Result<QueueTaskRecord> stop_queue_task(WorkerState& state, std::string const& task_id);

// Queues a fresh copy of a stopped or failed task at the end; the old task stays as it is.
Result<QueueTaskRecord> retry_queue_task(WorkerState& state, std::string const& task_id);

// Removes every task with the id unless one of them is running; false when none had it.
Result<bool> delete_queue_task(WorkerState& state, std::string const& task_id);

// Rebuilds a task that is not running from a new request, keeping its id, creation time and log.
Result<QueueTaskRecord> update_queue_task(WorkerState& state, std::string const& task_id,
    SaveQueueTaskRequest const& request);

// The outcome of a run, recorded by the executor.
Result<QueueTaskRecord> complete_queue_task(WorkerState& state, std::string const& task_id,
    std::optional<nlohmann::json> result);
Result<QueueTaskRecord> fail_queue_task(WorkerState& state, std::string const& task_id, std::string const& message);

// Puts the task back to "queued" with `reason` as its detail. Nothing when the task is missing, or already
// queued for that same reason (so a lasting reason is logged once).
Result<std::optional<QueueTaskRecord>> mark_queue_task_waiting(WorkerState& state, std::string const& task_id,
    std::string const& reason);

// The same changes in memory only, for the executor, which leaves the saving to its publisher so that the next
// run does not wait on the settings file. Whoever calls these must save afterwards.
Result<QueueTaskRecord> complete_queue_task_in_memory(WorkerState& state, std::string const& task_id,
    std::optional<nlohmann::json> result);
Result<QueueTaskRecord> fail_queue_task_in_memory(WorkerState& state, std::string const& task_id,
    std::string const& message);
Result<std::optional<QueueTaskRecord>> mark_queue_task_waiting_in_memory(WorkerState& state,
    std::string const& task_id, std::string const& reason);

// Adds a progress line of a running batch to the task's log without saving; nothing when the task is gone.
Result<std::optional<QueueTaskRecord>> append_queue_task_runtime_log(WorkerState& state, std::string const& task_id,
    std::string level, std::string stage, std::string detail);

}
