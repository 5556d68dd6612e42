/*
 * Keeps the shared list of queue tasks: adding, reading, moving, stopping, retrying, editing and
 * deleting them, and recording how their runs end. Each change is made under the queue lock and
 * answered with copies, so callers work on their own records after the lock is gone. Changes asked
 * for by a user then save the state and wake the scheduler, while the functions recording a run's
 * outcome save at most and leave the waking to others. The forms ending in "in_memory" skip the
 * save, for callers that write the state themselves. An error from a save does not undo the change
 * already made in memory.
 */
#include "queue/queue_operations.h"

#include <algorithm>

#include <fmt/format.h>

#include "queue/queue_task_building.h"
#include "state/worker_state.h"
#include "worker/active_runs.h"
#include "worker/browser_sessions.h"

namespace zolta {

namespace {

using Tasks = std::vector<QueueTaskRecord>;

bool is_waiting_status(std::string_view status)
{
    return status == QUEUE_STATUS_QUEUED || status == QUEUE_STATUS_PENDING;
}

// A stopping task still counts as running because its run has not ended yet. Deleting and editing
// therefore refuse it too, and snapshots still report it as the running task.
bool is_running_status(std::string_view status)
{
    return status == QUEUE_STATUS_RUNNING || status == QUEUE_STATUS_STOPPING;
}

// The iterator is good only while the queue lock is held and the list keeps its shape; an unknown
// id gives end().
Tasks::iterator find_task(Tasks& tasks, std::string const& task_id)
{
    return std::ranges::find(tasks, task_id, &QueueTaskRecord::id);
}

Error task_not_found(std::string const& task_id)
{
    return fail("Queue task not found: {}", task_id);
}

// Runs `change` on the first task with the id, under the queue lock, and answers the changed copy.
template<typename Change>
Result<QueueTaskRecord> change_task(WorkerState& state, std::string const& task_id, Change&& change)
{
    // The lock is held until the function returns, so the copy handed back is exactly what
    // `change` left behind.
    auto locked = TRY(state.queue_tasks().lock());
    auto found = find_task(*locked, task_id);
    if (found == locked->end())
        return task_not_found(task_id);
    // An error from `change` is passed on, but fields it had already written stay written, so a
    // change has to do its checks and fallible steps before it touches the task.
    TRY(change(*found));
    return *found;
}

// Saves the queue (with everything else) and, only when that worked, wakes the scheduler.
Result<void> persist_and_wake(WorkerState& state)
{
    TRY(state.persist_all());
    state.queue_notify()->notify();
    return {};
}

void push_log(QueueTaskRecord& task, std::uint64_t timestamp, std::string level, std::string stage,
    std::string detail)
{
    task.logs.push_back(QueueTaskLogEntry { .timestamp = timestamp, .level = std::move(level),
        .stage = std::move(stage), .detail = std::move(detail) });
    // The oldest entries go first. Counting back from the end cuts a log of any excess length in
    // one step: three entries over the limit drop the first three.
    if (task.logs.size() > QUEUE_TASK_LOG_LIMIT)
        task.logs.erase(task.logs.begin(), task.logs.end() - static_cast<std::ptrdiff_t>(QUEUE_TASK_LOG_LIMIT));
}

std::optional<std::string> running_task_id(Tasks const& tasks)
{
    for (auto const& task : tasks) {
        if (is_running_status(task.status))
            return task.id;
    }
    return std::nullopt;
}

// The snapshot around tasks already copied: the running task among them and the profiles with open browsers.
Result<QueueSnapshot> snapshot_of(WorkerState& state, Tasks items)
{
    // The running task is looked for among the copies, not in the live list, so its id always
    // belongs to an item of this snapshot. The open browsers are read separately and may reflect a
    // slightly later moment.
    QueueSnapshot snapshot;
    snapshot.items = std::move(items);
    snapshot.running_task_id = running_task_id(snapshot.items);
    snapshot.open_browser_profile_ids = TRY(list_open_browser_profile_ids(state));
    return snapshot;
}

}

std::string next_queue_task_id(WorkerState& state)
{
    // The counter keeps ids apart when two are made in the same millisecond: at time 1000 with the
    // counter at 7, the calls give qt-1000-7 and qt-1000-8.
    std::uint64_t const seq = state.next_queue_seq().fetch_add(1);
    return fmt::format("qt-{}-{}", WorkerState::now_millis(), seq);
}

Result<QueueTaskRecord> add_queue_task(WorkerState& state, SaveQueueTaskRequest const& request)
{
    std::string const id = next_queue_task_id(state);
    std::uint64_t const created_at = WorkerState::now_millis();
    // The record is built before the queue is locked, so a request that cannot be built leaves the
    // list as it was.
    auto task = TRY(build_queue_task_record(state, id, created_at, request));
    TRY(state.queue_tasks().with([&](Tasks& tasks) { tasks.push_back(task); }));
    TRY(persist_and_wake(state));
    return task;
}

Result<QueueTaskRecord> get_queue_task(WorkerState& state, std::string const& task_id)
{
    // A change that does nothing, used for the lookup and the copy under the lock; an unknown id
    // is an error.
    return change_task(state, task_id, [](QueueTaskRecord&) -> Result<void> { return {}; });
}

Result<QueueSnapshot> queue_snapshot(WorkerState& state)
{
    return snapshot_of(state, TRY(state.queue_tasks().snapshot()));
}

namespace {

// Whether the value's JSON text would take more than `limit` bytes, found without writing it and without going
// further into it than the limit (escapes aside, which only lengthen the text).
bool text_exceeds(nlohmann::json const& value, std::size_t limit)
{
    std::size_t length = 0;
    // Adds to the running total and answers whether it has passed the limit, which ends the walk
    // at once. A total equal to the limit does not exceed it: "abc" counts 3 + 2 = 5, so it passes
    // a limit of 4 but not one of 5.
    auto add = [&](std::size_t bytes) { return (length += bytes) > limit; };
    // A lambda cannot call itself by name here, so it receives itself as `self`; the written
    // return type is what lets it recurse.
    auto visit = [&](auto const& self, nlohmann::json const& node) -> bool {
        switch (node.type()) {
        case nlohmann::json::value_t::string:
            return add(node.get_ref<std::string const&>().size() + 2);
        case nlohmann::json::value_t::object:
            for (auto const& [key, member] : node.items()) {
                // The 4 stands for the key's two quotes, the colon and a comma. {"a":"bc"} counts
                // 5 for the key, 4 for the value and 2 for the braces, 11 in all against 10 real
                // characters, since the last member has no comma.
                if (add(key.size() + 4) || self(self, member))
                    return true;
            }
            return add(2);
        case nlohmann::json::value_t::array:
            for (auto const& element : node) {
                if (add(1) || self(self, element))
                    return true;
            }
            return add(2);
        case nlohmann::json::value_t::binary:
            return add(node.get_binary().size());
        // A flat charge avoids formatting the number, at the price of counting high: `true` counts
        // as 24 although it takes 4 characters.
        default:
            // Numbers, booleans and null take at most a few dozen characters.
            return add(24);
        }
    };
    return visit(visit, value);
}

// Copies every task with its log set aside, and its result too when `result_limit` is given and the result would
// pass it (those tasks' places go into `left_out`); nothing set aside is copied, and all of it goes back even when
// a copy throws.
Result<Tasks> copy_tasks_without(WorkerState& state, std::optional<std::size_t> result_limit,
    std::vector<std::size_t>* left_out)
{
    // Holds a task's bulky parts for the length of one loop turn. It is destroyed while the queue
    // lock is still held, so no other user of the lock finds a task without its log or result. The
    // reference stays good because the loop never resizes the list.
    struct SetAside {
        QueueTaskRecord& task;
        std::vector<QueueTaskLogEntry> logs;
        std::optional<nlohmann::json> result;
        SetAside(QueueTaskRecord& owner, bool take_result)
            : task(owner)
            , logs(std::move(owner.logs))
        {
            // The task is left with a null result, which is what its copy will show. The optional
            // stays empty when nothing was taken, so the destructor can tell that apart from a
            // result that was taken.
            if (take_result)
                result = std::exchange(owner.result, nullptr);
        }
        ~SetAside()
        {
            task.logs = std::move(logs);
            if (result)
                task.result = std::move(*result);
        }
    };
    return state.queue_tasks().with([&](Tasks& tasks) {
        Tasks copies;
        copies.reserve(tasks.size());
        for (auto& task : tasks) {
            // The result has to be measured before it is set aside, as afterwards only null would
            // be left to measure. Without a limit nothing is ever large, which is why `left_out`
            // may then be null.
            bool const large = result_limit && text_exceeds(task.result, *result_limit);
            SetAside aside(task, large);
            copies.push_back(task);
            // The place is that of the copy just added: after the third copy it is 2.
            if (large)
                left_out->push_back(copies.size() - 1);
        }
        return copies;
    });
}

}

Result<QueueSnapshot> queue_summary_snapshot(WorkerState& state)
{
    // The logs are most of what a task holds, so each task is copied with its log set aside rather than copied
    // whole and its log cleared afterwards.
    return snapshot_of(state, TRY(copy_tasks_without(state, std::nullopt, nullptr)));
}

Result<QueueEventSnapshot> queue_event_snapshot(WorkerState& state)
{
    QueueEventSnapshot taken;
    auto items = TRY(copy_tasks_without(state, QUEUE_EVENT_RESULT_BYTES, &taken.results_left_out));
    // The items keep their order on the way into the snapshot, so the places in `results_left_out`
    // still point at the right tasks.
    taken.snapshot = TRY(snapshot_of(state, std::move(items)));
    return taken;
}

Result<std::vector<QueueTaskRecord>> move_queue_task(WorkerState& state, std::string const& task_id,
    std::uint64_t new_index)
{
    auto moved = TRY(state.queue_tasks().with([&](Tasks& tasks) -> Result<Tasks> {
        auto found = find_task(tasks, task_id);
        if (found == tasks.end())
            return task_not_found(task_id);
        QueueTaskRecord task = std::move(*found);
        tasks.erase(found);
        // The index counts positions in the list without the moved task, and anything past the end
        // means last. In A B C D, moving A to 2 gives B C A D, and moving it to 99 gives B C D A.
        auto const place = static_cast<std::size_t>(std::min<std::uint64_t>(new_index, tasks.size()));
        tasks.insert(tasks.begin() + static_cast<std::ptrdiff_t>(place), std::move(task));
        return tasks;
    }));
    // Two results are nested here: the outer one, unwrapped above, tells whether the list could be
    // reached, and this one whether the task was found.
    auto copy = TRY(std::move(moved));
    TRY(persist_and_wake(state));
    return copy;
}

Result<QueueTaskRecord> stop_queue_task(WorkerState& state, std::string const& task_id)
{
    auto task = TRY(change_task(state, task_id, [&](QueueTaskRecord& task) -> Result<void> {
        // A waiting task has no run to signal, so it is finished on the spot. A task that has
        // already ended matches neither branch and comes back unchanged, though the save and the
        // wake-up still follow.
        if (is_waiting_status(task.status)) {
            task.status = std::string(QUEUE_STATUS_STOPPED);
            task.finished_at = WorkerState::now_millis();
            task.error = "Task stopped before execution.";
            append_queue_task_log(task, "warn", "stopped", "Task stopped before execution.");
        } else if (is_running_status(task.status)) {
            // Lock order: the active-run registry is taken inside the queue lock, never the other way round.
            bool const signalled = TRY(stop_queue_task_run(state, task.id));
            // A signalled run ends later, and its outcome then replaces "stopping". When there was
            // no run to signal, the task is closed here instead. An error from the signalling
            // leaves the task as it was.
            if (signalled) {
                task.status = std::string(QUEUE_STATUS_STOPPING);
            } else {
                task.status = std::string(QUEUE_STATUS_STOPPED);
                task.finished_at = WorkerState::now_millis();
                task.error = "Task stopped after worker finished.";
            }
            append_queue_task_log(task, "warn", "stopping", "Stop requested for running queue task.");
        }
        return {};
    }));
    TRY(persist_and_wake(state));
    return task;
}

Result<QueueTaskRecord> retry_queue_task(WorkerState& state, std::string const& task_id)
{
    // Works on a copy: the old task stays in the list as a record, and the retry joins at the end
    // under a new id. Completed and waiting tasks are refused.
    auto old = TRY(get_queue_task(state, task_id));
    if (old.status != QUEUE_STATUS_STOPPED && old.status != QUEUE_STATUS_ERROR)
        return fail("Only stopped or failed tasks can be retried.");
    auto request = build_retry_queue_request_from_task(old);
    std::uint64_t const created_at = WorkerState::now_millis();
    std::string const id = next_queue_task_id(state);
    auto task = TRY(build_queue_task_record(state, id, created_at, request));
    push_log(task, created_at, "info", "retry", fmt::format("Retried from queue task {}.", old.id));
    TRY(state.queue_tasks().with([&](Tasks& tasks) { tasks.push_back(task); }));
    TRY(persist_and_wake(state));
    return task;
}

Result<bool> delete_queue_task(WorkerState& state, std::string const& task_id)
{
    // The check and the removal share one hold of the lock, so the task cannot start running
    // between them.
    auto removed = TRY(state.queue_tasks().with([&](Tasks& tasks) -> Result<bool> {
        for (auto const& task : tasks) {
            if (task.id == task_id && is_running_status(task.status))
                return fail("Cannot delete a running task. Stop it first.");
        }
        return std::erase_if(tasks, [&](QueueTaskRecord const& task) { return task.id == task_id; }) > 0;
    }));
    // An unknown id is answered with false rather than an error, and nothing is saved or woken.
    if (!TRY(std::move(removed)))
        return false;
    TRY(persist_and_wake(state));
    return true;
}

Result<QueueTaskRecord> update_queue_task(WorkerState& state, std::string const& task_id,
    SaveQueueTaskRequest const& request)
{
    auto task = TRY(change_task(state, task_id, [&](QueueTaskRecord& task) -> Result<void> {
        if (is_running_status(task.status))
            return fail("Cannot edit a running task.");
        // Lock order: building takes the workflow and profile locks inside the queue lock, one at a time.
        auto rebuilt = TRY(build_queue_task_record(state, task.id, task.created_at, request));
        // The log is taken over only once the rebuild has succeeded, so a rejected edit keeps it.
        // The new record replaces the old one in place, with the same id, creation time and
        // position in the queue.
        rebuilt.logs = std::move(task.logs);
        push_log(rebuilt, WorkerState::now_millis(), "info", "updated", "Task updated and re-queued.");
        task = std::move(rebuilt);
        return {};
    }));
    TRY(persist_and_wake(state));
    return task;
}

Result<QueueTaskRecord> complete_queue_task_in_memory(WorkerState& state, std::string const& task_id,
    std::optional<nlohmann::json> result)
{
    return change_task(state, task_id, [&](QueueTaskRecord& task) -> Result<void> {
        // The status is set whatever it was before, so a run that succeeds although a stop was
        // requested ends as completed. A missing result is stored as JSON null.
        task.status = std::string(QUEUE_STATUS_COMPLETED);
        task.finished_at = WorkerState::now_millis();
        task.error.reset();
        task.result = result.value_or(nullptr);
        append_queue_task_log(task, "info", "completed", "Task completed successfully.");
        return {};
    });
}

Result<QueueTaskRecord> complete_queue_task(WorkerState& state, std::string const& task_id,
    std::optional<nlohmann::json> result)
{
    auto task = TRY(complete_queue_task_in_memory(state, task_id, std::move(result)));
    TRY(state.persist_all());
    return task;
}

Result<QueueTaskRecord> fail_queue_task_in_memory(WorkerState& state, std::string const& task_id,
    std::string const& message)
{
    // Only this exact message marks the run as stopped; any other text, however similar, records
    // an error. Whoever reports a stopped run must therefore pass the constant.
    bool const stopped = message == QUEUE_RUN_STOPPED_MESSAGE;
    return change_task(state, task_id, [&](QueueTaskRecord& task) -> Result<void> {
        task.status = std::string(stopped ? QUEUE_STATUS_STOPPED : QUEUE_STATUS_ERROR);
        task.finished_at = WorkerState::now_millis();
        task.error = message;
        if (stopped)
            append_queue_task_log(task, "warn", "stopped", message);
        else
            append_queue_task_log(task, "error", "failed", message);
        return {};
    });
}

Result<QueueTaskRecord> fail_queue_task(WorkerState& state, std::string const& task_id, std::string const& message)
{
    auto task = TRY(fail_queue_task_in_memory(state, task_id, message));
    TRY(state.persist_all());
    return task;
}

Result<std::optional<QueueTaskRecord>> mark_queue_task_waiting_in_memory(WorkerState& state,
    std::string const& task_id, std::string const& reason)
{
    return TRY(state.queue_tasks().with([&](Tasks& tasks) -> std::optional<QueueTaskRecord> {
        auto found = find_task(tasks, task_id);
        if (found == tasks.end())
            return std::nullopt;
        // A task already queued for the same reason is left alone, so repeated attempts neither
        // lengthen its log nor cause a save. The caller sees the same empty answer as for an
        // unknown id. A pending task goes on and becomes queued even if the reason matches.
        if (found->detail == reason && found->status == QUEUE_STATUS_QUEUED)
            return std::nullopt;
        // Everything an attempted start may have left behind is cleared, so the task looks as if
        // it had never begun, apart from its log.
        found->status = std::string(QUEUE_STATUS_QUEUED);
        found->started_at.reset();
        found->finished_at.reset();
        found->error.reset();
        found->result = nullptr;
        append_queue_task_log(*found, "info", "queued", reason);
        return *found;
    }));
}

Result<std::optional<QueueTaskRecord>> mark_queue_task_waiting(WorkerState& state, std::string const& task_id,
    std::string const& reason)
{
    auto changed = TRY(mark_queue_task_waiting_in_memory(state, task_id, reason));
    if (changed)
        TRY(state.persist_all());
    return changed;
}

Result<std::optional<QueueTaskRecord>> append_queue_task_runtime_log(WorkerState& state, std::string const& task_id,
    std::string level, std::string stage, std::string detail)
{
    // The entry goes into memory only and reaches the disk with a later save. A task that is no
    // longer in the list gives an empty answer, not an error.
    return TRY(state.queue_tasks().with([&](Tasks& tasks) -> std::optional<QueueTaskRecord> {
        auto found = find_task(tasks, task_id);
        if (found == tasks.end())
            return std::nullopt;
        append_queue_task_log(*found, std::move(level), std::move(stage), std::move(detail));
        return *found;
    }));
}

}
