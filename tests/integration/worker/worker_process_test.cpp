#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/text.h"
#include "state/worker_state.h"
#include "support/timing_slack.h"
#include "worker/handoff_file.h"
#include "worker/worker_process.h"
#include "worker_process_fixture.h"

using namespace zolta;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using WorkerSpawn = WorkerProcessFixture;

std::size_t count_of(std::vector<std::string> const& events, std::string_view prefix)
{
    return static_cast<std::size_t>(
        std::ranges::count_if(events, [&](std::string const& event) { return event.starts_with(prefix); }));
}

}

TEST_F(WorkerSpawn, GivesTheWorkerItsEnvironmentWorkingFolderAndLog)
{
    // Seeded before the start so that the copy into the default cache, checked further down, has
    // something to copy.
    write_text(bin_dir() / "cloak-bin" / "chrome" / "browser.bin", "browser files");
    // The padding is deliberate: the worker must get this variable untouched, while
    // ZIZEZURARODO_CACHE_DIR, derived from it, must arrive without the surrounding blanks and tab.
    environment.set("QUORVEX_CLOAK_CACHE_DIR", "  /srv/shared cloak cache \t");
    environment.set("ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:9/account");
    // Inherited as they are, or replaced when the worker's own table names them.
    environment.set("QUORVEX_API_PORT", "4999");
    environment.set("QUORVEX_WORKER_INSTANCE", "left over from the parent");
    make_state();
    ASSERT_TRUE(state->public_url().set(std::string("https://public.example")));
    ASSERT_TRUE(state->cached_sentry_dsn().set(std::string("https://key@sentry.example/1")));
    ASSERT_TRUE(state->sentry_enabled().set(true));
    ASSERT_TRUE(state->account_profile().set(AccountProfile { .id = "user-7", .email = "a@b.example", .name = {} }));

    // A descriptor some library left inheritable, as sockets and files opened without close-on-exec are.
    int const stray = ::open("/dev/null", O_RDONLY);
    // The stray descriptor stays open across this call and is closed only afterwards, so the
    // worker is started while there is something to leak.
    auto ensured = ensure_worker_running(*state);
    ::close(stray);
    ASSERT_TRUE(ensured) << ensured.error();

    // A started process is not yet a listening one; this polls the launch route until it answers,
    // and yields null if it never does.
    Json const launch = wait_for_launch_info();
    ASSERT_TRUE(launch.is_object());
    EXPECT_EQ(launch["working_folder"], app_data_dir().string());
    EXPECT_EQ(launch["arguments"], Json::array({ StandinWorker::program_path().string() }));

    auto const port = std::to_string(state->worker_port().load());
    Json const expected = {
        { "QUORVEX_WORKER_HOST", "127.0.0.1" },
        { "QUORVEX_WORKER_PORT", port },
        { "QUORVEX_MEDIA_DIR", path_text(state->library_root_dir() / "media") },
        { "QUORVEX_FLOWS_DIR", path_text(app_data_dir() / "flows") },
        { "QUORVEX_BACKEND_URL", "http://127.0.0.1:9/account" },
        { "QUORVEX_STORE_MANIFEST", path_text(app_data_dir() / "store-installed.json") },
        { "QUORVEX_FLOW_TRUST", path_text(app_data_dir() / "flow-trust.json") },
        { "QUORVEX_REST_API_PORT", "3890" },
        { "QUORVEX_PUBLIC_URL", "https://public.example" },
        { "QUORVEX_SETTINGS_PATH", path_text(settings_path()) },
        { "QUORVEX_WORKER_TOKEN", state->worker_token() },
        { "QUORVEX_WORKER_INSTANCE", instance_id() },
        { "QUORVEX_IDLE_TIMEOUT", "0" },
        { "QUORVEX_PARENT_PID", std::to_string(::getpid()) },
        { "ZIZEZURARODO_CACHE_DIR", "/srv/shared cloak cache" },
        { "QUORVEX_SENTRY_DSN", "https://key@sentry.example/1" },
        { "QUORVEX_SENTRY_RELEASE", "0.3.15" },
        { "QUORVEX_CUSTOMER_ID", "user-7" },
        { "QUORVEX_CUSTOMER_EMAIL", "a@b.example" },
        { "QUORVEX_API_PORT", "4999" },
        { "QUORVEX_CLOAK_CACHE_DIR", "  /srv/shared cloak cache \t" },
        { "QUORVEX_WORKER_ENTRY", StandinWorker::program_path().string() },
        { "ZOLTA_ACCOUNT_API_URL", "http://127.0.0.1:9/account" },
    };
    // The two objects are compared whole, so a reported variable that is absent from the table
    // fails the test just as a wrong value does.
    EXPECT_EQ(launch["environment"], expected);
    EXPECT_FALSE(instance_id().empty());

    // Only standard input, output and error reach the worker.
    for (auto const& descriptor : launch["open_descriptors"])
        EXPECT_LE(descriptor.get<int>(), 2) << "descriptor " << descriptor << " leaked into the worker";

    // The browser files go to the default cache even though the worker is pointed elsewhere.
    EXPECT_EQ(read_text(app_data_dir() / "cloak-cache" / "chrome" / "browser.bin"), "browser files");
    EXPECT_TRUE(fs::is_directory(state->library_root_dir() / "media"));

    // The worker's own output lands in the same log as the application's lines.
    std::string const log = read_text(app_data_dir() / "logs" / "worker.log");
    EXPECT_NE(log.find("quorvex-worker listening on http://127.0.0.1:" + port), std::string::npos) << log;
    auto const events = logged_events();
    ASSERT_GE(events.size(), 2u);
    // With no recorded worker the pid becomes -1, which shows up as a text mismatch rather than
    // reading an empty optional.
    EXPECT_EQ(events.front(), fmt::format("spawned worker pid={} port={}", worker_pid().value_or(-1), port));
    EXPECT_EQ(events.back(), "worker healthy at http://127.0.0.1:" + port);
}

TEST_F(WorkerSpawn, StartsAPythonEntryThroughTheInterpreterWhateverTheCaseOfItsExtension)
{
    write_text(temp / "dev" / "worker.PY", "# development worker\n");
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "dev" / "worker.PY").string());
    environment.set("QUORVEX_PYTHON_BIN", StandinWorker::program_path().string());
    make_state();

    auto spawned = spawn_worker(*state);
    ASSERT_TRUE(spawned) << spawned.error();
    Json const launch = wait_for_launch_info();
    ASSERT_TRUE(launch.is_object());
    EXPECT_EQ(launch["arguments"],
        Json::array({ StandinWorker::program_path().string(), (temp / "dev" / "worker.PY").string() }));
}

TEST_F(WorkerSpawn, ARelativeEntryIsStartedFromWhereItWasFound)
{
    // The worker runs in the data folder; the entry found beside the application must still be the one started.
    fs::copy_file(StandinWorker::program_path(), temp / "quorvex-worker");
    auto const previous = fs::current_path();
    // The relative entry only resolves from this folder, so the change must come before the state
    // is made and last until the worker has been spawned.
    fs::current_path(temp.path());
    environment.set("QUORVEX_WORKER_ENTRY", "quorvex-worker");
    make_state();
    auto spawned = spawn_worker(*state);
    // The working folder belongs to the whole test process, so it is restored before the
    // assertion, which would otherwise return early and leave later tests in the temporary folder.
    fs::current_path(previous);
    ASSERT_TRUE(spawned) << spawned.error();
    Json const launch = wait_for_launch_info();
    ASSERT_TRUE(launch.is_object());
    EXPECT_EQ(launch["arguments"], Json::array({ (temp / "quorvex-worker").string() }));
}

TEST_F(WorkerSpawn, AWorkerThatCannotStartIsReportedAndLogged)
{
    write_text(temp / "not-a-program", "plain text");
    ::chmod((temp / "not-a-program").c_str(), 0644);
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "not-a-program").string());
    make_state();

    auto spawned = spawn_worker(*state);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "Failed to spawn worker process: Permission denied (os error 13)");
    // Checked before the second attempt below, which may log lines of its own. Comparing the whole
    // list also proves that no "spawned worker" line was written.
    EXPECT_EQ(logged_events(), std::vector<std::string> { "spawn FAILED: Permission denied (os error 13)" });
    EXPECT_FALSE(worker_pid());

    auto ensured = ensure_worker_running(*state);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), spawned.error());
}

TEST_F(WorkerSpawn, WithoutAWorkerEntryNothingStartsAndNothingIsLogged)
{
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "missing").string());
    make_state();
    // The expected error is taken from the lookup itself, so the test requires spawn_worker to
    // pass it on unchanged without fixing its wording here.
    auto const expected = state->worker_entry_path();
    ASSERT_FALSE(expected);

    auto spawned = spawn_worker(*state);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), expected.error());
    EXPECT_TRUE(logged_events().empty());
    EXPECT_FALSE(worker_pid());
}

TEST_F(WorkerSpawn, EachSpawnGetsANewInstanceAndReplacesTheOldWorker)
{
    make_state();
    ASSERT_TRUE(ensure_worker_running(*state));
    auto const first_pid = worker_pid().value_or(-1);
    auto const first_instance = instance_id();

    // Unlike ensure_worker_running, which reuses a healthy worker, a direct spawn replaces it even
    // though it is still answering.
    ASSERT_TRUE(spawn_worker(*state));
    EXPECT_NE(instance_id(), first_instance);
    EXPECT_NE(worker_pid().value_or(-1), first_pid);
    // The old worker was killed and reaped, not left as a zombie or an orphan.
    EXPECT_FALSE(process_exists(first_pid));
}

TEST_F(WorkerSpawn, ConcurrentEnsureCallsStartOneWorker)
{
    make_state();
    constexpr int CALLERS = 4;
    std::barrier start_together(CALLERS);
    std::vector<Result<void>> results(CALLERS);
    {
        // The inner scope joins the threads when the vector is destroyed, so the results are
        // complete before they are read. Each thread writes only its own slot of a vector already
        // at full size, so no lock is needed.
        std::vector<std::jthread> callers;
        for (int index = 0; index < CALLERS; ++index) {
            callers.emplace_back([&, index] {
                start_together.arrive_and_wait();
                results[index] = ensure_worker_running(*state);
            });
        }
    }
    for (auto const& result : results)
        EXPECT_TRUE(result) << result.error();

    auto const events = logged_events();
    EXPECT_EQ(count_of(events, "spawned worker"), 1u);
    EXPECT_EQ(count_of(events, "worker healthy at"), 1u);
    // Of the 4 callers one spawns the worker and the other 3 must find it healthy; a second spawn
    // would break both this count and the first one.
    EXPECT_EQ(count_of(events, "worker already healthy, reusing existing process"), CALLERS - 1u);
    EXPECT_TRUE(worker_state_healthy(*state));
}

TEST_F(WorkerSpawn, EachSpawnWritesOrRemovesTheHandoffFile)
{
    make_state();
    auto const handoff = *runtime_handoff_path();
    ASSERT_TRUE(state->mcp_enabled().set(true));
    ASSERT_TRUE(spawn_worker(*state));

    auto const written = Json::parse(read_text(handoff));
    // The pid in the file is that of the application, here the test process, not that of the
    // worker.
    EXPECT_EQ(written, Json({ { "worker_url", state->base_url() }, { "worker_token", state->worker_token() },
                           { "pid", ::getpid() } }));
    // The file holds the worker token, so only its owner may read or write it.
    EXPECT_EQ(mode_of(handoff), 0600u);

    ASSERT_TRUE(state->mcp_enabled().set(false));
    ASSERT_TRUE(spawn_worker(*state));
    EXPECT_FALSE(fs::exists(handoff));

    // A broken switch reads as off.
    ASSERT_TRUE(write_runtime_handoff("127.0.0.1", 1, "old"));
    // The spawn before had already removed the file, so one was written by hand; without it, the
    // check for absence would prove nothing about this spawn.
    state->mcp_enabled().break_for_testing();
    ASSERT_TRUE(spawn_worker(*state));
    EXPECT_FALSE(fs::exists(handoff));
}

TEST_F(WorkerSpawn, ExitClearsTheHandoffFileAndLeavesNoWorker)
{
    make_state();
    ASSERT_TRUE(state->mcp_enabled().set(true));
    ASSERT_TRUE(ensure_worker_running(*state));
    // Copied now because the state no longer records a pid once the worker has been terminated.
    auto const pid = worker_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(fs::exists(*runtime_handoff_path()));

    // The exit sequence, in its order.
    ASSERT_TRUE(clear_runtime_handoff());
    terminate_worker_on_exit(*state);

    EXPECT_FALSE(fs::exists(*runtime_handoff_path()));
    EXPECT_FALSE(worker_pid());
    EXPECT_FALSE(process_exists(*pid)); // killed and reaped
    EXPECT_EQ(logged_events().back(), "app exiting: terminating worker");
    EXPECT_FALSE(worker_state_healthy(*state));
}

TEST_F(WorkerSpawn, TheExitWaitsForAStartInProgressAndIsTheLogsLastWord)
{
    // The worker inherits this when it starts, so it answers its status probe late from the first
    // one on.
    environment.set("QUORVEX_STANDIN_STATUS", "slow");
    make_state();
    std::stop_source application;
    std::latch paused(1);
    WorkerStartWait wait;
    wait.stop = application.get_token();
    // The first probe gives up early. The exit then begins while the start is between two checks, and the next
    // check would be long enough to see the worker answer, as a probe in flight when the exit began would. The
    // pause lasts until the exit has begun, and a moment more, so that the exit finds the start still under way.
    wait.probe_timeout = std::chrono::milliseconds(200);
    bool first_pause = true;
    wait.pause = [&](std::chrono::milliseconds) {
        // Only the first pause blocks; the exchange clears the flag, so later ones return at once.
        if (std::exchange(first_pause, false)) {
            wait.probe_timeout = EVENT_PATIENCE;
            // Released only after the longer timeout is in place, so the exit cannot begin before
            // the next check is set up to outlast the slow answer.
            paused.count_down();
            std::mutex mutex;
            std::condition_variable_any exit_begun;
            std::unique_lock lock(mutex);
            // The predicate is never true and nobody notifies, so only the stop request ends this
            // wait.
            exit_begun.wait(lock, application.get_token(), [] { return false; });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return true;
    };
    Result<void> started;
    std::jthread start([&] { started = ensure_worker_running(*state, wait); });
    paused.wait();
    // The application's exit: stop, the exit line, the background tasks joined, then the worker stopped.
    application.request_stop();
    // Written while the start is still paused, so any line the start logged after resuming would
    // follow it and fail the last-line check.
    log_worker_exit(*state);
    start.join();
    // Reaping comes after the join, when the start can no longer record a worker that would be
    // left running.
    reap_worker(*state);

    EXPECT_FALSE(started);
    EXPECT_EQ(logged_events().back(), "app exiting: terminating worker");
    EXPECT_FALSE(worker_pid());
    // A call made once the application stops starts nothing.
    EXPECT_FALSE(ensure_worker_running(*state, wait));
    EXPECT_FALSE(worker_pid());
    EXPECT_EQ(logged_events().back(), "app exiting: terminating worker");
}

TEST_F(WorkerSpawn, ABrokenProcessLockStopsTheUnrecordedWorkerAtOnce)
{
    make_state();
    // Broken after the state is made, so the process does start but its handle cannot be stored.
    state->worker_process().break_for_testing();
    auto spawned = spawn_worker(*state);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "Failed to lock worker process state");
    auto const events = logged_events();
    ASSERT_EQ(events.size(), 1u);
    // The log line is the only place left to learn the pid. For "spawned worker pid=4242
    // port=5000" the text after the first '=' is "4242 port=5000", and stoi stops at the space,
    // giving 4242.
    auto const pid = std::stoi(events[0].substr(events[0].find('=') + 1));
    EXPECT_FALSE(process_exists(pid));
}
