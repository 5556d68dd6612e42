#pragma once

// The operations of other subsystems that start-up, the start-up task and exit call, each the one place that
// joins its subsystem to the shell. Those of subsystems not built yet do nothing, and the ones that answer a
// result answer "not implemented yet".

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta {
class WorkerState;
}

namespace zolta::shell {

class AppHandle;

// Crash reporting, from the cached settings at start (account services).
void init_crash_reporting(bool enabled, std::optional<std::string> const& cached_dsn);
// Refreshes the crash-reporting address from the account server; uses only the central state.
void refresh_crash_report_config(AppHandle& app, std::stop_token stop);

// The local REST server, while the local API is enabled.
void start_rest_api_server(AppHandle& app, std::stop_token stop);
// The REST run coordinator.
void run_rest_workflow_queue(AppHandle& app, std::stop_token stop);
// The task-queue scheduler.
void run_app_task_queue(AppHandle& app, std::stop_token stop);
// The worker supervisor.
void supervise_worker(AppHandle& app, std::stop_token stop);

// The stored session cookie: nothing when none is stored.
Result<std::optional<std::string>> load_session_cookie();
// Fetches the signed-in user's profile for crash reports when crash reporting is on; silent on failure.
void refresh_crash_report_identity(WorkerState& state, std::string const& session_cookie);
// Removes the signed-in user from the crash reporter (at sign-out).
void forget_crash_report_user();
// Reuses a healthy worker or starts one and waits for it; the wait ends early when `stop` is requested.
Result<void> ensure_worker_running(WorkerState& state, std::stop_token stop);
// The daily telemetry loop.
void spawn_telemetry(AppHandle& app);

// Removes the agent tool's runtime handoff file.
void clear_runtime_handoff();
// Appends the exit's line to the worker log once a worker start in progress has ended.
void log_worker_exit(WorkerState& state, std::string_view message);
// Kills the worker unless it has exited, and waits for it.
void reap_worker(WorkerState& state);

}
