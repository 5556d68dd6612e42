#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "queue/queue_executor.h"
#include "support/queue_fixture.h"
#include "support/standin_worker.h"
#include "support/timing_slack.h"
#include "worker/worker_calls_stop.h"
#include "state/settings_file.h"
#include "worker/active_runs.h"
#include "worker/browser_sessions.h"
#include "worker/worker_lines.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// One node of a stand-in flow. Every node carries an id: the stand-in follows a node to the node named by its
// "next", and an absent "next" must not match a node that has no id of its own.
Json flow_node(std::string const& type, Json params = Json::object())
{
    return { { "id", type + "_node" }, { "type", type }, { "params", std::move(params) } };
}

Json flow_of(Json nodes, Json script = nullptr)
{
    Json flow = { { "nodes", std::move(nodes) } };
    if (!script.is_null())
        flow["__standin"] = std::move(script);
    return flow;
}

// The notifications that end a task's run: nothing about the task follows them.
constexpr std::array<std::string_view, 3> ENDING_NOTICES = { "Queue task finished", "Queue task failed", "Queue task stopped" };

// How far a status has come: waiting, then running, then ended.
int status_stage(std::string const& status)
{
    if (status == "queued" || status == "pending")
        return 0;
    if (status == "running" || status == "stopping")
        return 1;
    return 2;
}

// The executor running against the stand-in worker, whose flows folder holds the flows the tests write. Every
// event the executor sends is recorded, and a test waits on them.
class QueueExecutorTest : public QueueFixture {
protected:
    struct Sent {
        std::string event;
        nlohmann::ordered_json payload;
    };

    void SetUp() override
    {
        QueueFixture::SetUp();
        add_profile("p1", "One");
        add_profile("p2", "Two");
        std::filesystem::create_directories(flows_dir());
        StandinWorkerOptions options;
        options.token = state->worker_token();
        options.environment["QUORVEX_FLOWS_DIR"] = flows_dir().string();
        auto started = StandinWorker::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        worker = std::move(*started);
        state->worker_port().store(worker->port());
    }

    void TearDown() override
    {
        release_starts();
        executor.reset();
    }

    void release_starts()
    {
        std::lock_guard lock(mutex);
        hold_starts = false;
        hold_events = false;
        changed.notify_all();
    }

    void release_events()
    {
        std::lock_guard lock(mutex);
        hold_events = false;
        changed.notify_all();
    }

    bool wait_for_gate(std::string const& task_id, std::chrono::milliseconds limit = EVENT_PATIENCE)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return std::ranges::find(gated, task_id) != gated.end(); });
    }

    std::filesystem::path flows_dir() const { return temp / "worker-flows"; }

    // A flow file for the stand-in and a workflow definition of the same id for the queue.
    void add_flow(std::string const& id, Json const& document)
    {
        write_text(flows_dir() / (id + ".json"), document.dump());
        add_workflow(id, "Flow " + id, "image");
    }

    void start_executor()
    {
        executor.emplace([this](std::stop_token stop) {
            QueueEventTarget const target { .state = *state,
                .emit = [this](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
                    if (inspect)
                        inspect(event, payload);
                    std::unique_lock lock(mutex);
                    sent.push_back({ event, std::move(payload) });
                    changed.notify_all();
                    // Held events keep the executor's publisher busy, so that its saves wait in line.
                    changed.wait(lock, [&] { return !hold_events; });
                    return {};
                } };
            // A held start keeps the executor between its pick and the run's registration.
            auto gate = [this](QueueTaskRecord const& task) {
                std::unique_lock lock(mutex);
                gated.push_back(task.id);
                changed.notify_all();
                changed.wait(lock, [&] { return !hold_starts; });
            };
            run_app_task_queue(target, std::move(stop),
                { .after_run = std::chrono::milliseconds(20),
                    .after_busy_profile = std::chrono::milliseconds(20),
                    .after_pick_failure = std::chrono::milliseconds(20) },
                gate, save);
        });
    }

    // Waits for the notification with this title about the task, and answers its payload; nothing when the task
    // ended with another notification instead, since that one is the last the task gets.
    std::optional<nlohmann::ordered_json> wait_for_notice(std::string const& task_id, std::string const& title)
    {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::ordered_json> found;
        bool ended_otherwise = false;
        changed.wait_for(lock, EVENT_PATIENCE, [&] {
            for (auto const& item : sent) {
                if (item.event != "queue-desktop-notify" || item.payload["taskId"] != task_id)
                    continue;
                if (item.payload["title"] == title)
                    found = item.payload;
                else if (std::ranges::find(ENDING_NOTICES, item.payload["title"].get<std::string>()) != ENDING_NOTICES.end())
                    ended_otherwise = true;
            }
            return found.has_value() || ended_otherwise;
        });
        return found;
    }

    std::vector<std::string> notice_titles(std::string const& task_id)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> titles;
        for (auto const& item : sent) {
            if (item.event == "queue-desktop-notify" && item.payload["taskId"] == task_id)
                titles.push_back(item.payload["title"].get<std::string>());
        }
        return titles;
    }

    // Waits until the task's detail reads `detail`; the executor announces a waiting reason only with a snapshot.
    bool wait_for_detail(std::string const& task_id, std::string const& detail)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, EVENT_PATIENCE, [&] {
            for (auto const& item : sent) {
                if (item.event != "queue-state-changed")
                    continue;
                for (auto const& task : item.payload["items"]) {
                    if (task["id"] == task_id && task["detail"] == detail)
                        return true;
                }
            }
            return false;
        });
    }

    // The registry has no signal for a new run, so the test looks at it until the run appears.
    bool wait_for_registered_run(std::string const& task_id)
    {
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found = state->active_workflow_runs().with([&](auto& runs) {
                for (auto const& [id, run] : runs) {
                    if (run.owner == ActiveWorkflowOwner::queue_task(task_id))
                        return true;
                }
                return false;
            });
            if (found && *found)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Checks every event against the settings file as it is at that moment: for each task the event shows (the
    // snapshot's tasks, a detail's task, a notice's task), the file holds the announced change, or a later one.
    // What lags behind the file is collected in `lagging`.
    void check_announcements_against_the_file(std::vector<std::string>& lagging)
    {
        inspect = [this, &lagging](std::string const& event, nlohmann::ordered_json const& payload) {
            std::vector<std::pair<std::string, std::string>> shown;
            if (event == "queue-state-changed") {
                for (auto const& task : payload["items"])
                    shown.emplace_back(task["id"], task["status"]);
            } else if (event == "queue-task-detail") {
                shown.emplace_back(payload["id"], payload["status"]);
            } else if (event == "queue-desktop-notify" && payload["taskId"].is_string()) {
                shown.emplace_back(payload["taskId"], payload["status"]);
            }
            auto saved = Json::parse(settings_text(), nullptr, false);
            for (auto const& [task_id, status] : shown) {
                std::string on_disk = "missing";
                for (auto const& task : saved.value("queue_tasks", Json::array())) {
                    if (task["id"] == task_id)
                        on_disk = task["status"];
                }
                if (on_disk == "missing" || status_stage(on_disk) < status_stage(status)) {
                    std::lock_guard lock(mutex);
                    lagging.push_back(event + " " + task_id + " " + status + " while saved " + on_disk);
                }
            }
        };
    }

    std::unique_ptr<StandinWorker> worker;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::vector<std::string> gated;
    bool hold_starts { false };
    bool hold_events { false };
    // The executor's save, when a test slows it down.
    QueueSave save;
    // Looks at every event as it is sent, on the thread that sends it.
    std::function<void(std::string const& event, nlohmann::ordered_json const& payload)> inspect;
    std::optional<std::jthread> executor;
};

TEST_F(QueueExecutorTest, RunsATaskAndRecordsTheWorkersOutput)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    auto task = must_add(request("echo", "  hello\nworld  ", { "p1" }));
    start_executor();

    auto finished = wait_for_notice(task.id, "Queue task finished");
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["status"], "completed");
    EXPECT_EQ((*finished)["body"], "Flow echo completed successfully on One.");
    auto started = wait_for_notice(task.id, "Queue started running");
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["status"], "running");
    EXPECT_EQ((*started)["body"], "Flow echo is now running on One.");

    auto done = must_get(task.id);
    EXPECT_EQ(done.status, "completed");
    EXPECT_FALSE(done.error);
    // The stand-in echoes the body it was sent.
    EXPECT_EQ(done.result["run_id"], "queue_" + task.id);
    EXPECT_EQ(done.result["source"], "rest");
    EXPECT_EQ(done.result["vars"], (Json { { "prompt", "hello\nworld" } }));
    EXPECT_EQ(done.result["profile_id"], "p1");
    EXPECT_EQ(done.result["browser_type"], "cloak");
    EXPECT_EQ(done.result["profile_dir"], (temp / "profiles" / "p1").string());
    EXPECT_TRUE(done.result["headless"].is_boolean());
    EXPECT_FALSE(done.result.contains("remote_profile_id"));
    // The run has left the registry.
    EXPECT_TRUE(list_active_workflow_profile_ids(*state).value().empty());
}

TEST_F(QueueExecutorTest, FailuresOfTheRunBecomeTheTasksError)
{
    add_flow("refused", flow_of(Json::array(), { { "status", 500 }, { "body", "boom" } }));
    add_flow("failing", flow_of(Json::array({ flow_node("standin_fail", { { "error", "node broke" } }) })));
    add_flow("chunky", flow_of(Json::array({ flow_node("standin_output", { { "output", { { "text", "h\xc3\xa9llo \xe2\x9c\x93" } } } }) }),
                           { { "chunk_bytes", 3 }, { "blank_lines", true }, { "bad_line", "not json {" } }));
    add_flow("silent", flow_of(Json::array()));
    auto refused = must_add(request("refused", "x", { "p1" }));
    auto failing = must_add(request("failing", "x", { "p1" }));
    auto chunky = must_add(request("chunky", "x", { "p1" }));
    auto silent = must_add(request("silent", "x", { "p1" }));
    start_executor();

    auto refused_notice = wait_for_notice(refused.id, "Queue task failed");
    ASSERT_TRUE(refused_notice);
    EXPECT_EQ((*refused_notice)["body"], "Runner error: boom");
    EXPECT_EQ(must_get(refused.id).status, "error");
    EXPECT_EQ(must_get(refused.id).error, "Runner error: boom");

    auto failing_notice = wait_for_notice(failing.id, "Queue task failed");
    ASSERT_TRUE(failing_notice);
    EXPECT_EQ(must_get(failing.id).error, "node broke");

    ASSERT_TRUE(wait_for_notice(chunky.id, "Queue task finished"));
    EXPECT_EQ(must_get(chunky.id).result, (Json { { "text", "h\xc3\xa9llo \xe2\x9c\x93" } }));

    ASSERT_TRUE(wait_for_notice(silent.id, "Queue task finished"));
    EXPECT_TRUE(must_get(silent.id).result.is_null());
}

// A run's output as deep as a request may carry is the task's result, kept in a settings file that reads back.
// A line past the worker's room, or an output deeper than the settings file keeps, fails the task with a message
// that its output could not be read, whatever the lines after it say.
TEST_F(QueueExecutorTest, DeepOutputsAreKeptAndLinesPastTheRoomFailTheTask)
{
    SKIP_SIZE_TEST_UNDER_THREAD_SANITIZER();
    auto const nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto const output_of_depth = [&](std::size_t depth) {
        return flow_of(Json::array({ flow_node("standin_output", { { "output", Json::parse(nested(depth)) } }) }));
    };
    add_flow("deep", output_of_depth(json::MAX_NESTING_DEPTH));
    add_flow("deeper", output_of_depth(json::MAX_NESTING_DEPTH + 1));
    add_flow("past", flow_of(Json::array({ flow_node("standin_output", { { "output", { { "text", "read" } } } }) }),
                         { { "bad_line", R"({"type":"flow_output","output":)" + nested(100'000) + "}" } }));
    add_flow("long", flow_of(Json::array({ flow_node("standin_output", { { "output", { { "text", "read" } } } }) }),
                         { { "long_line_bytes", WORKER_LINE_MAX_BYTES + 1 } }));
    auto deep = must_add(request("deep", "x", { "p1" }));
    auto deeper = must_add(request("deeper", "x", { "p1" }));
    auto past = must_add(request("past", "x", { "p1" }));
    auto long_line = must_add(request("long", "x", { "p1" }));
    start_executor();

    ASSERT_TRUE(wait_for_notice(deep.id, "Queue task finished"));
    EXPECT_EQ(must_get(deep.id).result, Json::parse(nested(json::MAX_NESTING_DEPTH)));
    ASSERT_TRUE(wait_for_notice(deeper.id, "Queue task failed"));
    EXPECT_EQ(must_get(deeper.id).error, "The run's output could not be read: recursion limit exceeded");
    ASSERT_TRUE(wait_for_notice(past.id, "Queue task failed"));
    EXPECT_EQ(must_get(past.id).error, "The run's output could not be read: recursion limit exceeded");
    EXPECT_TRUE(must_get(past.id).result.is_null());
    ASSERT_TRUE(wait_for_notice(long_line.id, "Queue task failed"));
    EXPECT_EQ(must_get(long_line.id).error, unreadable_run_output(worker_line_too_long_reason()));

    // The deep result is in the settings file, which reads back.
    auto reread = helpers::read_config(state->config_path());
    ASSERT_TRUE(reread) << reread.error();
    auto kept = std::ranges::find(reread->queue_tasks, deep.id, &QueueTaskRecord::id);
    ASSERT_NE(kept, reread->queue_tasks.end());
    EXPECT_EQ(kept->result, Json::parse(nested(json::MAX_NESTING_DEPTH)));
}

TEST_F(QueueExecutorTest, UnreachableWorkerFailsTheTask)
{
    add_flow("echo", flow_of(Json::array()));
    // Nothing listens on port 1 of the loopback interface.
    state->worker_port().store(1);
    auto task = must_add(request("echo", "x", { "p1" }));
    start_executor();
    auto notice = wait_for_notice(task.id, "Queue task failed");
    ASSERT_TRUE(notice);
    EXPECT_TRUE((*notice)["body"].get<std::string>().starts_with("Failed to call runner: ")) << (*notice)["body"];
    EXPECT_EQ(must_get(task.id).status, "error");
}

// A worker being started is waited for rather than raced: the task goes to the worker once the start has ended,
// not to the port that does not listen yet.
TEST_F(QueueExecutorTest, ATaskWaitsForAWorkerStartUnderWay)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_output", { { "output", "ran" } }) })));
    auto const live_port = state->worker_port().load();
    state->worker_port().store(1);
    std::optional<WorkerStartWatch::StartUnderWay> starting;
    starting.emplace(state->worker_starts());
    auto task = must_add(request("echo", "x", { "p1" }));
    hold_starts = true;
    start_executor();
    // Nothing signals a pick that does not happen; a while without one shows the wait.
    EXPECT_FALSE(wait_for_gate(task.id, scaled(std::chrono::milliseconds(300)))) << "picked while the worker was starting";

    // The start ends with the worker listening.
    state->worker_port().store(live_port);
    starting.reset();
    ASSERT_TRUE(wait_for_gate(task.id));
    release_starts();
    auto notice = wait_for_notice(task.id, "Queue task finished");
    ASSERT_TRUE(notice) << testing::PrintToString(notice_titles(task.id)) << " " << must_get(task.id).error.value_or("");
    EXPECT_EQ(must_get(task.id).result, "ran");
}

// The wait for the application's first worker start ends at once when the application quits, through its own stop
// or through the stop of every wait on the worker, and nothing is picked.
TEST_F(QueueExecutorTest, QuittingEndsTheWaitForTheFirstWorkerStart)
{
    add_flow("echo", flow_of(Json::array()));
    state->worker_starts().expect_first_start();
    auto task = must_add(request("echo", "x", { "p1" }));

    start_executor();
    executor.reset();

    std::stop_source worker_calls;
    set_worker_calls_stop(worker_calls.get_token());
    struct ClearWorkerCallsStop {
        ~ClearWorkerCallsStop() { set_worker_calls_stop({}); }
    } const clear;
    start_executor();
    worker_calls.request_stop();
    auto returned = std::async(std::launch::async, [this] { executor->join(); });
    bool const ended = returned.wait_for(EVENT_PATIENCE) == std::future_status::ready;
    if (!ended)
        executor->request_stop();
    EXPECT_TRUE(ended) << "the executor still waits after the quit";

    EXPECT_EQ(must_get(task.id).status, "queued");
    EXPECT_TRUE(notice_titles(task.id).empty());
}

TEST_F(QueueExecutorTest, StoppingARunningTaskEndsItsRun)
{
    add_flow("hang", flow_of(Json::array({ flow_node("standin_hang") })));
    auto task = must_add(request("hang", "x", { "p1" }));
    start_executor();
    ASSERT_TRUE(wait_for_registered_run(task.id));

    auto stopping = stop_queue_task(*state, task.id);
    ASSERT_TRUE(stopping) << stopping.error();
    EXPECT_EQ(stopping->status, "stopping");

    auto notice = wait_for_notice(task.id, "Queue task stopped");
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["status"], "stopped");
    EXPECT_EQ((*notice)["body"], "Workflow stopped by user.");
    EXPECT_EQ(must_get(task.id).error, "Workflow stopped by user.");
}

TEST_F(QueueExecutorTest, AStopBeforeTheRunIsRegisteredIsKept)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    hold_starts = true;
    auto task = must_add(request("echo", "x", { "p1" }));
    start_executor();
    ASSERT_TRUE(wait_for_gate(task.id));
    ASSERT_TRUE(wait_for_notice(task.id, "Queue started running"));

    auto stopped = stop_queue_task(*state, task.id);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, "stopped");
    release_starts();

    // The next task runs to its end, so the executor is past the stopped one.
    auto next = must_add(request("echo", "y", { "p1" }));
    ASSERT_TRUE(wait_for_notice(next.id, "Queue task finished"));
    auto kept = must_get(task.id);
    EXPECT_EQ(kept.status, "stopped");
    EXPECT_EQ(kept.error, "Task stopped after worker finished.");
    EXPECT_TRUE(kept.result.is_null());
    EXPECT_EQ(notice_titles(task.id), (std::vector<std::string> { "Queue started running" }));
}

TEST_F(QueueExecutorTest, ABusyProfileMakesTheTaskWaitUntilTheBrowserCloses)
{
    add_flow("echo", flow_of(Json::array()));
    ASSERT_TRUE(register_browser_session(*state, "p1", "p1"));
    auto waiting = must_add(request("echo", "x", { "p1" }));
    start_executor();
    ASSERT_TRUE(wait_for_detail(waiting.id, "Waiting because profile is busy: One."));
    EXPECT_EQ(must_get(waiting.id).status, "queued");

    // A later task whose profile is free is not held back.
    auto free = must_add(request("echo", "y", { "p2" }));
    ASSERT_TRUE(wait_for_notice(free.id, "Queue task finished"));
    EXPECT_EQ(must_get(waiting.id).status, "queued");

    ASSERT_TRUE(unregister_browser_session(*state, "p1"));
    state->queue_notify()->notify();
    ASSERT_TRUE(wait_for_notice(waiting.id, "Queue task finished"));
}

TEST_F(QueueExecutorTest, AFailingPickIsAnnouncedWithoutATask)
{
    break_queue_lock();
    start_executor();
    std::unique_lock lock(mutex);
    bool const seen = changed.wait_for(lock, EVENT_PATIENCE, [&] {
        for (auto const& item : sent) {
            if (item.event == "queue-desktop-notify" && item.payload["title"] == "Queue scheduler error")
                return item.payload["taskId"].is_null() && item.payload["status"] == "error"
                    && item.payload["body"] == "Failed to lock queue tasks";
        }
        return false;
    });
    EXPECT_TRUE(seen);
}


TEST_F(QueueExecutorTest, EveryAnnouncedChangeIsAlreadySaved)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    add_flow("failing", flow_of(Json::array({ flow_node("standin_fail", { { "error", "node broke" } }) })));
    auto first = must_add(request("echo", "x", { "p1" }));
    auto second = must_add(request("failing", "y", { "p1" }));
    auto third = must_add(request("echo", "z", { "p2" }));

    std::vector<std::string> lagging;
    check_announcements_against_the_file(lagging);
    start_executor();
    ASSERT_TRUE(wait_for_notice(first.id, "Queue task finished"));
    ASSERT_TRUE(wait_for_notice(second.id, "Queue task failed"));
    ASSERT_TRUE(wait_for_notice(third.id, "Queue task finished"));
    executor.reset();

    EXPECT_TRUE(lagging.empty()) << testing::PrintToString(lagging);
    // Each task's events keep the order of its changes.
    EXPECT_EQ(notice_titles(first.id), (std::vector<std::string> { "Queue started running", "Queue task finished" }));
    EXPECT_EQ(notice_titles(second.id), (std::vector<std::string> { "Queue started running", "Queue task failed" }));
    std::vector<std::string> details;
    for (auto const& item : sent) {
        if (item.event == "queue-task-detail" && item.payload["id"] == second.id)
            details.push_back(item.payload["status"]);
    }
    EXPECT_EQ(details, (std::vector<std::string> { "running", "error" }));
}

// A save that has read and written the task as running is still flushing when the run ends and the task
// completes in memory: the queue the interface hears of must not show "completed" until a later save has
// written it.
TEST_F(QueueExecutorTest, ASlowSaveHoldsBackTheAnnouncementOfLaterChanges)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    auto task = must_add(request("echo", "x", { "p1" }));
    std::vector<std::string> lagging;
    check_announcements_against_the_file(lagging);
    bool first_save = true;
    save = [&]() -> Result<void> {
        TRY(state->persist_all());
        if (!std::exchange(first_save, false))
            return {};
        // Nothing signals the outcome while the publisher is held here, so the save looks at the memory until it
        // is there.
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (must_get(task.id).status != "completed" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return {};
    };
    start_executor();
    ASSERT_TRUE(wait_for_notice(task.id, "Queue task finished"));
    executor.reset();

    EXPECT_FALSE(first_save);
    EXPECT_TRUE(lagging.empty()) << testing::PrintToString(lagging);
    std::vector<std::string> queue_states;
    for (auto const& item : sent) {
        if (item.event == "queue-state-changed")
            queue_states.push_back(item.payload["items"][0]["status"]);
    }
    EXPECT_EQ(queue_states, (std::vector<std::string> { "running", "completed" }));
}

TEST_F(QueueExecutorTest, AFailedSaveIsAnnouncedAndTheQueueGoesOn)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    auto task = must_add(request("echo", "x", { "p1" }));
    // A folder where the settings file belongs makes every save fail, whoever runs the tests.
    std::filesystem::remove(settings_path());
    std::filesystem::create_directories(settings_path() / "in-the-way");
    start_executor();

    ASSERT_TRUE(wait_for_notice(task.id, "Queue task finished"));
    // The memory keeps the outcome that could not be saved.
    EXPECT_EQ(must_get(task.id).status, "completed");
    std::lock_guard lock(mutex);
    std::size_t errors = 0;
    for (auto const& item : sent) {
        if (item.event == "queue-desktop-notify" && item.payload["title"] == "Queue scheduler error") {
            ++errors;
            EXPECT_TRUE(item.payload["taskId"].is_null());
            EXPECT_EQ(item.payload["status"], "error");
            EXPECT_FALSE(item.payload["body"].get<std::string>().empty());
        }
    }
    EXPECT_GE(errors, 1u);
}

TEST_F(QueueExecutorTest, AChangeMadeJustBeforeTheStopIsSavedWhenTheExecutorReturns)
{
    add_flow("echo", flow_of(Json::array({ flow_node("standin_echo") })));
    auto task = must_add(request("echo", "x", { "p1" }));
    // The publisher is held on the task's first event, so the saves of the run's outcome wait behind it.
    hold_events = true;
    start_executor();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, EVENT_PATIENCE, [&] { return !sent.empty(); }));
    }

    // Nothing signals the outcome while the events are held, so the test looks at the memory until it is there.
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (must_get(task.id).status != "completed" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(must_get(task.id).status, "completed");
    EXPECT_EQ(settings_text().find("\"completed\""), std::string::npos);

    executor->request_stop();
    release_events();
    executor.reset();
    auto saved = Json::parse(settings_text());
    ASSERT_EQ(saved["queue_tasks"].size(), 1u);
    EXPECT_EQ(saved["queue_tasks"][0]["status"], "completed");
}

}
