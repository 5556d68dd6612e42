/*
 * Calls the queue commands by name with JSON arguments, then checks the answer or error text and
 * the events recorded meanwhile. A change sends "queue-state-changed", and stopping or retrying
 * follows it with "queue-desktop-notify"; reads and refused calls send nothing. Where a test looks
 * at the events of one step, it clears the record just before that step, so set_status and earlier
 * commands do not count.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/queue_commands_fixture.h"

using namespace zolta;
using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The queue commands as the web UI reaches them, with the events they send recorded.
class QueueCommandsTest : public QueueCommandsFixture {
protected:
    // Wraps the task in a "request" object, the shape that the add command takes. The update
    // command wants the same object beside an "id", so those calls take ["request"] back out of
    // the result.
    static Json add_args(std::string input)
    {
        return { { "request", { { "workflowId", "flow-a" }, { "inputText", std::move(input) } } } };
    }
};

TEST_F(QueueCommandsTest, SnapshotAndDetail)
{
    auto empty = must_call("get_queue_snapshot");
    // Comparing the dumped text also fixes the key order and shows that an idle queue says null
    // for the running task instead of leaving the key out.
    EXPECT_EQ(empty.dump(), R"({"items":[],"runningTaskId":null,"openBrowserProfileIds":[]})");

    auto added = must_call("add_queue_task", add_args("hello"));
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));
    // The event carries an empty log list, while the answer to the same call holds the one entry
    // written when the task was queued.
    EXPECT_EQ(last_payload()["items"][0]["logs"], ordered_json::array());
    EXPECT_EQ(added["status"], "queued");
    EXPECT_EQ(added["logs"].size(), 1u);

    auto snapshot = must_call("get_queue_snapshot");
    EXPECT_EQ(snapshot["items"][0]["logs"], ordered_json::array());
    auto detail = must_call("get_queue_task_detail", { { "id", added["id"] } });
    EXPECT_EQ(detail["logs"].size(), 1u);
    EXPECT_EQ(call("get_queue_task_detail", { { "id", "nope" } }).error(), "Queue task not found: nope");
    // Reads send nothing.
    EXPECT_EQ(event_names().size(), 1u);
}

TEST_F(QueueCommandsTest, FailuresAnswerTheMessageAndSendNothing)
{
    auto id = must_call("add_queue_task", add_args("a"))["id"].get<std::string>();
    set_status(id, "running");
    clear_events();
    struct Case {
        char const* command;
        Json args;
        std::string expected;
    };
    // The running task serves the update, delete and both retry rows, which its status alone
    // refuses. The add row fails on blank input, and the move and stop rows on an unknown id.
    std::vector<Case> const cases = {
        { "add_queue_task", add_args(" "), "Input cannot be empty for this workflow." },
        { "update_queue_task", { { "id", id }, { "request", add_args("b")["request"] } }, "Cannot edit a running task." },
        { "move_queue_task", { { "id", "nope" }, { "newIndex", 0 } }, "Queue task not found: nope" },
        { "delete_queue_task", { { "id", id } }, "Cannot delete a running task. Stop it first." },
        { "retry_queue_task", { { "id", id } }, "Only stopped or failed tasks can be retried." },
        { "retry_failed_only_queue_task", { { "id", id } }, "Only stopped or failed tasks can be retried." },
        { "stop_queue_task", { { "id", "nope" } }, "Queue task not found: nope" },
    };
    for (auto const& test : cases) {
        auto answer = call(test.command, test.args);
        ASSERT_FALSE(answer) << test.command;
        EXPECT_EQ(answer.error(), test.expected) << test.command;
    }
    // A missing argument is refused by the shell before anything runs.
    EXPECT_FALSE(call("move_queue_task", { { "id", id } }));
    // Nothing was cleared since the loop began, so this covers all eight refused calls.
    EXPECT_TRUE(event_names().empty());
}

TEST_F(QueueCommandsTest, ChangesAnswerAndAnnounce)
{
    auto first = must_call("add_queue_task", add_args("a"))["id"].get<std::string>();
    auto second = must_call("add_queue_task", add_args("b"))["id"].get<std::string>();
    clear_events();

    // Index 50 lies past the end of a queue of two, so the task lands in the last place, index 1.
    auto moved = must_call("move_queue_task", { { "id", first }, { "newIndex", 50 } });
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[1]["id"], first);
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));

    clear_events();
    auto updated = must_call("update_queue_task", { { "id", second }, { "request", add_args("new")["request"] } });
    EXPECT_EQ(updated["inputText"], "new");
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));

    clear_events();
    // An unknown id answers false instead of an error, and the state event is sent even so.
    EXPECT_EQ(must_call("delete_queue_task", { { "id", "nope" } }), ordered_json(false));
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed" }));

    set_status(second, "completed");
    clear_events();
    // Stopping a finished task leaves its status alone but still notifies, with the unchanged
    // status in the text.
    auto stopped = must_call("stop_queue_task", { { "id", second } });
    EXPECT_EQ(stopped["status"], "completed");
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed", "queue-desktop-notify" }));
    EXPECT_EQ(last_payload().dump(), ordered_json({ { "taskId", second }, { "status", "completed" },
                                         { "title", "Queue task stop requested" }, { "body", "Flow A is completed" } })
                                         .dump());

    clear_events();
    // This task is still queued, so it stops at once. The retries below depend on that, as they
    // accept only stopped or failed tasks.
    auto stopped_first = must_call("stop_queue_task", { { "id", first } });
    EXPECT_EQ(stopped_first["status"], "stopped");
    EXPECT_EQ(last_payload()["body"], "Flow A is stopped");

    clear_events();
    auto retried = must_call("retry_queue_task", { { "id", first } });
    EXPECT_EQ(retried["status"], "queued");
    EXPECT_EQ(event_names(), (std::vector<std::string> { "queue-state-changed", "queue-desktop-notify" }));
    EXPECT_EQ(last_payload()["title"], "Queue task retried");
    EXPECT_EQ(last_payload()["body"], "Flow A was queued again.");
    // The notification names the new copy, not the task that was retried.
    EXPECT_EQ(last_payload()["taskId"], retried["id"]);

    clear_events();
    // The first retry left the original stopped, so the same id can be retried again and gives a
    // further copy.
    auto failed_only = must_call("retry_failed_only_queue_task", { { "id", first } });
    EXPECT_EQ(failed_only["status"], "queued");
    EXPECT_EQ(failed_only["inputText"], "a");
    EXPECT_NE(failed_only["id"], retried["id"]);
    EXPECT_EQ(last_payload()["title"], "Failed queue items retried");
    EXPECT_EQ(last_payload()["body"], "Failed items from Flow A were queued again.");

    EXPECT_EQ(must_call("delete_queue_task", { { "id", first } }), ordered_json(true));
}

}
