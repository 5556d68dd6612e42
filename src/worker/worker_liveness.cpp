#include "worker/worker_liveness.h"

#include <algorithm>

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/strict_json.h"
#include "net/http_status.h"
#include "state/worker_state.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace {

// A status reply is a few hundred bytes; anything far larger is not a status.
constexpr std::size_t MAX_STATUS_REPLY_BYTES = 1024 * 1024;

using Clock = std::chrono::steady_clock;

// When the worker recorded as ours was started, while its process runs; nothing when none is recorded (never
// started, already reaped, or its lock is broken) or it has ended, in which case it is reaped now.
std::optional<Clock::time_point> running_worker_started_at(WorkerState& state)
{
    auto locked = state.worker_process().lock();
    if (!locked)
        return std::nullopt;
    auto& handle = **locked;
    if (!handle || handle->pid <= 0)
        return std::nullopt;
    int status = 0;
    if (::waitpid(handle->pid, &status, WNOHANG) == handle->pid) {
        handle = std::nullopt;
        return std::nullopt;
    }
    return handle->started_at;
}

}

StatusProbe read_status_probe(HttpResult<HttpResponse> const& reply, std::optional<std::string_view> expected_instance)
{
    // The status that came, from a whole reply or from one whose body then failed.
    std::optional<int> const status = reply ? std::optional<int>(reply->status) : reply.error().status;
    if (!status || !is_success_status(*status))
        return StatusProbe::NotHealthy;
    if (!expected_instance)
        return StatusProbe::Healthy;
    if (!reply)
        return StatusProbe::Unreadable;

    auto body = json::parse_json(reply->body, json::DuplicateKeys::LastWins);
    if (!body || !body->is_object())
        return StatusProbe::Unreadable;
    auto instance = body->find("instance");
    if (instance == body->end() || !instance->is_string())
        return StatusProbe::Unreadable;
    return instance->get_ref<std::string const&>() == *expected_instance ? StatusProbe::Healthy : StatusProbe::NotHealthy;
}

StatusProbe probe_worker_status(WorkerState& state, std::chrono::milliseconds timeout, std::stop_token stop)
{
    bool const fixed = state.worker_port_fixed();
    std::optional<std::string> expected_instance;
    if (!fixed) {
        expected_instance = state.worker_instance_id().snapshot().value_or("");
        if (expected_instance->empty())
            return StatusProbe::NotHealthy;
    }

    // The worker client leaves the token header off the status probe.
    HttpRequest probe = state.worker_client().request(HttpMethod::Get, WORKER_STATUS_PATH);
    probe.timeout = timeout;
    probe.stop = std::move(stop);
    if (!fixed)
        probe.max_body_bytes = MAX_STATUS_REPLY_BYTES;
    auto const outcome = read_status_probe(WorkerClient::send(probe), expected_instance);
    if (outcome != StatusProbe::NotHealthy)
        state.note_status_answered();
    return outcome;
}

bool recorded_worker_ended(WorkerState& state)
{
    auto locked = state.worker_process().lock();
    if (!locked)
        return false;
    auto& handle = **locked;
    if (!handle || handle->pid <= 0)
        return false;
    int status = 0;
    if (::waitpid(handle->pid, &status, WNOHANG) != handle->pid)
        return false;
    handle = std::nullopt;
    return true;
}

WorkerLook look_at_worker(WorkerState& state, WorkerStartWait const& wait, std::stop_token const& stop)
{
    StatusProbe probed = probe_worker_status(state, wait.probe_timeout, stop);
    bool told_of_wait = false;
    while (probed != StatusProbe::Healthy) {
        // Nothing of ours runs: there is nothing to keep, and nothing to wait for.
        auto const started_at = running_worker_started_at(state);
        if (!started_at)
            return WorkerLook::Replace;
        if (probed == StatusProbe::Unreadable) {
            log_worker_event(state, "worker answered its status probe with a reply that could not be read; keeping it");
            return WorkerLook::Answers;
        }
        if (stop.stop_requested())
            return WorkerLook::Stopped;

        auto const heard_at = std::max(*started_at, state.worker_heard_at());
        auto const silent = Clock::now() - heard_at;
        if (silent >= wait.unanswered_limit) {
            log_worker_event(state,
                fmt::format("worker has not answered its status probe for {} s; replacing it",
                    std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
            return WorkerLook::Replace;
        }
        if (!told_of_wait) {
            told_of_wait = true;
            log_worker_event(state, "worker did not answer its status probe in time; waiting for it before replacing it");
        }
        // A worker that took the connection answers when it can: the probe waits for it as long as the limit
        // leaves. One that refused it, or answered that it is not ready, is asked again after a pause.
        auto const rest = std::max(std::chrono::ceil<std::chrono::milliseconds>(wait.unanswered_limit - silent),
            std::chrono::milliseconds(1));
        auto const asked_at = Clock::now();
        probed = probe_worker_status(state, rest, stop);
        auto const took = Clock::now() - asked_at;
        if (probed == StatusProbe::NotHealthy && took < WORKER_START_CHECK_INTERVAL) {
            if (!wait.pause_between_checks(std::min(WORKER_START_CHECK_INTERVAL, rest), stop))
                return WorkerLook::Stopped;
        }
    }
    return WorkerLook::Answers;
}

}
