// The REST workflow-run registry and its coordinator. Image-generation workflows asked for over REST are
// recorded with an id, a mode, a status and timestamps, but not executed in this version: the coordinator
// fails every queued run as soon as it takes it.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/runtime.h"
#include "rest_api/rest_api_state.h"
#include "state/worker_state.h"
#include "worker/active_runs.h"

namespace zolta::rest_api {

namespace {

std::string run_not_found(std::string const& run_id)
{
    return fmt::format("Workflow run not found: {}", run_id);
}

RestWorkflowRunRecord new_run_record(std::string id, std::string workflow_id, std::string mode,
    std::optional<std::string> profile_id, std::uint64_t prompt_count)
{
    RestWorkflowRunRecord record;
    record.id = std::move(id);
    record.workflow_id = std::move(workflow_id);
    record.mode = std::move(mode);
    record.profile_id = std::move(profile_id);
    record.prompt_count = prompt_count;
    return record;
}

}

std::string RestApiState::next_run_id()
{
    auto sequence = m_run_seq.fetch_add(1);
    return fmt::format("wr-{}-{}", WorkerState::now_millis(), sequence);
}

Result<RestWorkflowRunRecord> RestApiState::enqueue_run(std::string workflow_id, std::optional<std::string> profile_id,
    std::uint64_t prompt_count)
{
    auto record = new_run_record(next_run_id(), std::move(workflow_id), "queued", std::move(profile_id), prompt_count);
    record.status = "queued";
    record.created_at = WorkerState::now_millis();
    {
        auto runs = TRY(m_runs.lock());
        runs->insert_or_assign(record.id, RestWorkflowRunEntry { record });
    }
    {
        auto queue = TRY(m_run_queue.lock());
        queue->push_back(record.id);
    }
    m_run_queue_notify->notify();
    return record;
}

Result<std::string> RestApiState::insert_sync_run(std::string workflow_id, std::optional<std::string> profile_id,
    std::uint64_t prompt_count)
{
    auto record = new_run_record(next_run_id(), std::move(workflow_id), "sync", std::move(profile_id), prompt_count);
    record.status = "running";
    record.created_at = WorkerState::now_millis();
    record.started_at = WorkerState::now_millis();
    auto runs = TRY(m_runs.lock());
    auto id = record.id;
    runs->insert_or_assign(id, RestWorkflowRunEntry { std::move(record) });
    return id;
}

Result<StartedRun> RestApiState::start_next_queued_run()
{
    std::string run_id;
    {
        auto queue = TRY(m_run_queue.lock());
        if (queue->empty())
            return StartedRun {};
        run_id = std::move(queue->front());
        queue->pop_front();
    }
    auto runs = TRY(m_runs.lock());
    auto found = runs->find(run_id);
    if (found == runs->end())
        return fail(run_not_found(run_id));
    auto& record = found->second.record;
    // A run stopped while it waited keeps its final status; its id is simply dropped.
    if (record.status != "queued")
        return StartedRun {};
    record.status = "running";
    record.started_at = WorkerState::now_millis();
    return StartedRun { run_id };
}

bool RestApiState::has_queued_runs()
{
    auto queue = m_run_queue.lock();
    return !queue || !(*queue)->empty();
}

Result<RestWorkflowRunRecord> RestApiState::get_run(std::string const& run_id)
{
    auto runs = TRY(m_runs.lock());
    auto found = runs->find(run_id);
    if (found == runs->end())
        return fail(run_not_found(run_id));
    return found->second.record;
}

Result<void> RestApiState::fail_run(std::string const& run_id, std::string message)
{
    auto runs = TRY(m_runs.lock());
    auto found = runs->find(run_id);
    if (found == runs->end())
        return fail(run_not_found(run_id));
    auto& record = found->second.record;
    record.status = "failed";
    record.finished_at = WorkerState::now_millis();
    record.error = std::move(message);
    return {};
}

Result<RestWorkflowRunRecord> RestApiState::stop_run(std::string const& run_id, WorkerState& state)
{
    {
        auto queue = TRY(m_run_queue.lock());
        std::erase(*queue, run_id);
    }
    // NOTE: The runs lock is held while the active-run lock is taken; nothing takes them the other way round.
    auto runs = TRY(m_runs.lock());
    auto found = runs->find(run_id);
    if (found == runs->end())
        return fail(run_not_found(run_id));
    auto& record = found->second.record;
    if (record.status == "queued") {
        record.status = "stopped";
        record.finished_at = WorkerState::now_millis();
        record.error = "Workflow stopped before execution.";
    } else if (record.status == "running" || record.status == "stopping") {
        bool const signalled = TRY(stop_rest_workflow_run(state, run_id));
        if (signalled) {
            record.status = "stopping";
        } else {
            record.status = "stopped";
            record.finished_at = WorkerState::now_millis();
            record.error = "Workflow was not active anymore when stop was requested.";
        }
    }
    return record;
}

Result<std::vector<RestWorkflowRunRecord>> RestApiState::list_runs()
{
    std::vector<RestWorkflowRunRecord> records;
    {
        auto runs = TRY(m_runs.lock());
        records.reserve(runs->size());
        for (auto const& [id, entry] : *runs)
            records.push_back(entry.record);
    }
    std::ranges::stable_sort(records, std::greater<> {}, &RestWorkflowRunRecord::created_at);
    return records;
}

void run_rest_workflow_queue(RestApiState& api, std::stop_token stop)
{
    while (!stop.stop_requested()) {
        auto started = api.start_next_queued_run();
        if (!started) {
            api.mark_server_error(fmt::format("Queue coordinator error: {}", started.error()));
            if (!sleep_for(std::chrono::seconds(1), stop))
                return;
            continue;
        }
        if (*started) {
            (void)api.fail_run(**started, std::string(REST_QUEUED_WORKFLOW_UNSUPPORTED));
            continue;
        }
        // An id dropped because its run was stopped may have others behind it; and the notifier keeps a
        // wake-up sent between this check and the wait, so an enqueue in that gap is not missed either.
        if (api.has_queued_runs())
            continue;
        if (!api.run_queue_notify().wait(stop))
            return;
    }
}

}
