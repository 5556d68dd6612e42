#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_over_browser_fixture.h"
#include "headless_app.h"
#include "queue/queue_operations.h"
#include "state/worker_state.h"
#include "support/state_fixture.h"

using Json = nlohmann::json;

namespace {

constexpr char const* WORKFLOW_ID = "after-restart";

bool has_ended(std::string const& status)
{
    return status == "completed" || status == "error" || status == "stopped";
}

// The built application started headless on the fixture's data folder, whose settings file a test fills first
// through the central state, as a previous run of the application would have left it.
class QueueAtStartupTest : public StateFixture {
protected:
    // The stand-in reads its flows from the application's flows folder; a queue task runs the flow of its
    // workflow's id.
    void write_flow(Json const& nodes)
    {
        write_text(app_data_dir() / "flows" / (std::string(WORKFLOW_ID) + ".json"),
            Json({ { "id", WORKFLOW_ID }, { "nodes", nodes } }).dump());
    }

    static Json flow_that_answers() { return Json::array({ { { "id", "out" }, { "type", "standin_output" }, { "params", { { "output", "done" } } } } }); }
    static Json flow_that_hangs() { return Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } }); }

    // Stores the workflow the tasks run and, when asked, a task waiting for it; answers the task's id.
    std::optional<std::string> seed_settings(bool with_task)
    {
        auto state = create_state();
        if (!state)
            return std::nullopt;
        zolta::WorkflowDefinition definition;
        definition.id = WORKFLOW_ID;
        definition.name = "After restart";
        definition.workflow_id = "browser_automation";
        definition.provider = "browser";
        definition.media_type = "image";
        definition.status = "ready";
        definition.enabled = true;
        definition.editable = true;
        EXPECT_TRUE(state->workflows().with([&](auto& workflows) { workflows.push_back(std::move(definition)); }));
        std::optional<std::string> task_id;
        if (with_task) {
            zolta::SaveQueueTaskRequest request;
            request.workflow_id = WORKFLOW_ID;
            request.input_text = "hello";
            auto added = zolta::add_queue_task(*state, request);
            EXPECT_TRUE(added) << added.error();
            if (added)
                task_id = added->id;
        }
        auto saved = state->persist_all();
        EXPECT_TRUE(saved) << saved.error();
        return task_id;
    }

    // Starts the application and connects to its event stream.
    void start()
    {
        app.emplace(temp);
        ASSERT_TRUE(app->start());
        line = app->first_line();
        ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << app->errors();
        auto printed = read_interface_line(line);
        ui_port = printed.port;
        token = std::move(printed.token);
        events.emplace(ui_port, token);
        ASSERT_TRUE(events->wait_connected());
    }

    Json invoke(std::string const& command, Json args = Json::object())
    {
        httplib::Client client("127.0.0.1", ui_port);
        client.set_read_timeout(EVENT_PATIENCE);
        auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } },
            Json { { "cmd", command }, { "args", std::move(args) } }.dump(), "application/json");
        return reply ? Json::parse(reply->body, nullptr, false) : Json();
    }

    Json task_detail(std::string const& id) { return invoke("get_queue_task_detail", { { "id", id } })["value"]; }

    // Waits until an event (read since the stream connected) shows the task with a status `accepts` takes. The
    // queue's events go out once the change they announce is saved.
    bool wait_for_event_showing(std::string const& id, std::function<bool(std::string const&)> const& accepts)
    {
        auto const shown = [&](Json const& task) {
            return task.is_object() && task.value("id", "") == id && accepts(task.value("status", ""));
        };
        return events->wait_until([&](std::vector<std::string> const& lines) {
            for (auto const& data : lines) {
                auto message = Json::parse(data, nullptr, false);
                if (message.value("event", "") == "queue-task-detail" && shown(message["payload"]))
                    return true;
                if (message.value("event", "") == "queue-state-changed" && message["payload"].is_object()) {
                    for (auto const& task : message["payload"].value("items", Json::array()))
                        if (shown(task))
                            return true;
                }
            }
            return false;
        });
    }

    // The task once it has ended, as the application has it.
    Json wait_for_end(std::string const& id)
    {
        if (!has_ended(task_detail(id).value("status", ""))) {
            EXPECT_TRUE(wait_for_event_showing(id, has_ended)) << task_detail(id).dump() << "\n" << app->errors();
        }
        return task_detail(id);
    }

    std::string worker_log() const { return zolta::read_file(app_data_dir() / "logs" / "worker.log").value_or(""); }

    std::optional<HeadlessApp> app;
    std::string line;
    std::uint16_t ui_port { 0 };
    std::string token;
    std::optional<EventStreamReader> events;
};

}

// A task left waiting by the previous run starts only once the worker the application starts with is up,
// instead of failing at once on a worker that is not listening yet.
TEST_F(QueueAtStartupTest, AQueuedTaskRunsOnTheWorkerTheApplicationStarts)
{
    auto const task_id = seed_settings(true);
    ASSERT_TRUE(task_id);
    write_flow(flow_that_answers());

    ASSERT_NO_FATAL_FAILURE(start());
    auto const task = wait_for_end(*task_id);
    EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << "\n" << worker_log();
    EXPECT_EQ(task["result"], "done") << task.dump();
    EXPECT_TRUE(task["error"].is_null()) << task.dump();

    EXPECT_EQ(app->stop(), 0) << app->errors();
}

// A task that was running when the application was killed is put back into the queue at the next start and
// runs there again from the beginning, on the worker that start brings up.
TEST_F(QueueAtStartupTest, ATaskRunningWhenTheApplicationWasKilledRunsAgainAtTheNextStart)
{
    seed_settings(false);
    ASSERT_FALSE(HasFailure());
    write_flow(flow_that_hangs());

    ASSERT_NO_FATAL_FAILURE(start());
    auto const added = invoke("add_queue_task", { { "request", { { "workflowId", WORKFLOW_ID }, { "inputText", "hello" } } } });
    ASSERT_EQ(added.value("ok", false), true) << added.dump();
    auto const task_id = added["value"]["id"].get<std::string>();
    // Once an event shows the task running, the settings file holds it so.
    ASSERT_TRUE(wait_for_event_showing(task_id, [](std::string const& status) { return status == "running"; }))
        << task_detail(task_id).dump() << "\n" << worker_log();
    events.reset();
    app->kill_now();

    write_flow(flow_that_answers());
    ASSERT_NO_FATAL_FAILURE(start());
    auto const task = wait_for_end(task_id);
    EXPECT_EQ(task.value("status", ""), "completed") << task.dump() << "\n" << worker_log();
    EXPECT_EQ(task["result"], "done") << task.dump();
    bool restored = false;
    for (auto const& entry : task.value("logs", Json::array()))
        restored = restored || entry.value("stage", "") == "restored";
    EXPECT_TRUE(restored) << task.dump();

    EXPECT_EQ(app->stop(), 0) << app->errors();
}
