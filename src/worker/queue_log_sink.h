#pragma once

// The hand-off from a streamed batch run to the log of the queue task that owns it. The task queue supplies
// the receiver; it keeps an entry only for a run whose owner is a queue task and ignores the others (owner
// none, a REST run), so the runs started from the web UI leave no trace in any task's log.

#include <functional>
#include <string>

#include "state/active_workflow_run.h"

namespace zolta {

class WorkerState;

// One line for a queue task's log: "info", "warn" or "error", the stage it concerns, and what happened.
struct QueueLogEntry {
    std::string level;
    std::string stage;
    std::string message;

    bool operator==(QueueLogEntry const&) const = default;
};

// Receives every entry of a run that has an application handle, before the run's UI event for the same line.
// It must not block for long and cannot fail: a receiver that cannot record an entry drops it.
using QueueRuntimeProgressSink
    = std::function<void(WorkerState& state, ActiveWorkflowOwner const& owner, QueueLogEntry entry)>;

// The receiver until the task queue provides its own: keeps nothing.
inline QueueRuntimeProgressSink ignore_queue_runtime_progress()
{
    return [](WorkerState&, ActiveWorkflowOwner const&, QueueLogEntry) {};
}

}
