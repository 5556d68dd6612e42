/*
 * Checks the events that tell listeners about the queue: the snapshot, the detail of one task, the
 * desktop notification and the progress of a running workflow. target() joins the state with a
 * callback that records what is sent, so the tests can compare order and payload. A snapshot is
 * read from the state when it is emitted, while a detail is made from the task record handed in by
 * the caller.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/strict_json.h"
#include "queue/queue_events.h"
#include "support/queue_fixture.h"

using namespace zolta;

namespace {

class QueueEventsTest : public QueueFixture {
protected:
    // The payload is kept as ordered_json so that its key order survives until a test compares the
    // text.
    struct Sent {
        std::string event;
        nlohmann::ordered_json payload;
    };

    // The callback holds this test object, so a sink made from it must not outlive the test. It
    // reports success for every event.
    QueueEventTarget target()
    {
        return { .state = *state, .emit = [this](std::string const& event, nlohmann::ordered_json payload) -> Result<void> {
                    sent.push_back({ event, std::move(payload) });
                    return {};
                } };
    }

    // Holds the events in the order sent. No test clears it, so the sizes checked count from the
    // start of the test.
    std::vector<Sent> sent;
};

TEST_F(QueueEventsTest, SnapshotLeavesLogsOutAndDetailKeepsThem)
{
    auto task = must_add(request("flow-a", "a"));
    emit_queue_snapshot(target());
    emit_queue_task_detail(target(), must_get(task.id));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "queue-state-changed");
    EXPECT_EQ(sent[0].payload["items"][0]["logs"], nlohmann::ordered_json::array());
    EXPECT_TRUE(sent[0].payload["runningTaskId"].is_null());
    EXPECT_EQ(sent[1].event, "queue-task-detail");
    EXPECT_EQ(sent[1].payload["logs"].size(), 1u);

    // With the queue lock broken there is nothing to read, and the snapshot is dropped rather than
    // sent empty.
    break_queue_lock();
    emit_queue_snapshot(target());
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(QueueEventsTest, SnapshotLeavesLargeResultsForTheDetailAndKeepsThemStored)
{
    auto small = must_add(request("flow-a", "small")).id;
    auto large = must_add(request("flow-a", "large")).id;
    auto nested = must_add(request("flow-a", "nested")).id;
    nlohmann::json const small_result { { "response", "done" } };
    // The string alone is as long as the bound, and the object around it adds 11 characters:
    // {"page":" before and "} after.
    nlohmann::json const large_result { { "page", std::string(QUEUE_EVENT_RESULT_BYTES, 'x') } };
    // Many small values that only together pass the bound.
    nlohmann::json nested_result = nlohmann::json::array();
    // The shortest entry, {"n":0}, takes 7 characters and its comma makes 8, so one entry for
    // every 8 bytes of the bound is enough to pass it.
    for (std::size_t index = 0; index < QUEUE_EVENT_RESULT_BYTES / 8; ++index)
        nested_result.push_back({ { "n", index } });
    ASSERT_TRUE(complete_queue_task(*state, small, small_result));
    ASSERT_TRUE(complete_queue_task(*state, large, large_result));
    ASSERT_TRUE(complete_queue_task(*state, nested, nested_result));

    emit_queue_snapshot(target());
    ASSERT_EQ(sent.size(), 1u);
    auto const& items = sent[0].payload["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["result"], small_result);
    EXPECT_FALSE(items[0].contains("resultByReference"));
    for (auto const& item : { items[1], items[2] }) {
        EXPECT_TRUE(item["result"].is_null()) << item["id"];
        // A default of false makes a missing marker fail the check instead of throwing.
        EXPECT_EQ(item.value("resultByReference", false), true) << item["id"];
    }
    // What is stored keeps every result, and the task's detail carries it.
    EXPECT_EQ(must_get(large).result, large_result);
    EXPECT_EQ(must_get(nested).result, nested_result);
    emit_queue_task_detail(target(), must_get(large));
    EXPECT_EQ(sent.back().payload["result"], large_result);
}

TEST_F(QueueEventsTest, NotificationPayloadKeepsItsKeyOrder)
{
    emit_queue_notification(target(), std::nullopt, "error", "Queue scheduler error", "Failed to lock queue tasks");
    emit_queue_notification(target(), "qt-1-1", "completed", "Queue task stop requested", "Flow A is completed");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "queue-desktop-notify");
    EXPECT_EQ(json::dump_json(sent[0].payload),
        R"({"taskId":null,"status":"error","title":"Queue scheduler error","body":"Failed to lock queue tasks"})");
    EXPECT_EQ(json::dump_json(sent[1].payload),
        R"({"taskId":"qt-1-1","status":"completed","title":"Queue task stop requested","body":"Flow A is completed"})");
}

TEST_F(QueueEventsTest, RuntimeProgressReachesOnlyTheOwningQueueTask)
{
    auto task = must_add(request("flow-a", "a"));
    auto const before = must_get(task.id);
    auto sink = queue_runtime_progress_sink(target().emit);

    // Both calls must be ignored. The second carries the very id of the queue task but as a REST
    // run, so the kind of owner decides and not the id alone.
    sink(*state, ActiveWorkflowOwner::none(), { "info", "item", "Prompt #1 completed." });
    sink(*state, ActiveWorkflowOwner::rest_workflow_run(task.id), { "info", "item", "Prompt #1 completed." });
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(must_get(task.id), before);

    // One progress entry sends two events, because the snapshot leaves logs out and only the
    // detail can show the new line.
    sink(*state, ActiveWorkflowOwner::queue_task(task.id), { "warn", "item", "Prompt #2 failed: boom" });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "queue-state-changed");
    EXPECT_EQ(sent[1].event, "queue-task-detail");
    EXPECT_EQ(sent[1].payload["logs"].back()["detail"], "Prompt #2 failed: boom");
    EXPECT_EQ(sent[1].payload["logs"].back()["level"], "warn");
    // Not strictly greater, since both times can fall in the same millisecond.
    EXPECT_GE(must_get(task.id).updated_at, before.updated_at);

    // Without a target, or for a task that is gone, nothing happens.
    emit_queue_runtime_progress(nullptr, *state, ActiveWorkflowOwner::queue_task(task.id), "info", "x", "y");
    sink(*state, ActiveWorkflowOwner::queue_task("deleted"), { "info", "item", "lost" });
    EXPECT_EQ(sent.size(), 2u);
    // The call without a target wrote no log either, or its "y" would stand last here.
    EXPECT_EQ(must_get(task.id).logs.back().detail, "Prompt #2 failed: boom");
}

}
