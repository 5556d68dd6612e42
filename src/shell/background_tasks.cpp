#include "shell/background_tasks.h"

#include <cstdio>

#include "account/session_cookie.h"
#include "shell/app_handle.h"
#include "state/worker_state.h"
#include "worker/handoff_file.h"
#include "worker/worker_process.h"

namespace zolta::shell {

void init_crash_reporting(bool, std::optional<std::string> const&)
{
}

void refresh_crash_report_config(AppHandle&, std::stop_token)
{
}

void start_rest_api_server(AppHandle&, std::stop_token)
{
}

void run_rest_workflow_queue(AppHandle&, std::stop_token)
{
}

void run_app_task_queue(AppHandle&, std::stop_token)
{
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

void refresh_crash_report_identity(WorkerState&, std::string const&)
{
}

void forget_crash_report_user()
{
}

Result<void> ensure_worker_running(WorkerState& state, std::stop_token stop)
{
    return zolta::ensure_worker_running(state, { .pause = {}, .stop = std::move(stop) });
}

void spawn_telemetry(AppHandle&)
{
}

void clear_runtime_handoff()
{
    if (auto cleared = zolta::clear_runtime_handoff(); !cleared)
        std::fprintf(stderr, "runtime handoff: %s\n", cleared.error().c_str());
}

void log_worker_event(WorkerState& state, std::string_view message)
{
    zolta::log_worker_event(state, message);
}

void reap_worker(WorkerState& state)
{
    zolta::reap_worker(state);
}

}
