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
