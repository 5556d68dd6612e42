/*
 * Brings the application up in a fixed order from replaceable services. The central state is
 * created first and shared by the later steps, and background work goes through start, which does
 * not wait for it. A failure to create the state ends setup before any task is started, while a
 * tray failure ends it after the tasks have been handed over.
 */
#include "shell/setup.h"

#include "rest_api/rest_api_state.h"
#include "shell/asset_refusals.h"
#include "shell/login_item.h"
#include "state/media_library.h"
#include "state/worker_state.h"

namespace zolta::shell {

Result<void> build_no_tray(AppHandle&)
{
    return {};
}

void subscribe_no_deep_links(AppHandle&)
{
}

namespace {

void start(AppHandle& app, BackgroundTask const& task)
{
    if (!task)
        return;
    // The task is copied, so it does not depend on the services object; the app is held by
    // reference and must outlive it.
    app.spawn_task([&app, task](std::stop_token stop) { task(app, std::move(stop)); });
}

}

Result<void> run_setup(AppHandle& app, SetupServices const& services)
{
    // This member has no default, and calling an empty std::function would throw.
    if (!services.create_worker_state)
        return fail("No way to create the central state");
    auto state = TRY(services.create_worker_state());

    services.seed_starter_flows(*state);
    // The callback shares ownership of the state, so the state lives as long as the callback is
    // kept.
    app.refuse_asset_places([state] { return places_kept_from_the_interface(*state); });
    allow_library_in_asset_scope(*state, app.asset_scope_grant(), state->library_root_dir());

    auto api_state = rest_api::RestApiState::create();
    app.manage(state);

    bool sentry_enabled = state->sentry_enabled().snapshot().value_or(false);
    // A failed snapshot and a stored empty address both become nullopt here.
    auto cached_dsn = state->cached_sentry_dsn().snapshot().value_or(std::nullopt);
    services.init_crash_reporting(sentry_enabled, cached_dsn);
    start(app, services.refresh_crash_report_config);

    app.manage(std::move(api_state));
    services.subscribe_deep_links(app);
    if (services.startup_task) {
        // Announced before any task starts, so that the queue, started below, already waits for the start-up's
        // worker start. The start-up task ends it, and so does this task's end, however it ends.
        state->worker_starts().expect_first_start();
        start(app, [state, task = services.startup_task](AppHandle& app, std::stop_token stop) {
            WorkerStartWatch::FirstStartEnds const first_start_ends(state->worker_starts());
            task(app, std::move(stop));
        });
    }

    apply_stored_login_item(*state, app.login_item());

    // Read once: this check starts no server for a setting turned on later.
    if (state->api_enabled().snapshot().value_or(false))
        start(app, services.start_rest_api_server);
    start(app, services.run_app_task_queue);
    start(app, services.run_rest_workflow_queue);
    start(app, services.supervise_worker);
    start(app, services.relay_worker_executions);

    TRY(services.build_tray(app));
    return {};
}

bool setup_application(AppHandle& app, SetupServices const& services, std::FILE* errors)
{
    auto outcome = run_setup(app, services);
    if (outcome)
        return true;
    std::fprintf(errors, "Failed to setup app: %s\n", outcome.error().c_str());
    std::fflush(errors);
    return false;
}

}
