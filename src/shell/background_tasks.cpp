/*
 * Joins the shell to the subsystems it starts and stops, through thin functions that take what
 * each subsystem needs from the application handle. Work that needs the worker or REST state is
 * skipped when that state is absent. Stop tokens are handed down to the work they govern, and
 * events come back through callbacks that refer to the handle, so the handle must outlive that
 * work.
 */
#include "shell/background_tasks.h"

#include <cstdio>

#include "account/crash_report.h"
#include "account/session_cookie.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_server.h"
#include "account/telemetry.h"
#include "queue/queue_executor.h"
#include "shell/app_handle.h"
#include "state/worker_state.h"
#include "worker/handoff_file.h"
#include "worker/worker_process.h"

namespace zolta::shell {

void init_crash_reporting(bool enabled, std::optional<std::string> const& cached_dsn)
{
    // With no folder for pending reports, crash reporting is not initialised at all, whatever
    // `enabled` says.
    if (auto pending = crash_report::default_pending_dir())
        crash_report::init(enabled, cached_dsn, *pending);
}

void refresh_crash_report_config(AppHandle& app, std::stop_token stop)
{
    // The token is copied here because the sending below still needs it; that sending happens even
    // without a worker state.
    if (auto state = app.worker_state())
        crash_report::refresh_dsn_cache(*state, stop);
    // Reports that an earlier run wrote as it crashed go to the address this run started with.
    crash_report::send_pending(std::move(stop));
}

void start_rest_api_server(AppHandle& app, std::stop_token stop)
{
    auto state = app.worker_state();
    auto api = app.api_state();
    if (!state || !api)
        return;
    // The context shares ownership of both states, but `runtime` and `emit` refer to the
    // application handle. `ensure_worker` keeps its own copy of the stop token, so stopping the
    // server also ends a wait for the worker.
    rest_api::RestContext context { .state = std::move(state), .api = std::move(api), .runtime = &app.runtime(),
        .ensure_worker = [stop](WorkerState& worker_state) { return ensure_worker_running(worker_state, stop); },
        .emit = [&app](std::string event, nlohmann::ordered_json payload) {
            app.emit(std::move(event), std::move(payload));
        } };
    rest_api::start_rest_api_server(std::move(context), std::move(stop));
}

void run_rest_workflow_queue(AppHandle& app, std::stop_token stop)
{
    if (auto api = app.api_state())
        rest_api::run_rest_workflow_queue(*api, std::move(stop));
}

void run_app_task_queue(AppHandle& app, std::stop_token stop)
{
    auto state = app.worker_state();
    if (!state)
        return;
    // The local `state` stays held until the queue call returns. The callback answers success
    // after each emit, so the queue is not told of a failed one.
    QueueEventTarget const target { .state = *state,
        .emit = [&app](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
            app.emit(event, std::move(payload));
            return {};
        } };
    zolta::run_app_task_queue(target, std::move(stop));
}

void supervise_worker(AppHandle& app, std::stop_token stop)
{
    if (auto state = app.worker_state())
        zolta::supervise_worker(std::move(state), std::move(stop));
}

Result<std::optional<std::string>> load_session_cookie()
{
    return auth::load_session_cookie();
}

void refresh_crash_report_identity(WorkerState& state, std::string const& session_cookie)
{
    crash_report::refresh_crash_report_identity(state, session_cookie);
}

void forget_crash_report_user()
{
    crash_report::clear_user();
}

Result<void> ensure_worker_running(WorkerState& state, std::stop_token stop)
{
    return zolta::ensure_worker_running(state, { .pause = {}, .stop = std::move(stop) });
}

void spawn_telemetry(AppHandle& app)
{
    telemetry::spawn(app);
}

void clear_runtime_handoff()
{
    // The qualified name is needed: a plain `clear_runtime_handoff()` would mean this function
    // itself. A failure is printed and goes no further, so the caller carries on.
    if (auto cleared = zolta::clear_runtime_handoff(); !cleared)
        std::fprintf(stderr, "runtime handoff: %s\n", cleared.error().c_str());
}

void log_worker_exit(WorkerState& state, std::string_view message)
{
    zolta::log_worker_exit(state, message);
}

void reap_worker(WorkerState& state)
{
    zolta::reap_worker(state);
}

}
