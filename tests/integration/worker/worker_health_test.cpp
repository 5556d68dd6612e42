#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>

#include "state/worker_state.h"
#include "worker/worker_commands.h"
#include "worker/worker_process.h"
#include "worker_process_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

using WorkerHealth = WorkerProcessFixture;

struct HealthCase {
    char const* status_mode;
    bool fixed_port;
    bool healthy;
};

// How the stand-in answers the status probe, and whether that is a healthy worker: with a fixed port anything
// 2xx will do; otherwise only a JSON reply naming this spawn's instance.
HealthCase const HEALTH_CASES[] = {
    { "", false, true },
    { "wrong-instance", false, false },
    { "no-instance", false, false },
    { "no-content", false, false },
    { "unavailable", false, false },
    { "", true, true },
    { "wrong-instance", true, true },
    { "no-content", true, true },
    { "unavailable", true, false },
};

}

TEST_F(WorkerHealth, FollowsTheStatusProbe)
{
    for (auto const& health_case : HEALTH_CASES) {
        SCOPED_TRACE(fmt::format("status mode \"{}\", {} port", health_case.status_mode,
            health_case.fixed_port ? "fixed" : "picked"));
        environment.set("QUORVEX_STANDIN_STATUS", health_case.status_mode);
        if (health_case.fixed_port)
            use_fixed_port(free_port());
        else
            environment.unset("QUORVEX_WORKER_PORT");
        make_state();
        ASSERT_EQ(state->worker_port_fixed(), health_case.fixed_port);
        // A picked port starts from the default one, which every application started by other tests at the
        // same time tries first; starting from a port nobody uses keeps them from taking it under this worker.
        if (!health_case.fixed_port)
            state->worker_port().store(free_port());

        ASSERT_TRUE(spawn_worker(*state));
        ASSERT_TRUE(wait_for_launch_info().is_object()) << "the stand-in never listened";
        EXPECT_EQ(worker_state_healthy(*state), health_case.healthy);

        auto status = worker_status(*state);
        ASSERT_TRUE(status);
        // The record's keys in declared order.
        EXPECT_EQ(status->dump(), health_case.healthy
                ? R"({"ok":true,"message":"Bộ chạy flow đang hoạt động"})"
                : R"({"ok":false,"message":"Bộ chạy flow chưa chạy"})");
        reap_worker(*state);
    }
}

TEST_F(WorkerHealth, BeforeTheFirstSpawnNoProbeIsSent)
{
    make_state();
    // Something answers 200 on the worker's port, but the empty instance id must not be compared with anything.
    StatusProbeCounter listener(200);
    ASSERT_NE(listener.port(), 0);
    EXPECT_FALSE(worker_state_healthy(*state));
    EXPECT_EQ(listener.probes(), 0);
}

TEST_F(WorkerHealth, AFixedPortAnsweredByAnyProcessCountsAsTheWorker)
{
    StatusProbeCounter listener(204);
    use_fixed_port(listener.port());
    make_state();

    ASSERT_TRUE(ensure_worker_running(*state));
    EXPECT_FALSE(worker_pid());
    EXPECT_EQ(logged_events(), std::vector<std::string> { "worker already healthy, reusing existing process" });
    EXPECT_EQ(listener.probes(), 1);
}

TEST_F(WorkerHealth, AProbeThatNeverGetsAnAnswerEndsAtItsTimeLimit)
{
    environment.set("QUORVEX_STANDIN_STATUS", "hang");
    use_fixed_port(free_port());
    make_state();
    ASSERT_TRUE(spawn_worker(*state));
    ASSERT_TRUE(wait_for_launch_info().is_object());

    EXPECT_FALSE(worker_state_healthy(*state, std::chrono::milliseconds(200)));
    auto status = worker_status(*state, std::chrono::milliseconds(200));
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"], false);
}

TEST_F(WorkerHealth, AWorkerThatNeverAnswersHealthyGetsSixtyChecksThenTheMessage)
{
    // Something else holds the fixed port and answers 503: the spawned worker cannot take the port, and every
    // check reaches the listener, which counts them.
    StatusProbeCounter listener(503);
    use_fixed_port(listener.port());
    environment.set("QUORVEX_STANDIN_STATUS", "unavailable");
    make_state();

    std::vector<std::chrono::milliseconds> pauses;
    WorkerStartWait wait;
    wait.pause = [&](std::chrono::milliseconds duration) {
        pauses.push_back(duration);
        return true;
    };
    auto ensured = ensure_worker_running(*state, wait);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(),
        "Bộ chạy flow (worker) không khởi động được sau 30 giây. Hãy tắt hẳn Zolta rồi mở lại; vẫn lỗi thì vào "
        "Cài đặt → Trạng thái chạy để xem chi tiết hoặc bấm nút Báo lỗi.");

    // One probe before the spawn, then sixty checks, each followed by a half-second pause.
    EXPECT_EQ(listener.probes(), 1 + 60);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(60, std::chrono::milliseconds(500)));

    auto const events = logged_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].starts_with("spawned worker pid=")) << events[0];
    EXPECT_EQ(events[1], "worker did NOT become healthy within 30s — check the traceback above");
}

TEST_F(WorkerHealth, AnUnhealthyFreshWorkerIsLeftRunning)
{
    environment.set("QUORVEX_STANDIN_STATUS", "wrong-instance");
    make_state();
    WorkerStartWait wait;
    wait.pause = [](std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    };
    ASSERT_FALSE(ensure_worker_running(*state, wait));
    auto const pid = worker_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_exists(*pid));
    auto const events = logged_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], fmt::format("spawned worker pid={} port={}", *pid, state->worker_port().load()));
    EXPECT_EQ(events[1], "worker did NOT become healthy within 30s — check the traceback above");
}

TEST_F(WorkerHealth, AWorkerThatEndsAtOnceOnAPickedPortIsStartedAgain)
{
    // The first start ends at once, as a worker does whose picked port another program took before it bound it.
    auto const marker = temp / "first-start";
    auto const entry = temp / "worker-once.sh";
    write_text(entry,
        fmt::format("#!/bin/sh\nif [ ! -e '{}' ]; then : > '{}'; exit 1; fi\nexec '{}' \"$@\"\n", marker.string(),
            marker.string(), StandinWorker::program_path().string()));
    std::filesystem::permissions(entry, std::filesystem::perms::owner_all);
    environment.set("QUORVEX_WORKER_ENTRY", entry.string());
    make_state();

    ASSERT_TRUE(ensure_worker_running(*state));
    EXPECT_TRUE(std::filesystem::exists(marker));
    auto const events = logged_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0].starts_with("spawned worker pid=")) << events[0];
    EXPECT_EQ(events[1], "worker ended before it became healthy; starting it again");
    EXPECT_TRUE(events[2].starts_with("spawned worker pid=")) << events[2];
    EXPECT_TRUE(events[3].starts_with("worker healthy at ")) << events[3];
}

TEST_F(WorkerHealth, AStopRequestEndsTheWaitForAFreshWorker)
{
    environment.set("QUORVEX_STANDIN_STATUS", "unavailable");
    make_state();
    std::stop_source stop;
    WorkerStartWait wait;
    wait.stop = stop.get_token();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto ensured = ensure_worker_running(*state, wait);
    ASSERT_FALSE(ensured);
    EXPECT_NE(ensured.error(), std::string(WORKER_START_FAILED_MESSAGE));
    for (auto const& event : logged_events())
        EXPECT_FALSE(event.starts_with("worker did NOT become healthy")) << event;
}

TEST_F(WorkerHealth, TheSupervisorRespawnsAKilledWorker)
{
    make_state();
    ASSERT_TRUE(ensure_worker_running(*state));
    auto const first = worker_pid();
    ASSERT_TRUE(first);

    testing::internal::CaptureStderr();
    EXPECT_EQ(supervise_worker_once(*state), SupervisorOutcome::WorkerHealthy);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(::kill(*first, SIGKILL), 0);
    // Killing closes its listener at once, so the next probe is refused.
    while (worker_state_healthy(*state))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    testing::internal::CaptureStderr();
    EXPECT_EQ(supervise_worker_once(*state), SupervisorOutcome::Respawned);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "worker supervisor: worker was down, respawned\n");

    auto const second = worker_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(worker_state_healthy(*state));
    EXPECT_FALSE(process_exists(*first)); // the dead one was reaped by the respawn
}

TEST_F(WorkerHealth, AWorkerThatAnswersLateIsWaitedForUntilItHasBeenSilentForTheLimit)
{
    struct LateCase {
        char const* status_mode;
        std::chrono::milliseconds unanswered_limit;
        SupervisorOutcome outcome;
        char const* logged;
    };
    // "slow" answers a second late, well within the limit; "hang" never answers and is replaced once it has been
    // silent for the limit since it started.
    for (auto const& late : { LateCase { "slow", EVENT_PATIENCE, SupervisorOutcome::WorkerHealthy,
                                  "worker did not answer its status probe in time; waiting for it before replacing it" },
             LateCase { "hang", std::chrono::milliseconds(300), SupervisorOutcome::Respawned,
                 "worker has not answered its status probe for " } }) {
        SCOPED_TRACE(late.status_mode);
        environment.set("QUORVEX_STANDIN_STATUS", late.status_mode);
        make_state();
        ASSERT_TRUE(spawn_worker(*state));
        ASSERT_TRUE(wait_for_launch_info().is_object()) << "the stand-in never listened";
        auto const first = worker_pid();
        ASSERT_TRUE(first);
        // A worker started in its place answers at once.
        environment.unset("QUORVEX_STANDIN_STATUS");

        WorkerStartWait wait;
        wait.probe_timeout = std::chrono::milliseconds(200);
        wait.unanswered_limit = late.unanswered_limit;
        testing::internal::CaptureStderr();
        EXPECT_EQ(supervise_worker_once(*state, wait), late.outcome);
        (void)testing::internal::GetCapturedStderr();

        auto const events = logged_events();
        EXPECT_NE(std::ranges::find_if(events, [&](std::string const& event) { return event.starts_with(late.logged); }),
            events.end());
        EXPECT_EQ(process_exists(*first), late.outcome == SupervisorOutcome::WorkerHealthy);
        // The kept worker still answers a second late: it is asked with room for that on a busy machine.
        EXPECT_TRUE(worker_state_healthy(*state, EVENT_PATIENCE));
        reap_worker(*state);
    }
}

TEST_F(WorkerHealth, TheSupervisorReportsAFailedRespawn)
{
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "missing").string());
    make_state();
    testing::internal::CaptureStderr();
    EXPECT_EQ(supervise_worker_once(*state), SupervisorOutcome::RespawnFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        fmt::format("worker supervisor: respawn failed: {}\n", state->worker_entry_path().error()));
}

TEST_F(WorkerHealth, TheSupervisorLoopEndsWhenAskedToStop)
{
    make_state();
    std::jthread supervisor([shared = state](std::stop_token stop) { supervise_worker(shared, stop); });
    supervisor.request_stop();
    supervisor.join();
    // It stopped during its first wait, before any check.
    EXPECT_TRUE(logged_events().empty());
}

TEST_F(WorkerHealth, CommandsAnswerTheAddressTokenAndRestart)
{
    make_state();
    ASSERT_TRUE(ensure_worker_running(*state));
    auto const first = worker_pid();

    EXPECT_EQ(get_worker_base_url(*state), Json(fmt::format("http://127.0.0.1:{}", state->worker_port().load())));
    EXPECT_EQ(get_worker_token(*state), Json(state->worker_token()));

    auto restarted = force_restart_worker(*state);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(*restarted, Json(nullptr));
    EXPECT_NE(worker_pid(), first);
    EXPECT_FALSE(process_exists(*first));
    // It does not wait for the new worker.
    EXPECT_EQ(logged_events().back().substr(0, 15), "spawned worker ");
}

TEST_F(WorkerHealth, ARestartWithoutAnEntryLeavesNoWorker)
{
    environment.set("QUORVEX_WORKER_ENTRY", (temp / "missing").string());
    make_state();
    // A worker recorded earlier, before the entry went missing.
    pid_t running = -1;
    char const* arguments[] = { "sleep", "60", nullptr };
    ASSERT_EQ(::posix_spawnp(&running, "sleep", nullptr, nullptr, const_cast<char**>(arguments), environ), 0);
    ASSERT_TRUE(state->worker_process().set(WorkerProcessHandle { .pid = running }));

    auto restarted = force_restart_worker(*state);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), state->worker_entry_path().error());
    EXPECT_FALSE(worker_pid());
    EXPECT_FALSE(process_exists(running)); // killed and reaped
}
