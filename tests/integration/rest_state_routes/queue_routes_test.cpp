/*
 * Drives the task queue's REST routes with real requests and checks four things against each
 * other: the reply, the queue held in the shared state, the settings file and the events sent to
 * the web UI. Requests go through the server that the base fixture starts, while helpers reach
 * straight into the shared state to seed workflows, force task statuses and read the order back.
 * Taking the recorded events also empties the record, so an event check covers only what happened
 * since the last take. Checks must therefore stay in step with the requests, and an added request
 * that sends an event changes what the next check sees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/queue_operations.h"
#include "rest_state_fixture.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Seeds one enabled and one disabled workflow, so a test can reach both the accepting and the
// refusing path without setup of its own. Names matter here: "Flow A" and "Off" reappear in the
// expected messages.
class QueueRoutesTest : public RestStateFixture {
protected:
    void SetUp() override
    {
        RestStateFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the seeding would go on with a server or state that may not be ready.
        if (HasFatalFailure())
            return;
        add_workflow("flow-a", "Flow A", "image", true);
        add_workflow("off-flow", "Off", "image", false);
    }

    void add_workflow(std::string const& id, std::string const& name, std::string const& media_type, bool enabled)
    {
        WorkflowDefinition definition;
        definition.id = id;
        definition.name = name;
        definition.workflow_id = "browser_automation";
        definition.provider = "browser";
        definition.media_type = media_type;
        definition.status = "ready";
        definition.enabled = enabled;
        definition.editable = true;
        // ASSERT_TRUE needs a function returning void, which is why this helper returns nothing.
        // The definition is moved inside the callback and must not be used afterwards.
        ASSERT_TRUE(state->workflows().with([&](auto& workflows) { workflows.push_back(std::move(definition)); }));
    }

    // Adds a task over REST and answers its id; the events it sent are dropped.
    std::string add_task(std::string const& input)
    {
        auto reply = send_json(HttpMethod::Post, "/api/v1/queue/tasks", { { "workflowId", "flow-a" }, { "inputText", input } });
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a refusal the test runs on, and an error object without an id gives an
        // empty string.
        EXPECT_EQ(reply.status, 200) << reply.body;
        take_events();
        state->queue_notify()->wait_for(std::chrono::milliseconds(0));
        return body_of(reply).value("id", "");
    }

    // Writes the status directly into the shared queue, so a task can be "running" without a
    // worker and no event is recorded. An unknown id changes nothing and raises no failure.
    void set_status(std::string const& id, std::string_view status)
    {
        ASSERT_TRUE(state->queue_tasks().with([&](auto& tasks) {
            for (auto& task : tasks) {
                if (task.id == id)
                    task.status = std::string(status);
            }
        }));
    }

    std::vector<std::string> queue_ids()
    {
        std::vector<std::string> ids;
        // value_or answers a vector by value, which the loop keeps alive until it ends. A snapshot
        // without a value reads as an empty queue, so an empty result alone does not prove that
        // the queue could be read.
        for (auto const& task : state->queue_tasks().snapshot().value_or(std::vector<QueueTaskRecord> {}))
            ids.push_back(task.id);
        return ids;
    }

    static std::vector<std::string> ids_of(Json const& tasks)
    {
        std::vector<std::string> ids;
        // Keeps the order of the array, since callers compare positions. An object without an id
        // adds an empty string instead of being skipped, which makes the comparison fail visibly.
        for (auto const& task : tasks)
            ids.push_back(task.value("id", ""));
        return ids;
    }

    // The names of the events sent since the last look.
    std::vector<std::string> event_names()
    {
        std::vector<std::string> names;
        for (auto const& event : take_events())
            names.push_back(event.name);
        return names;
    }
};

}

TEST_F(QueueRoutesTest, EmptyQueue)
{
    EXPECT_EQ(get("/api/v1/queue/tasks").body, "[]");
    // Compared as raw text, so this also pins the field order, the explicit null and the empty
    // arrays, which a parsed comparison would partly hide.
    EXPECT_EQ(get("/api/v1/queue/snapshot").body, R"({"items":[],"runningTaskId":null,"openBrowserProfileIds":[]})");
}

TEST_F(QueueRoutesTest, CreateAndRead)
{
    // The padded id is deliberate: the reply below must carry "flow-a" without the spaces.
    auto reply = send_json(HttpMethod::Post, "/api/v1/queue/tasks", { { "workflowId", " flow-a " }, { "inputText", "a cat" } });
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto task = body_of(reply);
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["workflowId"], "flow-a");
    EXPECT_EQ(task["workflowName"], "Flow A");
    std::string const id = task["id"];
    EXPECT_TRUE(id.starts_with("qt-")) << id;
    // A zero timeout asks for a signal that is already there, so the wake-up must have been given
    // before the reply came back.
    EXPECT_TRUE(state->queue_notify()->wait_for(std::chrono::milliseconds(0))) << "the scheduler is woken";
    // The new id must already be in the settings file once the request has been answered.
    EXPECT_NE(read_text(settings_path()).find(id), std::string::npos);

    // The event carries the queue without logs; the REST reads keep them.
    auto snapshots = take_payloads("queue-state-changed");
    // Only events of this name are counted, but taking them drops the others as well. The later
    // check that reads send nothing therefore starts from an empty record.
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(ids_of(snapshots[0]["items"]), std::vector<std::string> { id });
    EXPECT_EQ(snapshots[0]["items"][0]["logs"], Json::array());

    auto listed = body_of(get("/api/v1/queue/tasks"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0]["logs"].empty());
    auto snapshot = body_of(get("/api/v1/queue/snapshot"));
    EXPECT_EQ(snapshot["items"], listed);
    EXPECT_EQ(body_of(get("/api/v1/queue/tasks/" + id)), listed[0]);

    // Ids are taken as the framework decodes them.
    auto missing = get("/api/v1/queue/tasks/a%20b");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Queue task not found: a b");
    EXPECT_TRUE(take_events().empty()) << "reads send nothing";
}

TEST_F(QueueRoutesTest, CreateAndUpdateRefusals)
{
    // The update route needs an existing task, otherwise its refusals could come from the unknown
    // id. The same task later shows that no refused update changed it.
    std::string const id = add_task("first");
    struct Case {
        char const* name;
        Json body;
        int status;
        std::string error;
    };
    // The strings with a NUL byte are built with an explicit length: "/tmp/out" is 8 characters,
    // plus the NUL and "x" makes 10. Without the length the string would end at the NUL and arrive
    // as the ordinary path "/tmp/out".
    std::vector<Case> const cases = {
        { "no workflow", { { "workflowId", " " }, { "inputText", "x" } }, 500, "Workflow is required." },
        { "unknown workflow", { { "workflowId", "nope" }, { "inputText", "x" } }, 404, "Workflow not found: nope" },
        { "disabled workflow", { { "workflowId", "off-flow" }, { "inputText", "x" } }, 500, "Workflow is disabled: Off" },
        { "empty input", { { "workflowId", "flow-a" }, { "inputText", " \n " } }, 400, "Input cannot be empty for this workflow." },
        { "climbing save folder", { { "workflowId", "flow-a" }, { "inputText", "x" }, { "saveDir", "out/../../etc" } }, 400,
            "Path must not contain '..' (directory traversal not allowed)" },
        { "save folder cut at a NUL byte",
            { { "workflowId", "flow-a" }, { "inputText", "x" }, { "saveDir", std::string("/tmp/out\0x", 10) } }, 400,
            "Invalid saveDir: the path holds a NUL byte, which no file name can hold" },
        { "reference picture cut at a NUL byte",
            { { "workflowId", "flow-a" }, { "inputText", "x" }, { "referenceImagePath", std::string("/tmp/a.png\0x", 12) } },
            400, "Invalid referenceImagePath: the path holds a NUL byte, which no file name can hold" },
        { "unknown profile", { { "workflowId", "flow-a" }, { "inputText", "x" }, { "profileIds", { "p-x" } } }, 404,
            "Profile not found: p-x" },
    };
    for (auto const& entry : cases) {
        // Create and update must refuse the same body with the same status and message, so the 8
        // cases make 16 requests. The first path is spelled as std::string because both pairs in
        // the braces must have one type.
        for (auto const& [method, path] : { std::pair { HttpMethod::Post, std::string("/api/v1/queue/tasks") },
                 std::pair { HttpMethod::Put, "/api/v1/queue/tasks/" + id } }) {
            auto reply = send_json(method, path, entry.body);
            EXPECT_EQ(reply.status, entry.status) << entry.name << " " << path;
            EXPECT_EQ(error_of(reply), entry.error) << entry.name << " " << path;
        }
    }
    // Bodies the framework refuses.
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/queue/tasks", { { "workflowId", "flow-a" } }).status, 422);
    EXPECT_EQ(send_json(HttpMethod::Put, "/api/v1/queue/tasks/" + id, { { "inputText", "x" } }).status, 422);
    // The body is one that would do as JSON; only the content type differs, so the 415 comes from
    // that alone.
    auto untyped = send_raw(HttpMethod::Post, "/api/v1/queue/tasks", R"({"workflowId":"flow-a","inputText":"x"})", "text/plain");
    EXPECT_EQ(untyped.status, 415);

    EXPECT_EQ(queue_ids(), std::vector<std::string> { id });
    EXPECT_EQ(body_of(get("/api/v1/queue/tasks/" + id))["inputText"], "first");
    EXPECT_TRUE(take_events().empty()) << "refusals send nothing";
}

TEST_F(QueueRoutesTest, UpdateAndDelete)
{
    std::string const id = add_task("first");
    auto updated = send_json(HttpMethod::Put, "/api/v1/queue/tasks/" + id, { { "workflowId", "flow-a" }, { "inputText", "second" } });
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(body_of(updated)["id"], id);
    EXPECT_EQ(body_of(updated)["inputText"], "second");
    EXPECT_EQ(event_names(), std::vector<std::string> { "queue-state-changed" });

    auto missing = send_json(HttpMethod::Put, "/api/v1/queue/tasks/nope", { { "workflowId", "flow-a" }, { "inputText", "x" } });
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Queue task not found: nope");

    // Both statuses count as running for edits and deletes. The refusals must leave the task
    // queued up and send no event, which is checked after the loop.
    for (std::string_view status : { "running", "stopping" }) {
        set_status(id, status);
        auto edit = send_json(HttpMethod::Put, "/api/v1/queue/tasks/" + id, { { "workflowId", "flow-a" }, { "inputText", "x" } });
        EXPECT_EQ(edit.status, 500) << status;
        EXPECT_EQ(error_of(edit), "Cannot edit a running task.") << status;
        auto removal = send_empty(HttpMethod::Delete, "/api/v1/queue/tasks/" + id);
        EXPECT_EQ(removal.status, 500) << status;
        EXPECT_EQ(error_of(removal), "Cannot delete a running task. Stop it first.") << status;
    }
    EXPECT_EQ(queue_ids(), std::vector<std::string> { id });
    EXPECT_TRUE(take_events().empty());

    // A task that ended in an error can be deleted, unlike the running ones above.
    set_status(id, "error");
    auto removed = send_empty(HttpMethod::Delete, "/api/v1/queue/tasks/" + id);
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"ok":true})");
    EXPECT_TRUE(queue_ids().empty());
    EXPECT_EQ(event_names(), std::vector<std::string> { "queue-state-changed" });

    // Deleting an id that is already gone is not a 404 here: the reply is 200 with ok false,
    // unlike an update of an unknown task.
    auto none = send_empty(HttpMethod::Delete, "/api/v1/queue/tasks/" + id);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"ok":false})");
    EXPECT_EQ(event_names(), std::vector<std::string> { "queue-state-changed" }) << "sent all the same";
}

TEST_F(QueueRoutesTest, Reorder)
{
    std::string const first = add_task("1");
    std::string const second = add_task("2");
    std::string const third = add_task("3");

    struct Case {
        std::string id;
        Json index;
        std::vector<std::string> order;
    };
    // The cases build on each other, so their order matters. From 1,2,3, moving the third to 0
    // gives 3,1,2; index 99 is past the end and puts it last again, 1,2,3. Moving the first to 1
    // gives 2,1,3, because the index counts places after the task has been taken out: 2,3 remain
    // and it goes in between.
    std::vector<Case> const cases = {
        { third, 0, { third, first, second } },
        { third, 99, { first, second, third } },
        { first, 1, { second, first, third } },
    };
    for (auto const& entry : cases) {
        auto reply = send_json(HttpMethod::Post, "/api/v1/queue/tasks/" + entry.id + "/reorder", { { "newIndex", entry.index } });
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(ids_of(body_of(reply)), entry.order) << entry.index;
        EXPECT_EQ(queue_ids(), entry.order);
        EXPECT_EQ(event_names(), std::vector<std::string> { "queue-state-changed" });
    }

    auto missing = send_json(HttpMethod::Post, "/api/v1/queue/tasks/nope/reorder", { { "newIndex", 0 } });
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Queue task not found: nope");
    // A missing, negative, fractional or textual index is refused before the order changes, even
    // where the text reads as a number.
    for (Json const& body :
        { Json::object(), Json { { "newIndex", -1 } }, Json { { "newIndex", 1.5 } }, Json { { "newIndex", "0" } } })
        EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/queue/tasks/" + first + "/reorder", body).status, 422) << body.dump();
    // Still the order left by the last successful move.
    EXPECT_EQ(queue_ids(), cases.back().order);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(QueueRoutesTest, StopSendsTheNotification)
{
    std::string const waiting = add_task("1");
    std::string const finished = add_task("2");
    set_status(finished, "completed");
    auto const finished_before = body_of(get("/api/v1/queue/tasks/" + finished));

    struct Case {
        std::string id;
        std::string status;
    };
    // Stopping a waiting task makes it "stopped", while a completed one keeps its status. Both
    // still answer 200 and send the two events, so the notification reports the resulting status,
    // as in "Flow A is completed".
    for (auto const& entry : { Case { waiting, "stopped" }, Case { finished, "completed" } }) {
        auto reply = send_empty(HttpMethod::Post, "/api/v1/queue/tasks/" + entry.id + "/stop");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(body_of(reply)["status"], entry.status);
        auto events = take_events();
        // Fatal on purpose, since the lines below index both entries. The state change must come
        // before the notification.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "queue-state-changed");
        EXPECT_EQ(events[1].name, "queue-desktop-notify");
        // The whole payload is compared, so an extra field fails too; the order of the fields does
        // not matter, as the fixture parses payloads into plain json objects.
        EXPECT_EQ(events[1].payload,
            Json({ { "taskId", entry.id }, { "status", entry.status }, { "title", "Queue task stop requested" },
                { "body", "Flow A is " + entry.status } }));
    }
    EXPECT_EQ(body_of(get("/api/v1/queue/tasks/" + finished)), finished_before) << "a finished task stays as it was";

    auto missing = send_empty(HttpMethod::Post, "/api/v1/queue/tasks/nope/stop");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(QueueRoutesTest, RetryAndRetryFailed)
{
    struct Case {
        char const* route;
        char const* old_status;
        char const* title;
        char const* body;
    };
    // Both routes accept either status and differ only in the wording of the notification.
    std::vector<Case> const cases = {
        { "retry", "stopped", "Queue task retried", "Flow A was queued again." },
        { "retry", "error", "Queue task retried", "Flow A was queued again." },
        { "retry-failed", "stopped", "Failed queue items retried", "Failed items from Flow A were queued again." },
        { "retry-failed", "error", "Failed queue items retried", "Failed items from Flow A were queued again." },
    };
    for (auto const& entry : cases) {
        std::string const old_id = add_task("prompt");
        set_status(old_id, entry.old_status);
        auto const old_before = body_of(get("/api/v1/queue/tasks/" + old_id));

        auto reply = send_empty(HttpMethod::Post, "/api/v1/queue/tasks/" + old_id + "/" + entry.route);
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto task = body_of(reply);
        std::string const new_id = task["id"];
        // A retry appends a new task with the same input at the end of the queue and leaves the
        // old one untouched, so the queue grows by two in a pass: the added task and its retry.
        EXPECT_NE(new_id, old_id);
        EXPECT_EQ(task["status"], "queued");
        EXPECT_EQ(task["inputText"], "prompt");
        EXPECT_EQ(queue_ids().back(), new_id);
        EXPECT_EQ(body_of(get("/api/v1/queue/tasks/" + old_id)), old_before) << entry.route;

        auto events = take_events();
        ASSERT_EQ(events.size(), 2u) << entry.route;
        EXPECT_EQ(events[0].name, "queue-state-changed");
        EXPECT_EQ(events[1].payload,
            Json({ { "taskId", new_id }, { "status", "queued" }, { "title", entry.title }, { "body", entry.body } }))
            << entry.route;
    }

    std::string const id = add_task("x");
    // Taken after the last task is added, so any task created by a refused retry below would show
    // as a difference.
    auto const count = queue_ids().size();
    // With two routes for each of the five statuses, ten requests must be refused.
    for (char const* status : { "queued", "pending", "running", "stopping", "completed" }) {
        set_status(id, status);
        for (char const* route : { "retry", "retry-failed" }) {
            auto refused = send_empty(HttpMethod::Post, "/api/v1/queue/tasks/" + id + "/" + route);
            EXPECT_EQ(refused.status, 500) << status << " " << route;
            EXPECT_EQ(error_of(refused), "Only stopped or failed tasks can be retried.") << status << " " << route;
        }
    }
    auto missing = send_empty(HttpMethod::Post, "/api/v1/queue/tasks/nope/retry");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_of(missing), "Queue task not found: nope");
    EXPECT_EQ(queue_ids().size(), count);
    EXPECT_TRUE(take_events().empty());
}

TEST_F(QueueRoutesTest, BrokenQueueLock)
{
    std::string const id = add_task("x");
    // Comes after the task is added, because from here on requests that need the queue fail.
    state->queue_tasks().break_for_testing();
    // The braces build the whole list first, so all five requests have been sent before the first
    // reply is checked. They cover reads as well as writes, and the existing id rules out a 404 as
    // the cause.
    for (auto const& reply : { get("/api/v1/queue/snapshot"), get("/api/v1/queue/tasks"), get("/api/v1/queue/tasks/" + id),
             send_empty(HttpMethod::Delete, "/api/v1/queue/tasks/" + id),
             send_json(HttpMethod::Post, "/api/v1/queue/tasks", { { "workflowId", "flow-a" }, { "inputText", "x" } }) }) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(error_of(reply), "Failed to lock queue tasks");
    }
    EXPECT_TRUE(take_events().empty());
}
