/*
 * Runs application setup with its services replaced by recorders, to check which steps happen, in
 * what order, and what is registered with the app when each one runs. The fixture fills in the
 * replacements, calls setup and shuts the runtime down, and only then do tests read the log.
 * Setup's own steps have a fixed order and are compared as a sequence, while tasks on the runtime
 * may interleave and are looked up one by one. The worker state itself is real, so tests can
 * preset its values or break its locks.
 */
#include <cstdio>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "rest_api/rest_api_state.h"
#include "shell/setup.h"
#include "support/state_fixture.h"

using namespace zolta;
using namespace zolta::shell;

namespace {

// A login item that counts what it was asked and can be made unreadable.
class CountingLoginItem final : public LoginItem {
public:
    // Nothing here means the system state cannot be read. A later enable or disable fills it in,
    // so reads succeed from then on.
    std::optional<bool> enabled { false };
    int enable_calls { 0 };
    int disable_calls { 0 };

    Result<bool> is_enabled() override
    {
        if (!enabled)
            return fail("no autostart folder");
        return *enabled;
    }
    Result<void> enable() override
    {
        ++enable_calls;
        enabled = true;
        return {};
    }
    Result<void> disable() override
    {
        ++disable_calls;
        enabled = false;
        return {};
    }
};

// The steps setup took, in order, as the replaced services saw them.
class StepLog {
public:
    // Tasks add from the runtime's threads while setup adds from its own, hence the lock.
    void add(std::string step)
    {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
    }
    // Hands out a copy made under the lock, so the caller can walk it while tasks go on adding.
    std::vector<std::string> steps() const
    {
        std::lock_guard lock(m_mutex);
        return m_steps;
    }
    // Compares whole entries, so the registration part of a step has to match as well as its name.
    bool contains(std::string_view step) const
    {
        auto all = steps();
        return std::ranges::find(all, step) != all.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_steps;
};

// Tells which of the two states the app holds right now, for example "state=true api=false"
// between the two registrations. Logged with a step, it shows what that step could rely on.
std::string registration(AppHandle& app)
{
    return fmt::format("state={} api={}", app.worker_state() != nullptr, app.api_state() != nullptr);
}

class SetupTest : public StateFixture {
protected:
    SetupTest()
    {
        // Done before any setup runs, since setup asks the shell to allow the library root and the
        // log has to catch that call.
        m_app.connect_shell({ .emit = {},
            .allow_asset_directory = [this](std::filesystem::path const& folder) -> Result<void> {
                m_log.add("allow " + folder.string());
                return {};
            } });
    }

    // Members are destroyed in reverse order, so m_log goes before m_runtime. The tasks write to
    // that log and must have ended before it is gone.
    ~SetupTest() override { m_runtime.shutdown(); }

    // Every step replaced by one that records itself and what was registered when it ran.
    SetupServices recording_services()
    {
        SetupServices services;
        services.create_worker_state = [this]() -> Result<std::shared_ptr<WorkerState>> {
            m_log.add("create");
            // The hook is applied after creation and before setup reads any value. A creation
            // error is passed on with the hook left out.
            auto state = WorkerState::create(app_paths());
            if (state && m_prepare_state)
                m_prepare_state(**state);
            return state;
        };
        // Seeding comes before registration, so it is handed the state directly and logs
        // "state=false api=false".
        services.seed_starter_flows = [this](WorkerState const&) { m_log.add("seed " + registration(m_app)); };
        services.init_crash_reporting = [this](bool enabled, std::optional<std::string> const& dsn) {
            m_log.add(fmt::format("crash init {} {}", enabled, dsn.value_or("none")));
        };
        // The task asks for the registration when it runs, not when it is made. The name is copied
        // into it, because the task outlives this call.
        auto task = [this](std::string name) {
            return [this, name](AppHandle& app, std::stop_token) { m_log.add(name + " " + registration(app)); };
        };
        services.refresh_crash_report_config = task("refresh");
        services.subscribe_deep_links = [this](AppHandle& app) { m_log.add("deep links " + registration(app)); };
        services.startup_task = task("startup");
        services.start_rest_api_server = task("rest server");
        services.run_app_task_queue = task("scheduler");
        services.run_rest_workflow_queue = task("coordinator");
        services.supervise_worker = task("supervisor");
        services.relay_worker_executions = task("relay");
        services.build_tray = [this](AppHandle&) -> Result<void> {
            // Logged ahead of the possible failure, so a broken tray still shows up as a step that
            // was reached.
            m_log.add("tray");
            if (m_tray_error)
                return fail(*m_tray_error);
            return {};
        };
        return services;
    }

    // Runs setup and lets every task it started finish.
    bool run(SetupServices const& services, std::string* errors = nullptr)
    {
        char* buffer = nullptr;
        std::size_t size = 0;
        // The memory stream sets buffer and size when it is flushed or closed, so it is closed
        // before the text is copied. The buffer then belongs to the caller, who must free it.
        std::FILE* stream = open_memstream(&buffer, &size);
        bool outcome = setup_application(m_app, services, stream);
        std::fclose(stream);
        if (errors)
            *errors = std::string(buffer, size);
        std::free(buffer);
        // Ending the tasks here makes the log complete for the checks that follow. A further setup
        // in the same test brings its own runtime and app.
        m_runtime.shutdown();
        return outcome;
    }

    Runtime m_runtime { 2 };
    std::shared_ptr<CountingLoginItem> m_login_item = std::make_shared<CountingLoginItem>();
    // Built from the runtime and the login item, so both have to be declared above it.
    AppHandle m_app { m_runtime, { .login_item = m_login_item, .start_program = {} } };
    StepLog m_log;
    std::function<void(WorkerState&)> m_prepare_state;
    std::optional<std::string> m_tray_error;
};

}

TEST_F(SetupTest, RegistersTheStateBeforeAnyTaskAndTheRestStateBeforeTheListenerAndLaterTasks)
{
    ASSERT_TRUE(run(recording_services()));
    auto steps = m_log.steps();
    // The next checks index the first four entries, so a shorter log must stop the test here.
    ASSERT_GE(steps.size(), 4u);
    // These four steps come before the first task is started, which is why their places in the log
    // can be checked exactly.
    EXPECT_EQ(steps[0], "create");
    EXPECT_EQ(steps[1], "seed state=false api=false");
    EXPECT_TRUE(steps[2].starts_with("allow ")) << steps[2];
    EXPECT_EQ(steps[3], "crash init false none");

    // Setup's own steps run in order; the tasks run on the runtime in any order.
    std::vector<std::string> sequential;
    for (auto const& step : steps) {
        if (step.starts_with("deep links") || step == "tray" || step.starts_with("crash"))
            sequential.push_back(step);
    }
    EXPECT_EQ(sequential,
        (std::vector<std::string> { "crash init false none", "deep links state=true api=true", "tray" }));

    // Only the refresh may start before the REST state is registered.
    EXPECT_TRUE(m_log.contains("refresh state=true api=false") || m_log.contains("refresh state=true api=true"));
    for (auto name : { "startup", "scheduler", "coordinator", "supervisor", "relay" })
        EXPECT_TRUE(m_log.contains(std::string(name) + " state=true api=true")) << name;
    // The local API is off here, so no server is started, although the REST state is registered
    // all the same.
    EXPECT_FALSE(m_log.contains("rest server state=true api=true"));
    EXPECT_NE(m_app.worker_state(), nullptr);
    EXPECT_NE(m_app.api_state(), nullptr);
}

// The task queue starts after the start-up task and must not pick a task before the start-up's worker start has
// ended; the start-up task's end ends that start however it ends.
TEST_F(SetupTest, TheQueueSeesTheStartUpsWorkerStartComingUntilTheStartUpTaskEnds)
{
    auto services = recording_services();
    std::promise<void> queue_looked;
    auto looked = queue_looked.get_future().share();
    // Blocks the start-up task until the queue has looked, which places that look inside the
    // start-up. Both tasks must be able to run at the same time; run one after the other, they
    // would hang here.
    services.startup_task = [looked](AppHandle&, std::stop_token) { looked.wait(); };
    // Written by the queue task and read after the runtime has shut down, so it needs no lock.
    // Being optional, it tells a queue that never ran from one that saw false.
    std::optional<bool> settled_for_queue;
    services.run_app_task_queue = [&](AppHandle& app, std::stop_token) {
        settled_for_queue = app.worker_state()->worker_starts().is_settled();
        queue_looked.set_value();
    };
    ASSERT_TRUE(run(services));
    EXPECT_EQ(settled_for_queue, false);
    ASSERT_NE(m_app.worker_state(), nullptr);
    // The replaced start-up task never touched the worker starts, so it is setup that settles them
    // once the task ends.
    EXPECT_TRUE(m_app.worker_state()->worker_starts().is_settled());
}

TEST_F(SetupTest, StartsTheRestServerOnlyWhenTheLocalApiIsOn)
{
    // A failing assertion inside this hook leaves the hook only, not the test around it.
    m_prepare_state = [](WorkerState& state) {
        ASSERT_TRUE(state.api_enabled().set(true));
        ASSERT_TRUE(state.sentry_enabled().set(true));
        ASSERT_TRUE(state.cached_sentry_dsn().set("https://key@example.invalid/1"));
    };
    ASSERT_TRUE(run(recording_services()));
    EXPECT_TRUE(m_log.contains("rest server state=true api=true"));
    EXPECT_TRUE(m_log.contains("crash init true https://key@example.invalid/1"));
}

TEST_F(SetupTest, BrokenSettingLocksFallBackToTheirFixedValues)
{
    m_prepare_state = [](WorkerState& state) {
        // The three values are set to the opposite of their fallbacks before the locks break. The
        // checks below then pass only if the fallback is used and not the stored value: the API
        // and crash reporting off, start at login on.
        ASSERT_TRUE(state.api_enabled().set(true));
        ASSERT_TRUE(state.sentry_enabled().set(true));
        ASSERT_TRUE(state.auto_start_enabled().set(false));
        state.api_enabled().break_for_testing();
        state.sentry_enabled().break_for_testing();
        state.cached_sentry_dsn().break_for_testing();
        state.auto_start_enabled().break_for_testing();
    };
    ASSERT_TRUE(run(recording_services()));
    EXPECT_FALSE(m_log.contains("rest server state=true api=true"));
    EXPECT_TRUE(m_log.contains("crash init false none"));
    // Broken settings do not hold back the other tasks.
    EXPECT_TRUE(m_log.contains("scheduler state=true api=true"));
    // Start at login counts as wanted.
    EXPECT_EQ(m_login_item->enable_calls, 1);
}

TEST_F(SetupTest, ReconcilesTheLoginItemOnlyWhenItDiffers)
{
    struct Case {
        std::string_view name;
        bool wanted;
        std::optional<bool> system;
        int enables;
        int disables;
    };
    std::vector<Case> const cases {
        { "on and on", true, true, 0, 0 },
        { "off and off", false, false, 0, 0 },
        { "on but off", true, false, 1, 0 },
        { "off but on", false, true, 0, 1 },
        { "on, unreadable", true, std::nullopt, 1, 0 },
        { "off, unreadable", false, std::nullopt, 0, 1 },
    };
    for (auto const& item : cases) {
        // Each row needs its own runtime, login item and app, because setup registers its states
        // in the app and the shutdown ends the runtime.
        Runtime runtime { 1 };
        auto login_item = std::make_shared<CountingLoginItem>();
        login_item->enabled = item.system;
        AppHandle app(runtime, { .login_item = login_item, .start_program = {} });
        app.connect_shell({ .emit = {}, .allow_asset_directory = [](std::filesystem::path const&) -> Result<void> {
                               return {};
                           } });
        auto services = recording_services();
        bool wanted = item.wanted;
        // Stores the wanted value before setup compares it with the system's answer.
        services.create_worker_state = [this, wanted]() -> Result<std::shared_ptr<WorkerState>> {
            auto state = TRY(WorkerState::create(app_paths()));
            (void)state->auto_start_enabled().set(wanted);
            return state;
        };
        ASSERT_TRUE(run_setup(app, services)) << item.name;
        // Shut down before counting, so a change made from a task would be included.
        runtime.shutdown();
        EXPECT_EQ(login_item->enable_calls, item.enables) << item.name;
        EXPECT_EQ(login_item->disable_calls, item.disables) << item.name;
    }
}

TEST_F(SetupTest, ABrokenTrayEndsStartUpWithTheSetupFailure)
{
    m_tray_error = "Cannot decode the tray icon: not a PNG image";
    std::string errors;
    EXPECT_FALSE(run(recording_services(), &errors));
    EXPECT_EQ(errors, "Failed to setup app: Cannot decode the tray icon: not a PNG image\n");
    EXPECT_TRUE(m_log.contains("tray"));
    // The supervisor had been started although the tray failed: setup reports the failure but does
    // not take back tasks it has started.
    EXPECT_TRUE(m_log.contains("supervisor state=true api=true"));
}

TEST_F(SetupTest, AStateThatCannotBeCreatedEndsStartUpBeforeAnythingElse)
{
    auto services = recording_services();
    // Takes the place of the recording version, so not even "create" is logged and an empty log
    // means that no other recorded step ran.
    services.create_worker_state = []() -> Result<std::shared_ptr<WorkerState>> {
        return fail("Failed to create app data dir \"/nowhere\": Permission denied (os error 13)");
    };
    std::string errors;
    EXPECT_FALSE(run(services, &errors));
    EXPECT_EQ(errors, "Failed to setup app: Failed to create app data dir \"/nowhere\": Permission denied (os error 13)\n");
    EXPECT_TRUE(m_log.steps().empty());
    EXPECT_EQ(m_app.worker_state(), nullptr);
    EXPECT_EQ(m_app.api_state(), nullptr);
}

TEST_F(SetupTest, AllowsTheLibraryRootForTheInterface)
{
    ASSERT_TRUE(run(recording_services()));
    // The allowed folder has to be the one the registered state reports, not merely some folder.
    EXPECT_TRUE(m_log.contains("allow " + m_app.worker_state()->library_root_dir().string()));
}

TEST_F(SetupTest, SeedsStarterFlowsOnceAndNeverOverTheUsersCopy)
{
    auto worker_dir = bin_dir() / "worker-bin";
    write_text(worker_dir / "quorvex-worker", "");
    write_text(worker_dir / "flows" / "chatgpt-ask.json", R"({"id":"chatgpt-ask"})");
    write_text(worker_dir / "flows" / "gemini-ask.json", R"({"id":"gemini-ask"})");
    // Lies beside the two starters to show that seeding picks certain flows and does not copy the
    // whole folder.
    write_text(worker_dir / "flows" / "not-a-starter.json", R"({"id":"not-a-starter"})");

    auto services = recording_services();
    // The real seeding runs here, while the other services stay recorded.
    services.seed_starter_flows = flows::seed_starter_flows;
    ASSERT_TRUE(run(services));
    auto user_flows = m_app.worker_state()->user_flows_dir();
    EXPECT_EQ(read_text(user_flows / "chatgpt-ask.json"), R"({"id":"chatgpt-ask"})");
    EXPECT_EQ(read_text(user_flows / "gemini-ask.json"), R"({"id":"gemini-ask"})");
    EXPECT_FALSE(std::filesystem::exists(user_flows / "not-a-starter.json"));

    // One copy is edited and the other deleted, so the second setup must keep the title "mine" and
    // bring back only the missing file.
    write_text(user_flows / "chatgpt-ask.json", R"({"id":"chatgpt-ask","title":"mine"})");
    std::filesystem::remove(user_flows / "gemini-ask.json");

    // The first run has shut m_runtime down, so the second start-up gets a new runtime and app
    // over the same user folder.
    Runtime runtime { 1 };
    AppHandle again(runtime, { .login_item = std::make_shared<CountingLoginItem>(), .start_program = {} });
    again.connect_shell({ .emit = {}, .allow_asset_directory = [](std::filesystem::path const&) -> Result<void> {
                             return {};
                         } });
    ASSERT_TRUE(run_setup(again, services));
    runtime.shutdown();
    EXPECT_EQ(read_text(user_flows / "chatgpt-ask.json"), R"({"id":"chatgpt-ask","title":"mine"})");
    EXPECT_EQ(read_text(user_flows / "gemini-ask.json"), R"({"id":"gemini-ask"})");
}
