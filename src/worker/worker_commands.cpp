/*
 * Answers the web UI's questions about the worker by wrapping values from the central state, a
 * health probe or a restart as JSON.
 */
#include "worker/worker_commands.h"

#include "json/record_codec.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::WorkerStatus)

namespace zolta {

Result<nlohmann::ordered_json> worker_status(WorkerState& state, std::chrono::milliseconds probe_timeout)
{
    bool const healthy = worker_state_healthy(state, probe_timeout);
    // Both fields come from the single probe result, so the flag and the message cannot disagree.
    WorkerStatus const status { .ok = healthy,
        .message = std::string(healthy ? WORKER_RUNNING_MESSAGE : WORKER_NOT_RUNNING_MESSAGE) };
    return json::to_json_value(status);
}

Result<nlohmann::ordered_json> force_restart_worker(WorkerState& state)
{
    // A failed start returns its error here; null is answered only when the start succeeded.
    TRY(spawn_worker(state));
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> get_worker_base_url(WorkerState& state)
{
    return nlohmann::ordered_json(state.base_url());
}

Result<nlohmann::ordered_json> get_worker_token(WorkerState& state)
{
    return nlohmann::ordered_json(state.worker_token());
}

}
