// The flow-job registry: background flow runs that REST clients start and then poll. Jobs live only in
// memory and are numbered afresh in each run of the application.

#include <algorithm>

#include <fmt/format.h>

#include "rest_api/rest_api_state.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

namespace {

// The returned lock is held for as long as the caller keeps it. A failed lock is reported as
// FLOW_JOBS_LOCK_ERROR, whatever the cause.
auto lock_flow_jobs(Guarded<std::map<std::string, FlowJobRecord>>& jobs) -> Result<Guarded<std::map<std::string, FlowJobRecord>>::Locked>
{
    auto locked = jobs.lock();
    if (!locked)
        return fail(std::string(FLOW_JOBS_LOCK_ERROR));
    return std::move(*locked);
}

std::string job_not_found(std::string const& job_id)
{
    return fmt::format("Flow job not found: {}", job_id);
}

// These two words must stay the ones complete_flow_job and fail_flow_job write, since
// enqueue_flow_job drops only jobs that pass this test.
bool is_finished(FlowJobRecord const& job)
{
    return job.status == "completed" || job.status == "error";
}

}

Result<FlowJobRecord> RestApiState::enqueue_flow_job(std::string flow_id, std::optional<nlohmann::json> inputs,
    std::optional<std::string> profile_id)
{
    auto jobs = TRY(lock_flow_jobs(m_flow_jobs));
    // The limit is soft: at most one finished job makes way for each new one, and when all are
    // still queued or running, none is dropped and the map grows past it. A dropped job's id is
    // answered as not found from then on.
    if (jobs->size() >= FLOW_JOB_SOFT_LIMIT) {
        auto oldest = jobs->end();
        for (auto entry = jobs->begin(); entry != jobs->end(); ++entry) {
            if (is_finished(entry->second) && (oldest == jobs->end() || entry->second.created_at < oldest->second.created_at))
                oldest = entry;
        }
        if (oldest != jobs->end())
            jobs->erase(oldest);
    }

    FlowJobRecord job;
    // fetch_add gives the value before the addition, so a counter at 4 yields "fj_5".
    job.id = fmt::format("fj_{}", m_flow_job_seq.fetch_add(1) + 1);
    job.flow_id = std::move(flow_id);
    job.status = "queued";
    job.inputs = inputs ? std::move(*inputs) : nlohmann::json();
    job.profile_id = std::move(profile_id);
    job.created_at = WorkerState::now_millis();
    job.updated_at = job.created_at;
    jobs->insert_or_assign(job.id, job);
    return job;
}

// The change and its time stamp happen under one lock, so a reader copying the record never sees a
// new status without the output or error that belongs to it.
template<typename Change>
Result<void> RestApiState::update_flow_job(std::string const& job_id, Change&& change)
{
    auto jobs = TRY(lock_flow_jobs(m_flow_jobs));
    auto found = jobs->find(job_id);
    if (found == jobs->end())
        return fail(job_not_found(job_id));
    change(found->second);
    found->second.updated_at = WorkerState::now_millis();
    return {};
}

Result<void> RestApiState::start_flow_job(std::string const& job_id)
{
    return update_flow_job(job_id, [](FlowJobRecord& job) { job.status = "running"; });
}

Result<void> RestApiState::complete_flow_job(std::string const& job_id, std::optional<nlohmann::json> output,
    std::uint64_t duration_ms)
{
    return update_flow_job(job_id, [&](FlowJobRecord& job) {
        job.status = "completed";
        // A run without output is stored as JSON null.
        job.output = output ? std::move(*output) : nlohmann::json();
        job.duration_ms = duration_ms;
    });
}

Result<void> RestApiState::fail_flow_job(std::string const& job_id, std::string error, std::uint64_t duration_ms)
{
    return update_flow_job(job_id, [&](FlowJobRecord& job) {
        job.status = "error";
        job.error = std::move(error);
        job.duration_ms = duration_ms;
    });
}

Result<FlowJobRecord> RestApiState::get_flow_job(std::string const& job_id)
{
    auto jobs = TRY(lock_flow_jobs(m_flow_jobs));
    auto found = jobs->find(job_id);
    if (found == jobs->end())
        return fail(job_not_found(job_id));
    // The caller gets a copy, which later updates of the job do not reach.
    return found->second;
}

Result<std::vector<FlowJobRecord>> RestApiState::list_flow_jobs()
{
    std::vector<FlowJobRecord> records;
    {
        auto jobs = TRY(lock_flow_jobs(m_flow_jobs));
        records.reserve(jobs->size());
        for (auto const& [id, job] : *jobs)
            records.push_back(job);
    }
    // Sorted after the lock is released, oldest first. Jobs created in the same millisecond keep
    // the map's order, which compares ids as text: "fj_10" comes before "fj_9".
    std::ranges::stable_sort(records, std::less<> {}, &FlowJobRecord::created_at);
    return records;
}

}
