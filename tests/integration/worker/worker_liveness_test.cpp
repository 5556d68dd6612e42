#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "state/worker_state.h"
#include "worker/flow_runs.h"
#include "worker/worker_process.h"
#include "worker_process_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// The events of one run streamed from the worker, and a wait for the first of a type.
class InFlightRun {
public:
    RunEventEmitter emitter()
    {
        return [this](std::string const&, nlohmann::ordered_json payload) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_events.push_back(Json::parse(payload.dump()));
            m_changed.notify_all();
            return {};
        };
    }

    // The first event of that type, once it has come; null when it never does.
    Json wait_for(std::string const& type)
    {
        std::unique_lock lock(m_mutex);
        Json found;
        m_changed.wait_for(lock, EVENT_PATIENCE, [&] {
            found = first_locked(type);
            return !found.is_null();
        });
        return found;
    }

    // The first event of that type that has come; null when none has.
    Json first_of(std::string const& type)
    {
        std::lock_guard lock(m_mutex);
        return first_locked(type);
    }

private:
    Json first_locked(std::string const& type) const
    {
        auto const event = std::ranges::find_if(m_events, [&](Json const& each) { return each.value("type", "") == type; });
        return event == m_events.end() ? Json() : *event;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_events;
};

// A flow that stops at a step waiting for the user ("confirm_human_pause"), then ends well.
Json paused_run_body(std::string const& run_id)
{
    Json const nodes = Json::array({ { { "id", "pause" }, { "type", "standin_pause" } }, { { "id", "after" }, { "type", "open_url" } } });
    return { { "flow", { { "id", "busy-flow" }, { "nodes", nodes } } }, { "run_id", run_id }, { "source", "canvas" } };
}

class WorkerLiveness : public WorkerProcessFixture {
protected:
    // Makes the running stand-in answer its status probe in `mode` for `lasts`, or from now on.
    void switch_status_mode(std::string const& mode, std::optional<std::chrono::milliseconds> lasts = std::nullopt)
    {
        Json body = { { "mode", mode } };
        if (lasts)
            body["for_ms"] = lasts->count();
        auto switched = state->worker_client().post_json("/__standin/status-mode", body);
        ASSERT_TRUE(switched) << switched.error().message;
        ASSERT_EQ(switched->status, 200) << switched->body;
    }

    std::size_t spawns() const
    {
        auto const events = logged_events();
        return static_cast<std::size_t>(
            std::ranges::count_if(events, [](std::string const& event) { return event.starts_with("spawned worker pid="); }));
    }

    bool logged(std::string_view prefix) const
    {
        auto const events = logged_events();
        return std::ranges::any_of(events, [&](std::string const& event) { return event.starts_with(prefix); });
    }
};

constexpr std::string_view WAITING_FOR_THE_WORKER
    = "worker did not answer its status probe in time; waiting for it before replacing it";
constexpr std::string_view REPLACED_FOR_SILENCE = "worker has not answered its status probe for ";

}

// A worker at work answers its status probe late, not at all for a while, that it is not ready, or with a reply
// that cannot be read; none of that is the worker being dead. The supervisor and a caller about to start work look
// at it meanwhile, a run goes on on it throughout, and the one worker process started first serves to the end.
TEST_F(WorkerLiveness, AWorkerWhoseProbeGoesWrongForAWhileKeepsItsRunAndItsProcess)
{
    make_state();
    ASSERT_TRUE(ensure_worker_running(*state));
    auto const pid = worker_pid();
    ASSERT_TRUE(pid);

    struct Spell {
        char const* mode;
        // How long the probe goes wrong; for good (until switched back) without a figure.
        std::optional<std::chrono::milliseconds> lasts;
    };
    Spell const spells[] = {
        { "slow", std::nullopt },
        { "hang", std::chrono::milliseconds(1500) },
        { "unavailable", std::chrono::milliseconds(1500) },
        { "cut-body", std::nullopt },
        { "no-instance", std::nullopt },
    };
    WorkerStartWait wait;
    // A probe gives up at once, so that every look at the worker finds it silent first.
    wait.probe_timeout = std::chrono::milliseconds(200);
    for (auto const& spell : spells) {
        SCOPED_TRACE(spell.mode);
        std::string const run_id = fmt::format("busy-{}", spell.mode);
        InFlightRun run;
        std::jthread streaming([&](std::stop_token stop) {
            stream_flow_run(state->worker_client(), paused_run_body(run_id), run.emitter(), std::move(stop));
        });
        ASSERT_TRUE(run.wait_for("human_pause").is_object());

        switch_status_mode(spell.mode, spell.lasts);
        auto ensured = std::async(std::launch::async, [&] { return ensure_worker_running(*state, wait); });
        testing::internal::CaptureStderr();
        EXPECT_EQ(supervise_worker_once(*state, wait), SupervisorOutcome::WorkerHealthy);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        auto const ready = ensured.get();
        EXPECT_TRUE(ready) << ready.error();
        switch_status_mode("");

        ASSERT_TRUE(signal_workflow_run(*state, run_id, "confirm_human_pause"));
        // The stream ends for the page whether the run ended or broke off with its worker.
        ASSERT_TRUE(run.wait_for("flow_stream_end").is_object());
        Json const done = run.first_of("flow_done");
        EXPECT_TRUE(done.is_object() && done.value("success", false)) << done.dump();
        EXPECT_EQ(worker_pid(), pid);
        EXPECT_TRUE(process_exists(*pid));
    }
    EXPECT_EQ(spawns(), 1u);
    EXPECT_FALSE(logged(REPLACED_FOR_SILENCE));
}

// A worker whose process ends while the supervisor waits for its answer is replaced then, however long the limit
// on its silence: an ended process never answers.
TEST_F(WorkerLiveness, AWorkerWhoseProcessEndsDuringTheWaitIsReplacedAtOnce)
{
    make_state();
    ASSERT_TRUE(ensure_worker_running(*state));
    auto const first = worker_pid();
    ASSERT_TRUE(first);
    switch_status_mode("hang");

    WorkerStartWait wait;
    wait.probe_timeout = std::chrono::milliseconds(200);
    wait.unanswered_limit = EVENT_PATIENCE;
    testing::internal::CaptureStderr();
    auto pass = std::async(std::launch::async, [&] { return supervise_worker_once(*state, wait); });
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (!logged(WAITING_FOR_THE_WORKER) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(logged(WAITING_FOR_THE_WORKER));
    ASSERT_EQ(::kill(*first, SIGKILL), 0);

    EXPECT_EQ(pass.get(), SupervisorOutcome::Respawned);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "worker supervisor: worker was down, respawned\n");
    auto const second = worker_pid();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(process_exists(*first));
    EXPECT_TRUE(worker_state_healthy(*state));
    EXPECT_FALSE(logged(REPLACED_FOR_SILENCE));
    EXPECT_EQ(spawns(), 2u);
}
