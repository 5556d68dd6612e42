#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "flows/starter_flows.h"
#include "shell/app_handle.h"
#include "shell/background_tasks.h"
#include "shell/startup_task.h"

namespace zolta::shell {

// A task that setup starts on the runtime and does not wait for.
using BackgroundTask = std::function<void(AppHandle& app, std::stop_token stop)>;

// A start without a desktop has no tray; the desktop shell builds its tray with its window.
Result<void> build_no_tray(AppHandle& app);

// Deep links reach the application only through the desktop shell, which routes them itself.
void subscribe_no_deep_links(AppHandle& app);

// What setup calls, step by step. Each member is the operation of the subsystem that owns it; tests replace
// them to watch the order and to make a step fail.
struct SetupServices {
    // Creates the central state: resolves the data folders and loads the settings file.
    std::function<Result<std::shared_ptr<WorkerState>>()> create_worker_state;
    std::function<void(WorkerState const&)> seed_starter_flows = flows::seed_starter_flows;
    std::function<void(bool enabled, std::optional<std::string> const& cached_dsn)> init_crash_reporting
        = shell::init_crash_reporting;
    BackgroundTask refresh_crash_report_config = shell::refresh_crash_report_config;
    std::function<void(AppHandle&)> subscribe_deep_links = subscribe_no_deep_links;
    BackgroundTask startup_task = [](AppHandle& app, std::stop_token stop) { run_startup_task(app, std::move(stop)); };
    BackgroundTask start_rest_api_server = shell::start_rest_api_server;
    BackgroundTask run_app_task_queue = shell::run_app_task_queue;
    BackgroundTask run_rest_workflow_queue = shell::run_rest_workflow_queue;
    BackgroundTask supervise_worker = shell::supervise_worker;
    BackgroundTask relay_worker_executions = shell::relay_worker_executions;
    std::function<Result<void>(AppHandle&)> build_tray = build_no_tray;
};

// The setup sequence, once, when the shell is ready:
//  1. create the central state (its failure fails setup);
//  2. copy the missing starter flows into the user's flows folder;
//  3. let the interface load the media library, and keep the settings, logs and profiles from it;
//  4. create the REST state, then register the central state, so it is there before any task starts;
//  5. start crash reporting from the cached settings, and 6. refresh its configuration in the background;
//  7. register the REST state, before the deep-link listener and every later task;
//  8. subscribe to deep links (links held from before are not routed);
//  10. start the start-up task, whose first worker start the task queue waits for;
//  11. bring the login item in line with the stored wish;
//  12. start the REST server when the local API is on;
//  13. start the task-queue scheduler, the REST run coordinator, the worker supervisor and the relay of the
//      worker's live stream to the pages;
//  14. build the tray (its failure fails setup).
// Settings whose lock is broken count as crash reporting off, no cached address, start at login on and the
// local API off. Setup waits for none of the tasks it starts.
Result<void> run_setup(AppHandle& app, SetupServices const& services);

// Runs the setup sequence; a failure writes "Failed to setup app: {error}" to `errors` and answers false, and
// the caller ends the process with a failure status.
bool setup_application(AppHandle& app, SetupServices const& services, std::FILE* errors = stderr);

}
