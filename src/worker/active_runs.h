#pragma once

// The active-run registry: the workflow runs in progress that hold browser profiles, kept in WorkerState so
// that no profile is driven by two runs at once, a run can be asked to stop by whoever owns it, and the task
// queue can see which profiles are busy.
//
// Calling order for a registered run: begin; on success do the work, watching the run's stop flag and
// notifier; on every outcome (success, error, stop) call finish once with the run id.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"
#include "state/active_workflow_run.h"

namespace zolta {

class WorkerState;

// Registers a run for the given profiles (trimmed, blanks and repeats dropped). An empty list holds no named
// profile and therefore conflicts with every other run. A refusal names the first profile of the run in the
// way ("Another workflow is already running for profile {}."), or "current execution" when that run holds
// none. Every attempt, refused or not, uses up a run id.
Result<ActiveWorkflowRun> begin_active_workflow_run(WorkerState& state, std::vector<std::string> const& profile_ids,
    ActiveWorkflowOwner owner);

// Removes the run (an id that is not registered is no error) and wakes the queue scheduler, which may now
// find a task whose profiles are free.
Result<void> finish_active_workflow_run(WorkerState& state, std::uint64_t run_id);

// Asks every run that `owner` selects to stop and answers whether there was one. The runs stay registered
// until they finish themselves. Runs registered without an owner are never selected.
Result<bool> stop_active_workflow_runs(WorkerState& state, ActiveWorkflowOwner const& owner);
Result<bool> stop_queue_task_run(WorkerState& state, std::string const& task_id);
Result<bool> stop_rest_workflow_run(WorkerState& state, std::string const& run_id);

// True when a registered run holds no named profile, which blocks every other run.
Result<bool> has_unscoped_active_workflow_run(WorkerState& state);

// The profiles held by registered runs, sorted by byte value, each once.
Result<std::vector<std::string>> list_active_workflow_profile_ids(WorkerState& state);

}
