#pragma once

// The local REST server's state: the address it binds and reports, whether it serves and why it last failed,
// the shutdown signal of the serving task, and the two in-memory registries kept beside it (REST workflow runs
// with their queue, and flow jobs). Created once at start-up, registered with the shell, and kept until exit.
//
// Each registry and each mutable value sits behind its own lock, held only to copy, replace or take its
// value; no two of these locks are ever held at once. The flags and counters are atomic.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guarded.h"
#include "core/notify.h"
#include "core/result.h"
#include "state/rest_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

inline constexpr std::string_view DEFAULT_API_HOST = "127.0.0.1";
inline constexpr std::uint16_t DEFAULT_API_PORT = 3890;

// When this many flow jobs are held, recording a new one first drops the oldest finished job.
inline constexpr std::size_t FLOW_JOB_SOFT_LIMIT = 1000;

// The text every flow-job operation answers once the job registry's lock is broken.
inline constexpr std::string_view FLOW_JOBS_LOCK_ERROR = "poisoned lock: another task failed inside";

inline constexpr std::string_view REST_QUEUED_WORKFLOW_UNSUPPORTED = "REST queued workflow not yet supported in V2 mode.";

// The value of QUORVEX_API_PORT as a port: an optional "+" and decimal digits up to 65535, nothing else.
// Anything else (and an unset variable) gives the default port.
std::uint16_t parse_api_port(std::optional<std::string_view> text);

// One REST workflow run as the registry keeps it.
struct RestWorkflowRunEntry {
    RestWorkflowRunRecord record;
};

// Long requests (runs, streamed runs, relays and gateway calls that wait on the worker) served at once. Each
// holds a connection thread and a connection to the worker for as long as its run takes; past this bound the
// next one is refused with 503 TOO_MANY_RUNS until one ends. Short requests are never counted or refused.
inline constexpr std::size_t MAX_LONG_REQUESTS = 256;
inline constexpr std::string_view TOO_MANY_RUNS = "Too many runs in progress";

// Counts long requests in progress against a bound.
class LongRequestSlots {
public:
    explicit LongRequestSlots(std::size_t capacity);

    // A slot held until the returned handle and every copy of it are gone; null when every slot is taken.
    std::shared_ptr<void> try_take();

    std::size_t in_use() const;
    std::size_t capacity() const;
    // Changes the bound for slots taken from now on (tests use a small one).
    void set_capacity(std::size_t capacity);

private:
    struct Counter {
        std::atomic<std::size_t> in_use { 0 };
        std::atomic<std::size_t> capacity { 0 };
    };
    std::shared_ptr<Counter> m_counter;
};

// What the coordinator's pick found: a run now "running", or nothing to start.
using StartedRun = std::optional<std::string>;

// The signal that ends one serving task. The notifier keeps a wake-up sent before the task waits, so a stop
// issued right after the start still reaches it.
struct ServerSignal {
    Notify notify;
};

class RestApiState {
public:
    // Reads QUORVEX_API_HOST and QUORVEX_API_PORT once.
    static std::shared_ptr<RestApiState> create();
    // The same with the values given, for callers that resolved them already.
    static std::shared_ptr<RestApiState> create_with(std::optional<std::string> host_variable,
        std::optional<std::string> port_variable);

    RestApiState(RestApiState const&) = delete;
    RestApiState& operator=(RestApiState const&) = delete;

    std::string const& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }
    std::string const& base_url() const { return m_base_url; }
    std::string const& docs_url() const { return m_docs_url; }
    std::string const& docs_json_url() const { return m_docs_json_url; }

    // The status record, with the three settings the caller read from the central state.
    RestApiInfo info(std::optional<std::string> public_url, bool enabled, std::optional<std::string> api_key);

    void mark_server_running();
    void mark_server_error(std::string message);

    bool is_running() const { return m_running.load(); }
    // Sets the running flag and wakes whoever watches the status.
    void set_running(bool running);
    // Woken after every change of the running flag or the last error, so a caller can wait for a start or a
    // stop to take effect.
    Notify& status_changed() { return m_status_changed; }
    Guarded<std::optional<std::string>>& last_error() { return m_last_error; }
    Guarded<std::shared_ptr<ServerSignal>>& server_shutdown() { return m_server_shutdown; }

    // The port the serving task actually listens on (differs from port() when that is 0); nothing while no
    // server listens.
    std::optional<std::uint16_t> listening_port() const;
    void set_listening_port(std::optional<std::uint16_t> port);

    // REST workflow runs. Recorded, listed and stopped here; never executed.
    Result<RestWorkflowRunRecord> enqueue_run(std::string workflow_id, std::optional<std::string> profile_id,
        std::uint64_t prompt_count);
    Result<std::string> insert_sync_run(std::string workflow_id, std::optional<std::string> profile_id,
        std::uint64_t prompt_count);
    Result<StartedRun> start_next_queued_run();
    Result<RestWorkflowRunRecord> get_run(std::string const& run_id);
    Result<void> fail_run(std::string const& run_id, std::string message);
    Result<RestWorkflowRunRecord> stop_run(std::string const& run_id, WorkerState& state);
    Result<std::vector<RestWorkflowRunRecord>> list_runs();
    // True when run ids wait in the queue (or its lock is broken, so that the coordinator reports that).
    bool has_queued_runs();

    Guarded<std::map<std::string, RestWorkflowRunEntry>>& runs() { return m_runs; }
    Guarded<std::deque<std::string>>& run_queue() { return m_run_queue; }
    Notify& run_queue_notify() { return *m_run_queue_notify; }

    // Flow jobs.
    Result<FlowJobRecord> enqueue_flow_job(std::string flow_id, std::optional<nlohmann::json> inputs,
        std::optional<std::string> profile_id);
    Result<void> start_flow_job(std::string const& job_id);
    Result<void> complete_flow_job(std::string const& job_id, std::optional<nlohmann::json> output,
        std::uint64_t duration_ms);
    Result<void> fail_flow_job(std::string const& job_id, std::string error, std::uint64_t duration_ms);
    Result<FlowJobRecord> get_flow_job(std::string const& job_id);
    Result<std::vector<FlowJobRecord>> list_flow_jobs();

    Guarded<std::map<std::string, FlowJobRecord>>& flow_jobs() { return m_flow_jobs; }

    // The long requests in progress on the server, across restarts of the server.
    LongRequestSlots& long_requests() { return m_long_requests; }

private:
    RestApiState(std::string host, std::uint16_t port);

    std::string next_run_id();
    // Runs `change` on the job under the registry lock and stamps updatedAt.
    template<typename Change>
    Result<void> update_flow_job(std::string const& job_id, Change&& change);

    std::string const m_host;
    std::uint16_t const m_port;
    std::string const m_base_url;
    std::string const m_docs_url;
    std::string const m_docs_json_url;

    Guarded<std::map<std::string, RestWorkflowRunEntry>> m_runs { "REST workflow runs" };
    Guarded<std::deque<std::string>> m_run_queue { "REST workflow queue" };
    std::shared_ptr<Notify> const m_run_queue_notify { std::make_shared<Notify>() };
    std::atomic<std::uint64_t> m_run_seq { 1 };

    std::atomic<bool> m_running { false };
    Notify m_status_changed;
    Guarded<std::optional<std::string>> m_last_error { "last error" };
    Guarded<std::shared_ptr<ServerSignal>> m_server_shutdown { "server shutdown" };
    std::atomic<std::uint32_t> m_listening_port { 0 };

    Guarded<std::map<std::string, FlowJobRecord>> m_flow_jobs { "flow jobs" };
    std::atomic<std::uint64_t> m_flow_job_seq { 0 };

    LongRequestSlots m_long_requests { MAX_LONG_REQUESTS };
};

// The REST run coordinator: fails every queued REST workflow run as soon as it takes it, reports its own
// errors through the server status and retries them after a second. Returns when `stop` is requested.
void run_rest_workflow_queue(RestApiState& api, std::stop_token stop);

}
