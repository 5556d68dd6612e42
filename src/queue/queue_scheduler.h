#pragma once

// The scheduler's decisions: which waiting task may start now that no profile it needs is busy, and why the
// first task that may not start is waiting. Busy profiles are those with an open browser and those held by an
// active run; a run that holds no named profile blocks every task.

#include <optional>
#include <string_view>

#include "core/result.h"
#include "state/queue_records.h"

namespace zolta {

class WorkerState;
struct QueueEventTarget;

// Starts the first waiting task in queue order whose profiles are free: it becomes "running" and the queue is
// saved. Nothing when no task may start; a later task whose profiles are free is not held back by an earlier
// blocked one.
Result<std::optional<QueueTaskRecord>> start_next_queue_task(WorkerState& state);
// The same start in memory only; the caller saves.
Result<std::optional<QueueTaskRecord>> start_next_queue_task_in_memory(WorkerState& state);

// True for the messages that say a profile (or the prompt input) is taken by another run, so that the task
// should wait rather than fail.
bool is_profile_busy_runtime_error(std::string_view message);

// Gives the first blocked waiting task the reason it waits ("Waiting because profile is busy: {}.") and sends
// the queue snapshot when that changed the task. Every failure on the way is dropped.
void record_queue_waiting_reason(QueueEventTarget const& target);

// The change record_queue_waiting_reason makes, in memory only: answers the task it changed, if any, and leaves
// the save and the snapshot to the caller.
Result<std::optional<QueueTaskRecord>> mark_blocked_queue_task_waiting_in_memory(WorkerState& state);

}
