#include "shell/startup_task.h"

#include "shell/app_handle.h"
#include "state/worker_state.h"

namespace zolta::shell {

void run_startup_task(AppHandle& app, std::stop_token stop, StartupTaskServices const& services)
{
    auto state = app.worker_state();
    if (!state)
        return;

    if (auto cookie = services.load_session_cookie(); cookie && *cookie)
        services.refresh_crash_report_identity(*state, **cookie);

    {
        // The queue holds its tasks back until this first start has ended, healthy or not, so that none of them
        // reaches a worker that is still starting.
        WorkerStartWatch::FirstStartEnds const first_start_ends(state->worker_starts());
        // The outcome is not needed here: the supervisor retries, and the next command that needs the worker
        // reports a failure itself.
        (void)services.ensure_worker_running(*state, std::move(stop));
    }

    services.spawn_telemetry(app);
}

}
