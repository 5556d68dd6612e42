/*
 * Exercises the workflow run and flow job registries that RestApiState keeps, from adding an entry
 * to its final status. The tests call the state's own methods and read the records back; two of
 * them also run run_rest_workflow_queue on a thread and poll until its effect shows or a deadline
 * passes. Stopping a run needs a WorkerState as well, because a running one may have an active
 * workflow there. Some tests break a lock on purpose; it stays broken for the calls that follow,
 * so whatever needs it intact is done first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "json/record.h"
#include "rest_api/rest_api_state.h"
#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/active_runs.h"

using namespace zolta;
using namespace zolta::rest_api;

namespace {

// Returns what follows the last hyphen, so "wr-x-2" gives "2". Without a hyphen, rfind yields
// npos, npos + 1 wraps to 0 and the whole id comes back.
std::string sequence_of(std::string const& run_id)
{
    return run_id.substr(run_id.rfind('-') + 1);
}

class WorkflowRunRegistryTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
        // state without checking it.
        ASSERT_TRUE(state);
    }

    std::shared_ptr<WorkerState> state;
    std::shared_ptr<RestApiState> api = RestApiState::create_with(std::nullopt, std::nullopt);
};

}

// Both ways of adding a run draw on one counter: the queued run gets 1 and the sync run after it
// gets 2. A counter per mode would give 1 twice.
TEST_F(WorkflowRunRegistryTest, IdsCountFromOneAcrossBothModes)
{
    auto queued = api->enqueue_run("wf", std::nullopt, 1);
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(sequence_of(queued->id), "1");
    EXPECT_TRUE(queued->id.starts_with("wr-"));
    auto sync = api->insert_sync_run("wf", "p1", 1);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sequence_of(*sync), "2");

    auto written = json::to_json_value(*queued);
    EXPECT_EQ(written["status"], "queued");
    EXPECT_EQ(written["mode"], "queued");
    for (char const* key : { "startedAt", "finishedAt", "error", "result", "profileId" })
        EXPECT_TRUE(written[key].is_null()) << key;
    EXPECT_EQ(written["promptCount"], 1);

    // A sync run does not pass through the queue: it is inserted as running, with its start time
    // already set.
    auto sync_record = api->get_run(*sync);
    ASSERT_TRUE(sync_record);
    EXPECT_EQ(sync_record->status, "running");
    EXPECT_EQ(sync_record->mode, "sync");
    EXPECT_TRUE(sync_record->started_at.has_value());
    EXPECT_EQ(sync_record->profile_id, "p1");
}

// What stop_run does depends on the status it finds. A queued run is ended and leaves the queue, a
// running one with no active workflow behind it is ended with another message, and a finished one
// is returned unchanged.
TEST_F(WorkflowRunRegistryTest, StopsByStatus)
{
    auto queued = MUST(api->enqueue_run("wf", std::nullopt, 1));
    auto running = MUST(api->insert_sync_run("wf", std::nullopt, 1));
    auto failed = MUST(api->insert_sync_run("wf", std::nullopt, 1));
    ASSERT_TRUE(api->fail_run(failed, "boom"));

    auto stopped_queued = api->stop_run(queued.id, *state);
    ASSERT_TRUE(stopped_queued) << stopped_queued.error();
    EXPECT_EQ(stopped_queued->status, "stopped");
    EXPECT_EQ(stopped_queued->error, "Workflow stopped before execution.");
    EXPECT_TRUE(stopped_queued->finished_at.has_value());
    // The stopped run left the queue, so the coordinator never takes it.
    EXPECT_EQ(MUST(api->start_next_queued_run()), std::nullopt);
    EXPECT_FALSE(api->has_queued_runs());

    auto stopped_running = api->stop_run(running, *state);
    ASSERT_TRUE(stopped_running);
    EXPECT_EQ(stopped_running->status, "stopped");
    EXPECT_EQ(stopped_running->error, "Workflow was not active anymore when stop was requested.");

    // Whole records are compared, so a stop that replaced the "boom" text or the status would
    // show.
    auto before = MUST(api->get_run(failed));
    EXPECT_EQ(MUST(api->stop_run(failed, *state)), before);

    auto missing = api->stop_run(queued.id + "X", *state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), fmt::format("Workflow run not found: {}X", queued.id));
}

TEST_F(WorkflowRunRegistryTest, StopReachesAnActiveRunOwnedByTheRestRun)
{
    auto running = MUST(api->insert_sync_run("wf", std::nullopt, 1));
    // The owner carries the REST run's id, which links this active workflow to the run being
    // stopped. With it in place a stop is only a request: the status becomes "stopping" and no
    // finish time is set.
    auto active = begin_active_workflow_run(*state, { "p1" }, ActiveWorkflowOwner::rest_workflow_run(running));
    ASSERT_TRUE(active) << active.error();

    auto stopping = api->stop_run(running, *state);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, "stopping");
    EXPECT_FALSE(stopping->finished_at.has_value());
    EXPECT_TRUE(active->stop_requested());

    // When the active runs cannot be read, the stop is an error and the record keeps the
    // "stopping" of the first call.
    state->active_workflow_runs().break_for_testing();
    auto broken = api->stop_run(running, *state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "Failed to lock active workflow runs");
    EXPECT_EQ(MUST(api->get_run(running)).status, "stopping");
}

TEST_F(WorkflowRunRegistryTest, ListsNewestFirst)
{
    EXPECT_TRUE(MUST(api->list_runs()).empty());
    std::vector<std::string> ids;
    for (int index = 0; index < 3; ++index) {
        ids.push_back(MUST(api->insert_sync_run("wf", std::nullopt, 1)));
        // Distinct creation times, so that the order is fixed.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto listed = MUST(api->list_runs());
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, ids[2]);
    EXPECT_EQ(listed[2].id, ids[0]);
}

TEST_F(WorkflowRunRegistryTest, CoordinatorFailsQueuedRunsAndSkipsStoppedOnes)
{
    std::stop_source stop;
    // The loop watches the token of stop, not the jthread's own, so the request at the end of the
    // test is what lets the joining destructor return.
    std::jthread coordinator([&] { run_rest_workflow_queue(*api, stop.get_token()); });

    // Two runs queued back to back, the first stopped before the coordinator may take it: the second must
    // still be taken without a further enqueue.
    auto first = MUST(api->enqueue_run("wf", std::nullopt, 1));
    auto second = MUST(api->enqueue_run("wf", std::nullopt, 1));
    (void)api->stop_run(first.id, *state);

    // The deadline turns a run that is never taken into a failed expectation instead of an endless
    // loop. Each wait is capped at 20 ms, so a notification missed between check and wait costs no
    // more than that.
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (MUST(api->get_run(second.id)).status != "failed" && std::chrono::steady_clock::now() < deadline)
        api->run_queue_notify().wait_for(std::chrono::milliseconds(20));
    auto failed = MUST(api->get_run(second.id));
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, std::string(REST_QUEUED_WORKFLOW_UNSUPPORTED));
    EXPECT_TRUE(failed.started_at.has_value());
    EXPECT_TRUE(failed.finished_at.has_value());
    // A run stopped first either stays stopped or, when the coordinator took it first, is failed.
    auto first_after = MUST(api->get_run(first.id)).status;
    EXPECT_TRUE(first_after == "stopped" || first_after == "failed") << first_after;
    stop.request_stop();
}

TEST_F(WorkflowRunRegistryTest, BrokenLocks)
{
    auto queued = MUST(api->enqueue_run("wf", std::nullopt, 1));
    api->run_queue().break_for_testing();
    auto enqueued = api->enqueue_run("wf", std::nullopt, 1);
    ASSERT_FALSE(enqueued);
    EXPECT_EQ(enqueued.error(), "Failed to lock REST workflow queue");
    // The record went in before the queue refused it, so it is listed; a stop reports the broken queue.
    EXPECT_EQ(MUST(api->list_runs()).size(), 2u);
    EXPECT_EQ(api->stop_run(queued.id, *state).error(), "Failed to lock REST workflow queue");

    // Records and queue have separate locks with separate texts. This one is broken last because
    // the count above still reads the records.
    api->runs().break_for_testing();
    EXPECT_EQ(api->get_run(queued.id).error(), "Failed to lock REST workflow runs");
    EXPECT_EQ(api->list_runs().error(), "Failed to lock REST workflow runs");
}

TEST_F(WorkflowRunRegistryTest, CoordinatorReportsItsErrorsInTheServerStatus)
{
    MUST(api->enqueue_run("wf", std::nullopt, 1));
    // Broken before the coordinator starts, so taking the queued run fails. No caller receives
    // that error, which is why it has to appear in last_error.
    api->runs().break_for_testing();
    std::stop_source stop;
    std::jthread coordinator([&] { run_rest_workflow_queue(*api, stop.get_token()); });
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (!MUST(api->last_error().snapshot()) && std::chrono::steady_clock::now() < deadline)
        api->status_changed().wait_for(std::chrono::milliseconds(50));
    EXPECT_EQ(MUST(api->last_error().snapshot()), "Queue coordinator error: Failed to lock REST workflow runs");
    // Recording the coordinator's error must not make the server look started.
    EXPECT_FALSE(api->is_running());
    stop.request_stop();
}

namespace {

class FlowJobRegistryTest : public ::testing::Test {
protected:
    std::shared_ptr<RestApiState> api = RestApiState::create_with(std::nullopt, std::nullopt);
};

}

TEST_F(FlowJobRegistryTest, LifecycleOfOneJob)
{
    auto job = api->enqueue_flow_job("f", nlohmann::json { { "a", 1 } }, "p1");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, "fj_1");
    EXPECT_EQ(job->status, "queued");
    EXPECT_EQ(job->created_at, job->updated_at);
    auto written = json::to_json_value(*job);
    for (char const* key : { "output", "error", "durationMs" })
        EXPECT_TRUE(written[key].is_null()) << key;

    ASSERT_TRUE(api->start_flow_job("fj_1"));
    EXPECT_EQ(MUST(api->get_flow_job("fj_1")).status, "running");
    ASSERT_TRUE(api->complete_flow_job("fj_1", std::nullopt, 12));
    auto done = MUST(api->get_flow_job("fj_1"));
    EXPECT_EQ(done.status, "completed");
    EXPECT_TRUE(done.output.is_null());
    EXPECT_EQ(done.duration_ms, 12u);
    // A finished job is not closed to later results: failing it after completion succeeds and
    // replaces the status.
    ASSERT_TRUE(api->fail_flow_job("fj_1", "late", 13));
    EXPECT_EQ(MUST(api->get_flow_job("fj_1")).status, "error");

    EXPECT_EQ(api->get_flow_job("fj_999").error(), "Flow job not found: fj_999");
    EXPECT_EQ(api->start_flow_job("FJ_1").error(), "Flow job not found: FJ_1");
    EXPECT_EQ(MUST(api->enqueue_flow_job("f", std::nullopt, std::nullopt)).id, "fj_2");
}

// Adding a job at the limit drops one finished job if there is one, and otherwise lets the
// registry grow. The ids show the sums: 1000 jobs, one more, then fj_1002.
TEST_F(FlowJobRegistryTest, SoftLimitDropsTheOldestFinishedJobOnly)
{
    for (std::size_t index = 0; index < FLOW_JOB_SOFT_LIMIT; ++index)
        MUST(api->enqueue_flow_job("f", std::nullopt, std::nullopt));
    // None finished: the registry grows past the limit.
    MUST(api->enqueue_flow_job("f", std::nullopt, std::nullopt));
    EXPECT_EQ(MUST(api->list_flow_jobs()).size(), FLOW_JOB_SOFT_LIMIT + 1);

    // Backdate two finished jobs so that the older one is the one dropped.
    {
        // The block ends this guard before complete_flow_job asks for the same lock.
        auto jobs = MUST(api->flow_jobs().lock());
        (*jobs)["fj_500"].created_at = 5;
        (*jobs)["fj_7"].created_at = 3;
    }
    ASSERT_TRUE(api->complete_flow_job("fj_500", std::nullopt, 1));
    ASSERT_TRUE(api->fail_flow_job("fj_7", "x", 1));
    // Of the two finished jobs, fj_7 (created at 3) is older than fj_500 (created at 5), so fj_7
    // goes. One leaves and one enters, and the size stays at the limit plus one.
    auto added = MUST(api->enqueue_flow_job("f", std::nullopt, std::nullopt));
    EXPECT_EQ(added.id, "fj_1002");
    auto listed = MUST(api->list_flow_jobs());
    EXPECT_EQ(listed.size(), FLOW_JOB_SOFT_LIMIT + 1);
    EXPECT_FALSE(api->get_flow_job("fj_7"));
    EXPECT_TRUE(api->get_flow_job("fj_500"));
    // Oldest first.
    EXPECT_EQ(listed.front().id, "fj_500");
}

TEST_F(FlowJobRegistryTest, BrokenLockAnswersOneText)
{
    // fj_1 exists before the lock breaks, so the errors below come from the lock and not from a
    // missing job.
    MUST(api->enqueue_flow_job("f", std::nullopt, std::nullopt));
    api->flow_jobs().break_for_testing();
    std::string const expected(FLOW_JOBS_LOCK_ERROR);
    EXPECT_EQ(api->enqueue_flow_job("f", std::nullopt, std::nullopt).error(), expected);
    EXPECT_EQ(api->get_flow_job("fj_1").error(), expected);
    EXPECT_EQ(api->list_flow_jobs().error(), expected);
    EXPECT_EQ(api->complete_flow_job("fj_1", std::nullopt, 0).error(), expected);
}
