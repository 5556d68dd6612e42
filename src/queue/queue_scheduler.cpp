/*
 * Picks the next waiting queue task whose profiles are free and marks it running, or records why
 * one is held back. Both paths compare a task's profiles with the open browsers and the active
 * runs, and fall back to the active profile for a task that names none. The in-memory forms change
 * the queue and leave saving to their caller; the other forms call them, then save, and the
 * recording one sends the queue snapshot last.
 */
#include "queue/queue_scheduler.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "queue/queue_events.h"
#include "queue/queue_operations.h"
#include "queue/queue_task_building.h"
#include "state/worker_state.h"
#include "worker/active_runs.h"
#include "worker/browser_sessions.h"

namespace zolta {

namespace {

bool is_waiting_task(QueueTaskRecord const& task)
{
    return task.status == QUEUE_STATUS_QUEUED || task.status == QUEUE_STATUS_PENDING;
}

// The profiles a task needs: its own, else the active profile, else none.
std::vector<std::string> scheduled_profile_set(QueueTaskRecord const& task, std::optional<std::string> const& active)
{
    if (!task.profile_ids.empty())
        return task.profile_ids;
    if (active)
        return { *active };
    return {};
}

}

Result<std::optional<QueueTaskRecord>> start_next_queue_task_in_memory(WorkerState& state)
{
    auto const active = TRY(state.current_active_profile_id());
    auto const open_browsers = TRY(list_open_browser_profile_ids(state));
    auto const run_profiles = TRY(list_active_workflow_profile_ids(state));
    // An unscoped run names no profile, so it cannot be put in the busy set; it is kept as a flag
    // that holds back every task.
    bool const unscoped = TRY(has_unscoped_active_workflow_run(state));

    std::set<std::string> busy(open_browsers.begin(), open_browsers.end());
    busy.insert(run_profiles.begin(), run_profiles.end());

    auto started = TRY(state.queue_tasks().with([&](std::vector<QueueTaskRecord>& tasks) -> std::optional<QueueTaskRecord> {
        for (auto& task : tasks) {
            if (!is_waiting_task(task))
                continue;
            auto const profiles = scheduled_profile_set(task, active);
            // A task with no profile of its own and no active one starts only when nothing at all
            // is busy. Otherwise just its own profiles count: with A busy, a task for B and C
            // starts, while one for A and B is passed over and the loop tries the next.
            bool const may_start = profiles.empty()
                ? busy.empty() && !unscoped
                : !unscoped && std::ranges::none_of(profiles, [&](auto const& id) { return busy.contains(id); });
            if (!may_start)
                continue;
            task.status = std::string(QUEUE_STATUS_RUNNING);
            task.started_at = WorkerState::now_millis();
            // A task put back to waiting may carry traces of an earlier run; they are cleared so
            // that the running task shows no old end time, error or result.
            task.finished_at.reset();
            task.error.reset();
            task.result = nullptr;
            append_queue_task_log(task, "info", "running", "Scheduler started this task.");
            return task;
        }
        return std::nullopt;
    }));
    return started;
}

Result<std::optional<QueueTaskRecord>> start_next_queue_task(WorkerState& state)
{
    auto started = TRY(start_next_queue_task_in_memory(state));
    if (started)
        TRY(state.persist_all());
    return started;
}

bool is_profile_busy_runtime_error(std::string_view message)
{
    // Trimmed and lowercased first, so "Profile is BUSY " matches the lowercase fragments below
    // wherever they stand in the message.
    std::string const lowered = ascii_lowercase(trim(message));
    if (lowered.empty())
        return false;
    return lowered.find("prompt input is not ready") != std::string::npos
        || lowered.find("already running for profile") != std::string::npos
        || lowered.find("profile is busy") != std::string::npos;
}

Result<std::optional<QueueTaskRecord>> mark_blocked_queue_task_waiting_in_memory(WorkerState& state)
{
    auto snapshot = TRY(queue_snapshot(state));
    // A failed lookup counts as nothing busy here, whereas the start path gives up with the error:
    // this result only words a reason and starts nothing.
    auto run_profiles = list_active_workflow_profile_ids(state).value_or(std::vector<std::string> {});
    auto active = state.current_active_profile_id().value_or(std::nullopt);
    bool const unscoped = has_unscoped_active_workflow_run(state).value_or(false);

    auto is_busy = [&](std::string const& id) {
        return std::ranges::find(snapshot.open_browser_profile_ids, id) != snapshot.open_browser_profile_ids.end()
            || std::ranges::find(run_profiles, id) != run_profiles.end();
    };

    for (auto const& task : snapshot.items) {
        if (!is_waiting_task(task))
            continue;
        auto const profiles = scheduled_profile_set(task, active);
        if (!unscoped && std::ranges::none_of(profiles, is_busy))
            continue;

        std::vector<std::string> shown;
        for (std::size_t index = 0; index < profiles.size(); ++index) {
            if (!is_busy(profiles[index]))
                continue;
            // Names pair with ids by index; when the name list is shorter, the id itself is shown.
            shown.push_back(index < task.profile_names.size() ? task.profile_names[index] : profiles[index]);
        }
        std::string text = fmt::format("{}", fmt::join(shown, ", "));
        // Nothing is listed when an unscoped run blocks the task while its own profiles are free.
        if (text.empty())
            text = unscoped ? "another workflow without a fixed profile" : queue_task_profile_summary(task);

        // Returning here limits each call to the first blocked task; later ones keep their detail.
        return mark_queue_task_waiting_in_memory(state, task.id,
            fmt::format("Waiting because profile is busy: {}.", text));
    }
    return std::optional<QueueTaskRecord> {};
}

void record_queue_waiting_reason(QueueEventTarget const& target)
{
    auto changed = mark_blocked_queue_task_waiting_in_memory(target.state);
    // An unchanged reason gives an empty result, so repeated calls neither save nor send the
    // snapshot again.
    if (!changed || !*changed)
        return;
    if (target.state.persist_all())
        emit_queue_snapshot(target);
}

}
