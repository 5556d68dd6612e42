#pragma once

// Whether the worker is still the worker: its status probe, what a reply to it says, and the rule that decides
// when a worker that does not answer is replaced. A worker is replaced only when its process has ended, or when it
// has not answered its probe for the stated, long WORKER_UNANSWERED_LIMIT: every run in flight dies with it, and a
// worker at work can answer late. A reply that came but could not be read is an answer. Starting the worker, and
// stopping it, are worker_process.h's.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

#include "net/http_client.h"
#include "worker/worker_process.h"

namespace zolta {

class WorkerState;

enum class StatusProbe {
    // A 2xx reply naming this spawn's instance; any 2xx reply when the port is fixed.
    Healthy,
    // A 2xx reply that could not be read as a status: its body broke off, came too slowly, found no memory, was
    // too large, or was not the JSON object with an "instance" text the probe expects. The worker answered; it
    // was only not understood this time.
    Unreadable,
    // No answer at all (refused, or nothing within the probe's time), another status, or another instance.
    NotHealthy,
};

// What a reply to the status probe says. `expected_instance` is this spawn's id, or nothing when the port is fixed
// (any 2xx answer is the worker then, and its body is not looked at).
StatusProbe read_status_probe(HttpResult<HttpResponse> const& reply, std::optional<std::string_view> expected_instance);

// Sends the status probe (without the token header) and reads its reply. Before the first spawn, with the port not
// fixed, nothing is sent: no id could match. A reply that came (Healthy or Unreadable) is noted as the worker
// heard from (WorkerState::note_status_answered).
StatusProbe probe_worker_status(WorkerState& state, std::chrono::milliseconds timeout, std::stop_token stop = {});

// Whether the worker process recorded as ours has ended; an ended one is reaped and no longer recorded.
bool recorded_worker_ended(WorkerState& state);

enum class WorkerLook {
    // It answered, at once or after a wait: keep it.
    Answers,
    // Its process has ended, none is recorded, or it has been silent for the wait's unanswered_limit.
    Replace,
    // `stop` was requested before it could tell.
    Stopped,
};

// Looks at the worker before anyone replaces it: probes it, and when it does not answer while its process runs,
// keeps asking (each probe waiting up to the rest of the limit, a refusal followed by a pause) until it answers,
// its process ends, it has been silent for `wait.unanswered_limit` since its start or its last answer, or `stop`.
WorkerLook look_at_worker(WorkerState& state, WorkerStartWait const& wait, std::stop_token const& stop);

}
