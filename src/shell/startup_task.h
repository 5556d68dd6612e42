#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "shell/background_tasks.h"

namespace zolta::shell {

// What the start-up task calls, in its calling order; tests replace them.
struct StartupTaskServices {
    std::function<Result<std::optional<std::string>>()> load_session_cookie = shell::load_session_cookie;
    std::function<void(WorkerState&, std::string const&)> refresh_crash_report_identity
        = shell::refresh_crash_report_identity;
    std::function<Result<void>(WorkerState&, std::stop_token)> ensure_worker_running = shell::ensure_worker_running;
    std::function<void(AppHandle&)> spawn_telemetry = shell::spawn_telemetry;
};

// The one-shot task that setup starts once the central state is registered: brings the crash-report identity
// up to date for a signed-in user, makes sure the worker runs, and only after that attempt (whatever its
// outcome) starts the telemetry loop. It never fails the application and reports nothing: a keychain that
// cannot be read counts as no session, and a worker that does not come up is left to the supervisor.
// A stop request (the application is exiting) ends the wait for the worker early.
void run_startup_task(AppHandle& app, std::stop_token stop, StartupTaskServices const& services = {});

}
