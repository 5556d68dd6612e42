/*
 * Checks which queued task the scheduler starts next and what it records when none can start.
 * Tasks are queued through the shared fixture, and profiles are made busy by registering a browser
 * session or by beginning a workflow run. A pick then either marks a task as running and saves it,
 * or returns nothing. When nothing can start, the waiting reason is written into the first blocked
 * task and announced through an event target that only notes event names. A table at the end
 * covers the recognition of error messages that mean busy.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_events.h"
#include "queue/queue_scheduler.h"
#include "support/queue_fixture.h"
#include "worker/active_runs.h"
#include "worker/browser_sessions.h"

using namespace zolta;

namespace {

class QueueSchedulerTest : public QueueFixture {
protected:
    void SetUp() override
    {
        QueueFixture::SetUp();
        add_profile("p1", "One");
        add_profile("p2", "Two");
        add_profile("p3", "Three");
    }

    // Two outcomes are kept apart here: an error from the scheduler fails the test, while an empty
    // result just means that no task can start now. The caller sees an empty optional in both
    // cases.
    std::optional<QueueTaskRecord> pick()
    {
        auto picked = start_next_queue_task(*state);
        EXPECT_TRUE(picked) << picked.error();
        return picked ? *picked : std::nullopt;
    }

    // Records what the scheduler sends instead of delivering it.
    QueueEventTarget recording_target()
    {
        return { .state = *state, .emit = [this](std::string const& event, nlohmann::ordered_json) -> Result<void> {
                    events.push_back(event);
                    return {};
                } };
    }

    std::vector<std::string> events;
};

TEST_F(QueueSchedulerTest, StartsTheFirstTaskWhoseProfilesAreFree)
{
    auto blocked = must_add(request("flow-a", "a", { "p1" }));
    auto free = must_add(request("flow-a", "b", { "p2" }));
    // An open browser session is enough to make p1 busy, so the task queued first has to be passed
    // over. The wakeups gathered so far are drained so that the later check speaks only of the
    // pick itself.
    ASSERT_TRUE(register_browser_session(*state, "p1", "p1"));
    drain_wakeups();

    auto started = pick();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, free.id);
    EXPECT_EQ(started->status, "running");
    EXPECT_TRUE(started->started_at);
    EXPECT_EQ(started->detail, "Scheduler started this task.");
    EXPECT_EQ(started->logs.back().stage, "running");
    EXPECT_NE(settings_text().find("Scheduler started this task."), std::string::npos);
    EXPECT_FALSE(scheduler_woken());

    // One task is already running and the other still needs p1, so nothing is left to start. The
    // blocked task must stay queued and not be failed or dropped.
    EXPECT_FALSE(pick());
    EXPECT_EQ(must_get(blocked.id).status, "queued");

    ASSERT_TRUE(unregister_browser_session(*state, "p1"));
    auto next = pick();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, blocked.id);
}

TEST_F(QueueSchedulerTest, RunsHoldTheirProfilesAndAnUnscopedRunHoldsEverything)
{
    auto task = must_add(request("flow-a", "a", { "p1", "p2" }));
    auto held = begin_active_workflow_run(*state, { "p2" }, ActiveWorkflowOwner::none());
    ASSERT_TRUE(held);
    // Only p2 of the task's two profiles is held, and that already blocks it: a task starts when
    // its whole set is free.
    EXPECT_FALSE(pick());
    ASSERT_TRUE(finish_active_workflow_run(*state, held->run_id));

    // A run begun with an empty profile list counts as holding every profile, so it blocks a task
    // that names p1 and p2.
    auto unscoped = begin_active_workflow_run(*state, {}, ActiveWorkflowOwner::none());
    ASSERT_TRUE(unscoped);
    EXPECT_FALSE(pick());
    ASSERT_TRUE(finish_active_workflow_run(*state, unscoped->run_id));

    auto started = pick();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, task.id);
}

TEST_F(QueueSchedulerTest, PendingTasksStartLikeQueuedOnesAndFinishedOnesNever)
{
    auto done = must_add(request("flow-a", "a", { "p1" }));
    auto pending = must_add(request("flow-a", "b", { "p1" }));
    // Both tasks want the same profile and the completed one comes first, so a pick that ignored
    // status would return the wrong one.
    set_status(done.id, "completed");
    set_status(pending.id, "pending");
    auto started = pick();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->id, pending.id);
}

TEST_F(QueueSchedulerTest, WaitingReasonNamesTheBusyProfilesOfTheFirstBlockedTask)
{
    auto first = must_add(request("flow-a", "a", { "p1", "p2", "p3" }));
    auto second = must_add(request("flow-a", "b", { "p3" }));
    ASSERT_TRUE(register_browser_session(*state, "p3", "p3"));
    auto held = begin_active_workflow_run(*state, { "p1" }, ActiveWorkflowOwner::none());
    ASSERT_TRUE(held);
    auto const second_detail = must_get(second.id).detail;

    auto target = recording_target();
    record_queue_waiting_reason(target);
    // The reason lists just the busy profiles, in the task's own order and by display name. One is
    // held by the run and Three by the session, while p2 is free and so Two is left out.
    EXPECT_EQ(must_get(first.id).detail, "Waiting because profile is busy: One, Three.");
    // The second task is blocked by p3 as well, but only the first blocked task gets a reason.
    EXPECT_EQ(must_get(second.id).detail, second_detail);
    EXPECT_EQ(events, (std::vector<std::string> { "queue-state-changed" }));

    // The same reason again changes nothing and sends nothing.
    auto const logs = must_get(first.id).logs.size();
    record_queue_waiting_reason(target);
    EXPECT_EQ(must_get(first.id).logs.size(), logs);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(QueueSchedulerTest, WaitingReasonWithAnUnscopedRun)
{
    auto task = must_add(request("flow-a", "a", { "p2" }));
    auto unscoped = begin_active_workflow_run(*state, {}, ActiveWorkflowOwner::none());
    ASSERT_TRUE(unscoped);
    EXPECT_FALSE(pick());
    record_queue_waiting_reason(recording_target());
    EXPECT_EQ(must_get(task.id).detail, "Waiting because profile is busy: another workflow without a fixed profile.");
}

TEST(QueueBusyMessages, RecognisesBusyProfilesAndInputs)
{
    struct Case {
        char const* message;
        bool busy;
    };
    // Matching ignores case and surrounding text. The last message speaks of active workflow runs
    // but reports a failed lock, so it must not count as busy.
    Case const cases[] = {
        { "Another workflow is already running for profile p1.", true },
        { "  PROFILE IS BUSY  ", true },
        { "Prompt input is not ready yet", true },
        { "", false },
        { "   ", false },
        { "Failed to lock active workflow runs", false },
    };
    for (auto const& test : cases)
        EXPECT_EQ(is_profile_busy_runtime_error(test.message), test.busy) << test.message;
}

}
