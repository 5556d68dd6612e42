#include "worker/active_runs.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "state/queue_records.h"
#include "state/worker_state.h"

namespace zolta {

namespace {

constexpr std::string_view UNSCOPED_RUN_NAME = "current execution";

bool conflicts(std::vector<std::string> const& registered, std::vector<std::string> const& requested)
{
    if (registered.empty() || requested.empty())
        return true;
    return std::any_of(requested.begin(), requested.end(), [&](std::string const& id) {
        return std::find(registered.begin(), registered.end(), id) != registered.end();
    });
}

}

Result<ActiveWorkflowRun> begin_active_workflow_run(WorkerState& state, std::vector<std::string> const& profile_ids,
    ActiveWorkflowOwner owner)
{
    auto normalized = normalize_queue_profile_ids(profile_ids, std::nullopt);
    // The id is taken before the lock, so a refused attempt still uses one up; ids stay unique, not gap-free.
    std::uint64_t const run_id = state.next_run_id().fetch_add(1);
    auto run = ActiveWorkflowRun::create(run_id, std::move(normalized), std::move(owner));

    // The conflict check and the insertion happen under one lock, so two runs sharing a profile can never
    // both be registered.
    auto runs = TRY(state.active_workflow_runs().lock());
    for (auto const& [registered_id, registered] : *runs) {
        if (!conflicts(registered.profile_ids, run.profile_ids))
            continue;
        std::string_view const holder = registered.profile_ids.empty() ? UNSCOPED_RUN_NAME
                                                                        : std::string_view(registered.profile_ids.front());
        return fail("Another workflow is already running for profile {}.", holder);
    }
    runs->emplace(run_id, run);
    return run;
}

Result<void> finish_active_workflow_run(WorkerState& state, std::uint64_t run_id)
{
    TRY(state.active_workflow_runs().with([&](auto& runs) { runs.erase(run_id); }));
    // Woken only after the registry lock is released, so the scheduler finds the profiles free when it looks.
    state.queue_notify()->notify();
    return {};
}

Result<bool> stop_active_workflow_runs(WorkerState& state, ActiveWorkflowOwner const& owner)
{
    auto selected = TRY(state.active_workflow_runs().with([&](auto& runs) {
        std::vector<ActiveWorkflowRun> copies;
        for (auto const& [run_id, run] : runs) {
            if (run.owner.is_selected_by(owner))
                copies.push_back(run);
        }
        return copies;
    }));
    // The copies share the flag and notifier with the runs, so the signals go out with no lock held.
    for (auto const& run : selected)
        run.request_stop();
    return !selected.empty();
}

Result<bool> stop_queue_task_run(WorkerState& state, std::string const& task_id)
{
    return stop_active_workflow_runs(state, ActiveWorkflowOwner::queue_task(task_id));
}

Result<bool> stop_rest_workflow_run(WorkerState& state, std::string const& run_id)
{
    return stop_active_workflow_runs(state, ActiveWorkflowOwner::rest_workflow_run(run_id));
}

Result<bool> has_unscoped_active_workflow_run(WorkerState& state)
{
    return state.active_workflow_runs().with([](auto& runs) {
        return std::any_of(runs.begin(), runs.end(), [](auto const& entry) { return entry.second.profile_ids.empty(); });
    });
}

Result<std::vector<std::string>> list_active_workflow_profile_ids(WorkerState& state)
{
    auto ids = TRY(state.active_workflow_runs().with([](auto& runs) {
        std::vector<std::string> held;
        for (auto const& [run_id, run] : runs)
            held.insert(held.end(), run.profile_ids.begin(), run.profile_ids.end());
        return held;
    }));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}
