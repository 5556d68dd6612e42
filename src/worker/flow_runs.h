#pragma once

// Flow runs started from the flow canvas of the web UI. The run is posted to the worker and its streamed
// events are passed on to the web UI, one "runner-event" per event line, closed by an event of type
// "flow_stream_end". These runs hold no profile in the active-run registry and leave no record behind: the
// worker owns their state, and the application only relays the stream and the control signals.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "state/profile_records.h"

namespace zolta {

class Runtime;
class WorkerClient;
class WorkerState;

// Sends one event to the web UI; fails with the shell's error text when it cannot be delivered.
using RunEventEmitter = std::function<Result<void>(std::string const& event, nlohmann::ordered_json payload)>;

inline constexpr std::string_view RUNNER_EVENT = "runner-event";

// The arguments of `run_workflow_json` (IPC keys flowJson, runId, inputVars, profileId, headlessOverride,
// keepTab).
struct RunWorkflowJsonArgs {
    nlohmann::json flow_json;
    std::string run_id;
    std::optional<nlohmann::json> input_vars;
    std::optional<std::string> profile_id;
    std::optional<bool> headless_override;
    std::optional<bool> keep_tab;
};

// The body posted to the worker's run endpoint. `settings` are the resolved browser settings, or nothing
// when they could not be resolved; their proxy is never sent.
nlohmann::json build_flow_run_body(RunWorkflowJsonArgs args, std::optional<ProfileForWorkflow> const& settings);

// The stream task: posts `body` to the run endpoint and relays the reply to `emit`, in the order of the
// worker's lines, each event object carrying the body's `run_id`. Blocks until the reply has ended, failed or `stop` is requested (the application is
// shutting down; nothing more is sent then). Undeliverable events are ignored.
void stream_flow_run(WorkerClient const& client, nlohmann::json const& body, RunEventEmitter const& emit,
    std::stop_token stop = {});

// IPC command (asynchronous): ensures the worker runs, resolves the browser settings (a failure there only
// leaves them out), starts the stream task on its own thread and answers the run id at once. The task holds the
// run's body only until the worker has it, and waits for room for the run's lines as long as the run lasts.
Result<nlohmann::json> run_workflow_json(WorkerState& state, Runtime& runtime, RunEventEmitter emit,
    RunWorkflowJsonArgs args);

// IPC command (asynchronous): relays a control signal ("close", "confirm_human_pause", "confirm_login", ...)
// to a running flow. Any answer of the worker counts as success; only a worker that cannot be reached fails,
// with "Failed to signal run: {}".
Result<nlohmann::json> signal_workflow_run(WorkerState& state, std::string const& run_id, std::string const& signal);

// IPC command (asynchronous): relays the signal "stop"; fails only with "Failed to stop run: {}".
Result<nlohmann::json> stop_workflow_run(WorkerState& state, std::string const& run_id);

}
