#include <gtest/gtest.h>

#include "shell/app_handle.h"
#include "shell/startup_task.h"
#include "support/state_fixture.h"

using namespace zolta;
using namespace zolta::shell;

namespace {

class StartupTaskTest : public StateFixture {
protected:
    ~StartupTaskTest() override { m_runtime.shutdown(); }

    StartupTaskServices recording(Result<std::optional<std::string>> cookie, Result<void> worker)
    {
        return {
            .load_session_cookie = [this, cookie]() {
                m_steps.push_back("cookie");
                return cookie;
            },
            .refresh_crash_report_identity = [this](WorkerState&,
                                                 std::string const& value) { m_steps.push_back("identity " + value); },
            .ensure_worker_running = [this, worker](WorkerState&, std::stop_token) {
                m_steps.push_back("worker");
                return worker;
            },
            .spawn_telemetry = [this](AppHandle&) { m_steps.push_back("telemetry"); },
        };
    }

    Runtime m_runtime { 1 };
    AppHandle m_app { m_runtime, {} };
    std::vector<std::string> m_steps;
};

}

TEST_F(StartupTaskTest, RefreshesTheIdentityOnlyWithACookieAndStartsTelemetryAfterTheWorkerAttempt)
{
    m_app.manage(create_state());
    struct Case {
        std::string_view name;
        Result<std::optional<std::string>> cookie;
        Result<void> worker;
        std::vector<std::string> steps;
    };
    std::vector<Case> const cases {
        { "signed in", std::optional<std::string>("session=abc"), {},
            { "cookie", "identity session=abc", "worker", "telemetry" } },
        { "no session", std::optional<std::string>(), {}, { "cookie", "worker", "telemetry" } },
        { "keychain unreadable", fail("Secret Service is not running"), {}, { "cookie", "worker", "telemetry" } },
        { "worker does not start", std::optional<std::string>("s"),
            fail("Bộ chạy flow (worker) không khởi động được sau 30 giây."),
            { "cookie", "identity s", "worker", "telemetry" } },
    };
    for (auto const& item : cases) {
        m_steps.clear();
        run_startup_task(m_app, {}, recording(item.cookie, item.worker));
        EXPECT_EQ(m_steps, item.steps) << item.name;
    }
}

TEST_F(StartupTaskTest, DoesNothingWithoutTheCentralState)
{
    run_startup_task(m_app, {}, recording(std::optional<std::string>("s"), {}));
    EXPECT_TRUE(m_steps.empty());
}

// The queue waits for the start-up's worker start: it is over once the attempt has ended, well or not, and
// before telemetry starts.
TEST_F(StartupTaskTest, EndsTheFirstWorkerStartOnceTheAttemptHasEnded)
{
    auto state = create_state();
    m_app.manage(state);
    for (Result<void> worker : { Result<void> {}, Result<void>(fail("Bộ chạy flow (worker) không khởi động được.")) }) {
        state->worker_starts().expect_first_start();
        std::vector<bool> settled;
        auto services = recording(std::optional<std::string>(), worker);
        services.ensure_worker_running = [&](WorkerState& running, std::stop_token) {
            settled.push_back(running.worker_starts().is_settled());
            return worker;
        };
        services.spawn_telemetry = [&](AppHandle&) { settled.push_back(state->worker_starts().is_settled()); };
        run_startup_task(m_app, {}, services);
        EXPECT_EQ(settled, (std::vector<bool> { false, true })) << (worker ? "healthy" : "failed");
    }
}
