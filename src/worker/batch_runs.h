#pragma once

// Image-generation workflow runs over a list of prompts: the plain batch (one request, one reply), the live
// batch on one profile and the batch spread over several profiles (both streamed, with progress events, a
// registration in the active-run registry and stop requests).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "state/active_workflow_run.h"
#include "worker/flow_runs.h"
#include "worker/queue_log_sink.h"
#include "worker/run_records.h"

namespace zolta {

class WorkerState;

// What a streamed run reaches of the application: where its UI events go and where its queue-log entries go.
// A run given none emits no UI event and hands nothing to the queue log.
struct BatchRunHandle {
    RunEventEmitter emit;
    QueueRuntimeProgressSink queue_log = ignore_queue_runtime_progress();
};

// The registry calls a streamed run makes. The defaults are the active-run registry's; a caller may wrap them
// to watch a run being registered and released.
struct ActiveRunCalls {
    std::function<Result<ActiveWorkflowRun>(WorkerState&, std::vector<std::string> const&, ActiveWorkflowOwner)>
        begin;
    std::function<Result<void>(WorkerState&, std::uint64_t)> finish;

    static ActiveRunCalls registry();
};

// The definition's id and the worker body of a batch on one profile: checks that there are prompts, resolves
// the profile, the workflow, every prompt (no emptiness check), the style hint, the engine, the login timeout
// and the save folder, in that order.
struct PreparedBatch {
    std::string workflow_id;
    ExecuteWorkflowBatchPayload payload;
};
Result<PreparedBatch> build_batch_payload_internal(WorkerState& state, WhiskBatchRunRequest const& request);

// Posts the whole batch to /execute-workflow-batch and answers the worker's one reply; failed prompts are
// results, not errors.
Result<WhiskBatchRunResponse> request_standard_batch(WorkerState& state, std::string const& workflow_id,
    ExecuteWorkflowBatchPayload const& payload);

// The plain batch: ensures the worker, builds the payload and requests the whole batch.
Result<WhiskBatchRunResponse> run_workflow_batch_internal(WorkerState& state, WhiskBatchRunRequest const& request);
Result<WhiskBatchRunResponse> run_whisk_workflow_batch(WorkerState& state, WhiskBatchRunRequest const& request);

// The live batch on one profile: registered for the requested (or active) profile under `owner`, streamed
// from /execute-workflow-batch-stream with an "image-batch-progress" event per line, stopped by the owner's
// stop request. A worker without the streamed route (404) gets the plain batch instead, silently.
Result<WhiskBatchRunResponse> run_workflow_batch_live_internal(std::optional<BatchRunHandle> const& handle,
    WorkerState& state, WhiskBatchRunRequest const& request, ActiveWorkflowOwner const& owner,
    ActiveRunCalls const& calls = ActiveRunCalls::registry());

// The batch over several profiles, streamed from /execute-workflow-multi-profile-stream; no fallback.
Result<WhiskBatchRunResponse> run_workflow_batch_multi_profile_live_internal(std::optional<BatchRunHandle> const& handle,
    WorkerState& state, MultiProfileBatchRunRequest const& request, ActiveWorkflowOwner const& owner,
    ActiveRunCalls const& calls = ActiveRunCalls::registry());

// IPC commands (asynchronous). The streamed ones register with no owner, so no stop operation reaches them.
Result<WhiskBatchRunResponse> run_image_workflow_batch(WorkerState& state, WhiskBatchRunRequest const& request);
Result<WhiskBatchRunResponse> run_image_workflow_batch_live(WorkerState& state, RunEventEmitter emit,
    WhiskBatchRunRequest const& request);
Result<WhiskBatchRunResponse> run_image_workflow_batch_multi_profile_live(WorkerState& state, RunEventEmitter emit,
    MultiProfileBatchRunRequest const& request);

}
