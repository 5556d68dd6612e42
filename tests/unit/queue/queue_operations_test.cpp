/*
 * Runs the queue operations directly on a worker state and checks the returned record, the stored
 * queue, the saved settings and whether the scheduler was woken. Adding, moving, stopping,
 * retrying, updating and deleting a task wake it, while recording an outcome or a waiting reason
 * does not. A wake-up stays stored until it is taken, so tests drain old ones before the step they
 * examine. Several tests put tasks into a status through the fixture instead of running them,
 * which lets each path be reached without a worker.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_operations.h"
#include "support/queue_fixture.h"
#include "worker/active_runs.h"
#include "worker/browser_sessions.h"

using namespace zolta;

namespace {

using QueueOperationsTest = QueueFixture;

// Reads the counter at the end of a task id: "qt-1-12" gives 12. The text after the last dash must
// start with a number, as std::stoull throws otherwise.
std::uint64_t last_number(std::string const& id)
{
    return std::stoull(id.substr(id.rfind('-') + 1));
}

TEST_F(QueueOperationsTest, AddAppendsSavesAndWakesTheScheduler)
{
    auto first = must_add(request("flow-a", "one"));
    EXPECT_TRUE(scheduler_woken());
    auto second = must_add(request("flow-a", "two"));
    EXPECT_EQ(last_number(second.id), last_number(first.id) + 1);
    EXPECT_TRUE(first.id.starts_with("qt-"));

    // The second add's wake-up is still stored; clear it so that only the refused add is looked at.
    drain_wakeups();
    auto refused = add_queue_task(*state, request("flow-a", "  "));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(scheduler_woken());
    // The refused add used up its number.
    auto third = must_add(request("flow-a", "three"));
    // Counting from the first task as n, the second has n+1, the refused one took n+2 and this one
    // gets n+3.
    EXPECT_EQ(last_number(third.id), last_number(second.id) + 2);

    EXPECT_EQ(queue_ids(), (std::vector<std::string> { first.id, second.id, third.id }));
    // The restart below reads the counter back from the stored tasks, so the newest id has to be
    // in the settings by now.
    auto saved = settings_text();
    EXPECT_NE(saved.find(third.id), std::string::npos);

    // The counter continues after a restart from the largest stored number.
    state.reset();
    // The old state is released first, then a new one is built from the settings it left behind.
    state = create_state();
    ASSERT_TRUE(state);
    // Adding a task needs a known workflow, so the new state is given it again before the next
    // add.
    add_workflow("flow-a", "Flow A", "image");
    auto after_restart = must_add(request("flow-a", "four"));
    EXPECT_EQ(last_number(after_restart.id), last_number(third.id) + 1);
}

TEST_F(QueueOperationsTest, GetAndSnapshots)
{
    auto task = must_add(request("flow-a", "one"));
    auto other = must_add(request("flow-a", "two"));
    EXPECT_EQ(get_queue_task(*state, "missing").error(), "Queue task not found: missing");
    EXPECT_EQ(must_get(task.id).logs.size(), 1u);

    // Two tasks are queued, but neither is running or stopping, so no running task is named.
    auto empty_running = queue_snapshot(*state);
    ASSERT_TRUE(empty_running);
    EXPECT_FALSE(empty_running->running_task_id);

    set_status(task.id, "running");
    set_status(other.id, "stopping");
    // The sessions are registered in the order p2, p1 and expected back as p1, p2, so the list is
    // sorted. The second one has a different value, "s1", as its last argument, which shows that
    // "p1" is what gets listed.
    ASSERT_TRUE(register_browser_session(*state, "p2", "p2"));
    ASSERT_TRUE(register_browser_session(*state, "p1", "s1"));
    auto full = queue_snapshot(*state);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->running_task_id, task.id);
    EXPECT_EQ(full->open_browser_profile_ids, (std::vector<std::string> { "p1", "p2" }));
    EXPECT_EQ(full->items.at(0).logs.size(), 1u);

    // The first task that is running or stopping, in queue order, is named.
    ASSERT_TRUE(move_queue_task(*state, other.id, 0));
    auto summary = queue_summary_snapshot(*state);
    ASSERT_TRUE(summary);
    // The stopping task now stands before the running one, so place in the queue counts and not
    // which of the two statuses it is.
    EXPECT_EQ(summary->running_task_id, other.id);
    for (auto const& item : summary->items)
        EXPECT_TRUE(item.logs.empty());
    // The summary leaves the stored logs alone.
    auto after = queue_snapshot(*state);
    ASSERT_TRUE(after);
    for (auto const& item : after->items)
        EXPECT_FALSE(item.logs.empty()) << item.id;
}

TEST_F(QueueOperationsTest, MovePlacesTheTaskWithoutTouchingIt)
{
    auto a = must_add(request("flow-a", "a")).id;
    auto b = must_add(request("flow-a", "b")).id;
    auto c = must_add(request("flow-a", "c")).id;
    // This task is moved in three of the four cases below, so an operation that stamped moved
    // tasks would show here.
    auto const updated_at = must_get(c).updated_at;
    struct Case {
        std::string id;
        std::uint64_t index;
        std::vector<std::string> expected;
    };
    // Each case starts from the order the one before it left. The index counts places after the
    // task has been taken out: from c,a,b, moving c to 1 leaves a,b and gives a,c,b. From c,b,a,
    // index 99 is past the two that remain, so c goes last.
    std::vector<Case> const cases = {
        { c, 0, { c, a, b } },
        { c, 1, { a, c, b } },
        { a, 2, { c, b, a } },
        { c, 99, { b, a, c } },
    };
    for (auto const& test : cases) {
        drain_wakeups();
        auto moved = move_queue_task(*state, test.id, test.index);
        ASSERT_TRUE(moved) << moved.error();
        std::vector<std::string> ids;
        for (auto const& task : *moved)
            ids.push_back(task.id);
        EXPECT_EQ(ids, test.expected);
        // The answer and the stored queue are compared separately, so a reordered copy alone would
        // not pass.
        EXPECT_EQ(queue_ids(), test.expected);
        EXPECT_TRUE(scheduler_woken());
    }
    EXPECT_EQ(must_get(c).updated_at, updated_at);
    EXPECT_EQ(move_queue_task(*state, "missing", 0).error(), "Queue task not found: missing");
}

TEST_F(QueueOperationsTest, StopFollowsTheTaskStatus)
{
    // Five tasks, one for each way a stop can go: queued, pending, running without a registered
    // run, running with one, and already finished.
    auto waiting = must_add(request("flow-a", "a")).id;
    auto pending = must_add(request("flow-a", "b")).id;
    auto unregistered = must_add(request("flow-a", "c")).id;
    auto registered = must_add(request("flow-a", "d")).id;
    auto finished = must_add(request("flow-a", "e")).id;
    set_status(pending, "pending");
    set_status(unregistered, "running");
    set_status(registered, "running");
    set_status(finished, "completed");
    // Only this task gets an active run. It has the same status as the unregistered one, so the
    // run is all that makes their stops differ.
    auto run = begin_active_workflow_run(*state, { "p1" }, ActiveWorkflowOwner::queue_task(registered));
    ASSERT_TRUE(run) << run.error();

    // No work has begun for these two, so the stop is final at once, with finish time and error
    // set.
    for (auto const& id : { waiting, pending }) {
        auto stopped = stop_queue_task(*state, id);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->status, "stopped");
        EXPECT_TRUE(stopped->finished_at);
        EXPECT_EQ(stopped->error, "Task stopped before execution.");
        EXPECT_EQ(stopped->detail, "Task stopped before execution.");
        EXPECT_EQ(stopped->logs.back().level, "warn");
        EXPECT_EQ(stopped->logs.back().stage, "stopped");
    }

    // There is no run to signal, so no worker would ever report back, and the task goes straight
    // to "stopped". The detail and the last log entry still speak of the request, and only the
    // error tells how it ended.
    auto after_worker = stop_queue_task(*state, unregistered);
    ASSERT_TRUE(after_worker);
    EXPECT_EQ(after_worker->status, "stopped");
    EXPECT_EQ(after_worker->error, "Task stopped after worker finished.");
    EXPECT_EQ(after_worker->detail, "Stop requested for running queue task.");
    EXPECT_EQ(after_worker->logs.back().stage, "stopping");

    // A live run is only asked to stop: the task waits in "stopping" with no finish time or error,
    // because the run has yet to end.
    auto signalled = stop_queue_task(*state, registered);
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled->status, "stopping");
    EXPECT_FALSE(signalled->finished_at);
    EXPECT_FALSE(signalled->error);
    EXPECT_TRUE(run->stop_requested());
    // A wait of zero only asks whether the notice has already been given. The flag is for a run
    // that polls, the notice for one that sleeps.
    EXPECT_TRUE(run->stop_notify->wait_for(std::chrono::milliseconds(0)));
    // A second stop signals again and logs again.
    auto again = stop_queue_task(*state, registered);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "stopping");
    EXPECT_EQ(again->logs.size(), signalled->logs.size() + 1);

    // The whole record is compared, so a stop on a finished task may not add a log line or change
    // its time. It still wakes the scheduler.
    auto before = must_get(finished);
    drain_wakeups();
    auto untouched = stop_queue_task(*state, finished);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(*untouched, before);
    EXPECT_TRUE(scheduler_woken());

    EXPECT_EQ(stop_queue_task(*state, "missing").error(), "Queue task not found: missing");
}

TEST_F(QueueOperationsTest, RetryQueuesACopyOfStoppedOrFailedTasks)
{
    auto old = must_add(request("flow-a", "line one\nline two"));
    // These are the statuses that may not be retried; "stopped" and "error" follow below as the
    // two that may.
    for (auto const* status : { "completed", "queued", "pending", "running", "stopping" }) {
        set_status(old.id, status);
        EXPECT_EQ(retry_queue_task(*state, old.id).error(), "Only stopped or failed tasks can be retried.") << status;
    }
    EXPECT_EQ(retry_queue_task(*state, "missing").error(), "Queue task not found: missing");

    set_status(old.id, "stopped");
    auto before = must_get(old.id);
    drain_wakeups();
    auto retried = retry_queue_task(*state, old.id);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_NE(retried->id, old.id);
    EXPECT_EQ(retried->status, "queued");
    // The input has two lines, so this also shows that the copy takes the full text.
    EXPECT_EQ(retried->input_text, old.input_text);
    EXPECT_EQ(retried->detail, "Queued and waiting for scheduler.");
    // The copy does not inherit the old log. It starts with the entry of a newly queued task,
    // followed by one that names its origin.
    ASSERT_EQ(retried->logs.size(), 2u);
    EXPECT_EQ(retried->logs[0].stage, "queued");
    EXPECT_EQ(retried->logs[1].stage, "retry");
    EXPECT_EQ(retried->logs[1].detail, "Retried from queue task " + old.id + ".");
    // The retry entry uses the creation time of the copy rather than a second reading of the
    // clock.
    EXPECT_EQ(retried->logs[1].timestamp, retried->created_at);
    EXPECT_EQ(queue_ids(), (std::vector<std::string> { old.id, retried->id }));
    // The original stays in the queue unchanged, which is why it can be retried again further
    // down.
    EXPECT_EQ(must_get(old.id), before);
    EXPECT_TRUE(scheduler_woken());

    set_status(old.id, "error");
    EXPECT_TRUE(retry_queue_task(*state, old.id));
}

TEST_F(QueueOperationsTest, DeleteRemovesEveryTaskWithTheIdUnlessOneRuns)
{
    auto a = must_add(request("flow-a", "a")).id;
    auto b = must_add(request("flow-a", "b")).id;
    auto c = must_add(request("flow-a", "c")).id;
    // Gives the third task the id of the first, so that two records answer to the same id from
    // here on.
    edit_task(c, [&](QueueTaskRecord& task) { task.id = a; });

    auto const saved = settings_text();
    drain_wakeups();
    auto missing = delete_queue_task(*state, "missing");
    // A missing task answers false rather than an error, and nothing is saved or woken for it.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(scheduler_woken());
    EXPECT_EQ(settings_text(), saved);

    // A task that is stopping still has work going on, so it is refused like a running one.
    set_status(b, "stopping");
    EXPECT_EQ(delete_queue_task(*state, b).error(), "Cannot delete a running task. Stop it first.");

    // The edit visits both records with this id, and the input text picks the second. One running
    // record is enough to refuse the call, and the other stays too, so the queue keeps all three.
    edit_task(a, [](QueueTaskRecord& task) {
        if (task.input_text == "c")
            task.status = "running";
    });
    EXPECT_EQ(delete_queue_task(*state, a).error(), "Cannot delete a running task. Stop it first.");
    EXPECT_EQ(queue_ids().size(), 3u);

    // Now both records have ended, and a single call removes the two of them, leaving only the
    // stopping task.
    edit_task(a, [](QueueTaskRecord& task) { task.status = "error"; });
    auto removed = delete_queue_task(*state, a);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(queue_ids(), (std::vector<std::string> { b }));
    EXPECT_TRUE(scheduler_woken());
    EXPECT_EQ(settings_text().find(a), std::string::npos);
}

TEST_F(QueueOperationsTest, UpdateRebuildsAndRequeues)
{
    auto task = must_add(request("flow-a", "old"));
    // Fills the fields that a finished run leaves behind, so that each reset can be seen, and
    // brings the log up to its limit so that the next entry has to push one out.
    edit_task(task.id, [](QueueTaskRecord& stored) {
        stored.status = "completed";
        stored.started_at = 5;
        stored.finished_at = 6;
        stored.error = "old error";
        stored.result = { { "out", 1 } };
        while (stored.logs.size() < QUEUE_TASK_LOG_LIMIT)
            stored.logs.push_back({ 1, "info", "filler", "filler" });
    });
    // The entry at index 1 is the second oldest. The update adds one line to a full log, which
    // drops index 0 and makes this entry the first.
    auto const first_log = must_get(task.id).logs.at(1);

    drain_wakeups();
    auto updated = update_queue_task(*state, task.id, request("browser-flow", "new"));
    ASSERT_TRUE(updated) << updated.error();
    // The id and creation time survive although the workflow, name and input are replaced, so
    // links to the task keep working.
    EXPECT_EQ(updated->id, task.id);
    EXPECT_EQ(updated->created_at, task.created_at);
    EXPECT_EQ(updated->workflow_name, "Browser Flow");
    EXPECT_EQ(updated->input_text, "new");
    EXPECT_EQ(updated->status, "queued");
    EXPECT_FALSE(updated->started_at);
    EXPECT_FALSE(updated->finished_at);
    EXPECT_FALSE(updated->error);
    EXPECT_TRUE(updated->result.is_null());
    EXPECT_EQ(updated->detail, "Queued and waiting for scheduler.");
    ASSERT_EQ(updated->logs.size(), QUEUE_TASK_LOG_LIMIT);
    EXPECT_EQ(updated->logs.front(), first_log);
    EXPECT_EQ(updated->logs.back().stage, "updated");
    EXPECT_EQ(updated->logs.back().detail, "Task updated and re-queued.");
    EXPECT_TRUE(scheduler_woken());

    auto const before = must_get(task.id);
    // The new request is checked before the stored task is touched, so a bad one costs nothing.
    EXPECT_EQ(update_queue_task(*state, task.id, request("nope", "x")).error(), "Workflow not found: nope");
    EXPECT_EQ(must_get(task.id), before);

    set_status(task.id, "running");
    EXPECT_EQ(update_queue_task(*state, task.id, request("flow-a", "x")).error(), "Cannot edit a running task.");
    EXPECT_EQ(update_queue_task(*state, "missing", request("flow-a", "x")).error(), "Queue task not found: missing");
}

TEST_F(QueueOperationsTest, OutcomesOfARun)
{
    auto task = must_add(request("flow-a", "a")).id;
    set_status(task, "running");
    // A stored result is put in place first, to show that a failure keeps it and a completion
    // replaces it.
    edit_task(task, [](QueueTaskRecord& stored) { stored.result = { { "kept", true } }; });
    drain_wakeups();

    struct Case {
        std::string message;
        std::string status;
        std::string level;
        std::string stage;
    };
    // The stop message is matched exactly: with one leading space the same words count as an
    // ordinary error.
    std::vector<Case> const cases = {
        { "Workflow stopped by user.", "stopped", "warn", "stopped" },
        { " Workflow stopped by user.", "error", "error", "failed" },
        { "Runner error: boom", "error", "error", "failed" },
    };
    // The same task fails three times and then completes, with no reset in between, so an outcome
    // is recorded whatever status an earlier one left.
    for (auto const& test : cases) {
        auto failed = fail_queue_task(*state, task, test.message);
        ASSERT_TRUE(failed) << failed.error();
        EXPECT_EQ(failed->status, test.status);
        EXPECT_EQ(failed->error, test.message);
        EXPECT_TRUE(failed->finished_at);
        EXPECT_EQ(failed->result, (nlohmann::json { { "kept", true } }));
        EXPECT_EQ(failed->logs.back().level, test.level);
        EXPECT_EQ(failed->logs.back().stage, test.stage);
        EXPECT_EQ(failed->logs.back().detail, test.message);
    }

    // Completing without output clears the result kept so far, along with the error of the last
    // failure.
    auto completed = complete_queue_task(*state, task, std::nullopt);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->status, "completed");
    EXPECT_TRUE(completed->result.is_null());
    EXPECT_FALSE(completed->error);
    EXPECT_EQ(completed->logs.back().detail, "Task completed successfully.");
    auto with_output = complete_queue_task(*state, task, nlohmann::json { { "image", "a.png" } });
    ASSERT_TRUE(with_output);
    EXPECT_EQ(with_output->result, (nlohmann::json { { "image", "a.png" } }));
    // Outcomes are saved at once, unlike the runtime log lines tested further down.
    EXPECT_NE(settings_text().find("a.png"), std::string::npos);

    // Recording an outcome never wakes the scheduler.
    EXPECT_FALSE(scheduler_woken());
    EXPECT_EQ(complete_queue_task(*state, "missing", std::nullopt).error(), "Queue task not found: missing");
    EXPECT_EQ(fail_queue_task(*state, "missing", "x").error(), "Queue task not found: missing");
}

TEST_F(QueueOperationsTest, WaitingReasonIsLoggedOncePerReason)
{
    auto task = must_add(request("flow-a", "a")).id;
    drain_wakeups();
    // The answer has two layers: the outer one tells whether the call worked, the inner one is
    // empty when nothing had to change. Both are checked before the record is read.
    auto first = mark_queue_task_waiting(*state, task, "Waiting because profile is busy: One.");
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->detail, "Waiting because profile is busy: One.");
    // The same reason on a task that is already queued changes nothing. The log stays at two
    // entries, one from queuing and one from the first wait, however often the scheduler tries.
    auto again = mark_queue_task_waiting(*state, task, "Waiting because profile is busy: One.");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(must_get(task).logs.size(), 2u);

    // A pending task is brought to "queued" even when its detail already reads the reason.
    set_status(task, "pending");
    auto pending = mark_queue_task_waiting(*state, task, "Waiting because profile is busy: One.");
    ASSERT_TRUE(pending);
    ASSERT_TRUE(*pending);
    EXPECT_EQ((*pending)->status, "queued");

    // A running task given back keeps nothing of its start.
    edit_task(task, [](QueueTaskRecord& stored) {
        stored.status = "running";
        stored.started_at = 9;
    });
    // The reason is the same as before, but the status differs, so this counts as a change and not
    // as a repeat.
    auto returned = mark_queue_task_waiting(*state, task, "Waiting because profile is busy: One.");
    ASSERT_TRUE(returned && *returned);
    EXPECT_EQ((*returned)->status, "queued");
    EXPECT_FALSE((*returned)->started_at);

    // A missing task gives an empty answer here, not the error that complete and fail give.
    auto missing = mark_queue_task_waiting(*state, "missing", "x");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(scheduler_woken());
}

TEST_F(QueueOperationsTest, RuntimeLogReachesTheFileOnlyWithTheNextSave)
{
    auto task = must_add(request("flow-a", "a"));
    // The line is added in memory only, so progress does not cost a write each time; it would be
    // lost if the state ended before the next save.
    auto appended = append_queue_task_runtime_log(*state, task.id, "info", "item", "Prompt #1 completed.");
    ASSERT_TRUE(appended);
    ASSERT_TRUE(*appended);
    EXPECT_EQ((*appended)->logs.back().detail, "Prompt #1 completed.");
    EXPECT_EQ(settings_text().find("Prompt #1 completed."), std::string::npos);

    // Adding an unrelated task saves the whole queue, and the waiting line goes out with it.
    must_add(request("flow-a", "b"));
    EXPECT_NE(settings_text().find("Prompt #1 completed."), std::string::npos);

    auto missing = append_queue_task_runtime_log(*state, "missing", "info", "item", "x");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(QueueOperationsTest, BrokenQueueLockRefusesEveryOperation)
{
    // The task is added while the lock still works, so the calls below use a real id and can fail
    // only because of the lock.
    auto task = must_add(request("flow-a", "a")).id;
    break_queue_lock();
    std::string const broken = "Failed to lock queue tasks";
    EXPECT_EQ(add_queue_task(*state, request("flow-a", "b")).error(), broken);
    EXPECT_EQ(get_queue_task(*state, task).error(), broken);
    EXPECT_EQ(queue_snapshot(*state).error(), broken);
    EXPECT_EQ(queue_summary_snapshot(*state).error(), broken);
    EXPECT_EQ(move_queue_task(*state, task, 0).error(), broken);
    EXPECT_EQ(stop_queue_task(*state, task).error(), broken);
    EXPECT_EQ(retry_queue_task(*state, task).error(), broken);
    EXPECT_EQ(delete_queue_task(*state, task).error(), broken);
    EXPECT_EQ(update_queue_task(*state, task, request("flow-a", "b")).error(), broken);
    EXPECT_EQ(complete_queue_task(*state, task, std::nullopt).error(), broken);
    EXPECT_EQ(fail_queue_task(*state, task, "x").error(), broken);
    // The two calls that answer empty for a missing task must report a broken lock as an error, or
    // a caller would take it for a deleted task.
    EXPECT_EQ(mark_queue_task_waiting(*state, task, "x").error(), broken);
    EXPECT_EQ(append_queue_task_runtime_log(*state, task, "info", "x", "y").error(), broken);
}

}
