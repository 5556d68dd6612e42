/*
 * Exercises the registry of active workflow runs held in the worker state. A run is registered for
 * a set of profiles, or for none, which makes it unscoped and in conflict with any other run. A
 * stop finds runs by owner and only signals them; the profiles stay held until finish removes the
 * run and wakes the queue. The tests follow that order of begin, stop and finish, and also cover
 * simultaneous callers and a broken lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/state_fixture.h"
#include "support/timing_slack.h"
#include "worker/active_runs.h"

using namespace zolta;
using Ids = std::vector<std::string>;

namespace {

// Gives a test its own worker state with an empty queue notifier, plus short forms for registering
// runs and reading the held profiles.
class ActiveRunsTest : public StateFixture {
protected:
    void SetUp() override
    {
        state = create_state();
        ASSERT_TRUE(state);
        drain_queue_wakeups();
    }

    // Takes any stored wake-up, so that the next check sees only what the code under test sent.
    void drain_queue_wakeups() { state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }
    // The zero timeout makes this a poll, but a successful one also takes the wake-up. A second
    // call answers false until something wakes the queue again, so call it once for each expected
    // wake-up.
    bool queue_was_woken() { return state->queue_notify()->wait_for(std::chrono::milliseconds(0)); }

    // Uses EXPECT because a googletest ASSERT cannot be used in a function that returns a value.
    // On failure the caller gets a default run, and the test goes on with the failure recorded.
    ActiveWorkflowRun begin_ok(Ids const& ids, ActiveWorkflowOwner owner = ActiveWorkflowOwner::none())
    {
        auto run = begin_active_workflow_run(*state, ids, std::move(owner));
        EXPECT_TRUE(run) << run.error();
        return run ? *run : ActiveWorkflowRun {};
    }

    // A failed listing becomes the list "<error>", so it cannot pass for an empty registry in a
    // comparison.
    Ids held_ids() { return list_active_workflow_profile_ids(*state).value_or(Ids { "<error>" }); }

    std::shared_ptr<WorkerState> state;
};

TEST_F(ActiveRunsTest, RegistrationConflicts)
{
    struct Case {
        char const* name;
        std::vector<Ids> registered;
        Ids requested;
        // The profile the refusal names; nothing when the registration succeeds.
        std::optional<std::string> refused_for;
    };
    // Ids are trimmed, blanks dropped and repeats merged before the check, so a list of blanks is
    // an unscoped request. A refusal names the first id of the run in the way: a request for "a"
    // and "b" against a run holding "c" and "b" reports "c", although "b" is the shared one. An
    // unscoped run has no id to name and is reported as "current execution".
    Case const cases[] = {
        { "free registry, ids normalised", {}, { "a", " a ", "", "\t" }, std::nullopt },
        { "disjoint profiles", { { "a" } }, { "b" }, std::nullopt },
        { "ids compared exactly", { { "A" } }, { "a" }, std::nullopt },
        { "unscoped run when nothing is registered", {}, {}, std::nullopt },
        { "unscoped run blocks a named one", { {} }, { "b" }, "current execution" },
        { "unscoped request is refused by any run", { { "x", "y" } }, {}, "x" },
        { "blank ids make an unscoped request", { { "x" } }, { " ", "" }, "x" },
        { "the registered run's first id is named, not the shared one", { { "c", "b" } }, { "a", "b" }, "c" },
        { "the same profile", { { "a" } }, { " a" }, "a" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The rows share one state, so the registry is emptied first; a run left by an earlier row
        // would cause false conflicts.
        ASSERT_TRUE(state->active_workflow_runs().set({}));
        for (auto const& ids : test.registered)
            begin_ok(ids);
        // Taken after the setup runs and before the request, to prove that a refusal leaves the
        // registry as it was.
        Ids const before = held_ids();

        auto run = begin_active_workflow_run(*state, test.requested, ActiveWorkflowOwner::none());
        if (test.refused_for) {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error(), "Another workflow is already running for profile " + *test.refused_for + ".");
            EXPECT_EQ(held_ids(), before);
            EXPECT_EQ(state->active_workflow_runs().snapshot()->size(), test.registered.size());
        } else {
            ASSERT_TRUE(run) << run.error();
            EXPECT_EQ(state->active_workflow_runs().snapshot()->size(), test.registered.size() + 1);
        }
    }
}

TEST_F(ActiveRunsTest, RegisteredRecordSharesItsStopStateWithTheRegistry)
{
    auto run = begin_ok({ " a ", "b", "a" }, ActiveWorkflowOwner::queue_task("qt-1"));
    // Ids keep the order in which they first appear: " a ", "b", "a" becomes "a", "b".
    EXPECT_EQ(run.profile_ids, (Ids { "a", "b" }));
    EXPECT_EQ(run.owner, ActiveWorkflowOwner::queue_task("qt-1"));
    EXPECT_FALSE(run.stop_requested());

    auto registered = state->active_workflow_runs().snapshot();
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->count(run.run_id), 1u);
    // The stop is requested on the snapshot's record, not on the run returned by begin. Seeing it
    // there proves that the copies share one stop state, which is what lets a stop reach a run
    // already handed out.
    registered->at(run.run_id).request_stop();
    EXPECT_TRUE(run.stop_requested());
}

TEST_F(ActiveRunsTest, RefusedAttemptsUseUpRunIds)
{
    auto first = begin_ok({ "a" });
    EXPECT_FALSE(begin_active_workflow_run(*state, { "a" }, ActiveWorkflowOwner::none()));
    EXPECT_FALSE(begin_active_workflow_run(*state, {}, ActiveWorkflowOwner::none()));
    auto next = begin_ok({ "b" });
    // The two refusals took the ids first + 1 and first + 2. Ids are therefore unique but not
    // gapless and say nothing about how many runs were admitted.
    EXPECT_EQ(next.run_id, first.run_id + 3);
}

TEST_F(ActiveRunsTest, ConcurrentRegistrationsForOneProfileAdmitOne)
{
    constexpr int ATTEMPTS = 8;
    std::atomic<int> admitted { 0 };
    {
        // The inner braces matter: leaving them destroys the jthreads, which joins them, so the
        // counts below are read after the last attempt has ended.
        std::vector<std::jthread> callers;
        for (int caller = 0; caller < ATTEMPTS; ++caller) {
            callers.emplace_back([&, caller] {
                // Even callers ask for "shared" alone, odd ones for an own id as well, so any two
                // requests overlap and only one can win whatever the timing. The caller number is
                // captured by value because the loop changes it while threads run.
                Ids ids = caller % 2 == 0 ? Ids { "shared" } : Ids { "own-" + std::to_string(caller), "shared" };
                if (begin_active_workflow_run(*state, ids, ActiveWorkflowOwner::none()))
                    ++admitted;
            });
        }
    }
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(state->active_workflow_runs().snapshot()->size(), 1u);
    // The counter starts at 1 and the eight attempts take one id apiece, refused or not, which
    // leaves it at 9.
    EXPECT_EQ(state->next_run_id().load(), 1u + ATTEMPTS);
}

TEST_F(ActiveRunsTest, UnscopedRunBlocksEverythingUntilItFinishes)
{
    auto unscoped = begin_ok({});
    // Compared with a bool rather than tested for truth: a plain test of the result would only
    // tell whether the call succeeded, not what it answered.
    EXPECT_EQ(has_unscoped_active_workflow_run(*state), true);
    EXPECT_FALSE(begin_active_workflow_run(*state, { "a" }, ActiveWorkflowOwner::none()));
    EXPECT_FALSE(begin_active_workflow_run(*state, {}, ActiveWorkflowOwner::none()));

    ASSERT_TRUE(finish_active_workflow_run(*state, unscoped.run_id));
    EXPECT_EQ(has_unscoped_active_workflow_run(*state), false);
    begin_ok({ "a" });
    EXPECT_EQ(has_unscoped_active_workflow_run(*state), false);
}

TEST_F(ActiveRunsTest, HeldProfilesAreSortedByByteValue)
{
    begin_ok({ "b", "a" });
    begin_ok({ "\xC3\xA9", "Z" });
    begin_ok({ "c" });
    // The list merges the ids of the three runs. Upper case sorts before lower case, and the
    // two-byte letter comes last because its first byte, 0xC3, counts as unsigned and is above
    // ASCII.
    EXPECT_EQ(held_ids(), (Ids { "Z", "a", "b", "c", "\xC3\xA9" }));
}

TEST_F(ActiveRunsTest, FinishingWakesTheQueue)
{
    auto run = begin_ok({ "a" });
    // Registering alone must not wake the queue; only finishing does, as it may free a profile.
    EXPECT_FALSE(queue_was_woken());

    ASSERT_TRUE(finish_active_workflow_run(*state, run.run_id));
    EXPECT_TRUE(queue_was_woken());
    EXPECT_EQ(held_ids(), Ids {});
    // Succeeds only because finishing released the profile.
    begin_ok({ "a" });

    // An id that is not registered is no error and still wakes the queue.
    ASSERT_TRUE(finish_active_workflow_run(*state, 987654));
    EXPECT_TRUE(queue_was_woken());
    EXPECT_EQ(held_ids(), Ids { "a" });
}

TEST_F(ActiveRunsTest, StopsReachOnlyTheRunsOfTheirOwner)
{
    auto task_run = begin_ok({ "a" }, ActiveWorkflowOwner::queue_task("qt-1"));
    auto other_task = begin_ok({ "b" }, ActiveWorkflowOwner::queue_task("qt-2"));
    auto ui_run = begin_ok({ "c" }, ActiveWorkflowOwner::none());

    // Owner kind and id must both match exactly: the right id under the wrong kind, or in other
    // letter case, finds nothing. Asking for the none() owner stops nothing, even though the third
    // run was registered with it.
    EXPECT_EQ(stop_rest_workflow_run(*state, "qt-1"), false);
    EXPECT_EQ(stop_queue_task_run(*state, "QT-1"), false);
    EXPECT_EQ(stop_active_workflow_runs(*state, ActiveWorkflowOwner::none()), false);
    EXPECT_FALSE(task_run.stop_requested());

    EXPECT_EQ(stop_queue_task_run(*state, "qt-1"), true);
    EXPECT_TRUE(task_run.stop_requested());
    // A stop also leaves a wake-up stored in the notifier, so a run that begins to wait only
    // afterwards still returns at once.
    EXPECT_TRUE(task_run.stop_notify->wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(other_task.stop_requested());
    EXPECT_FALSE(ui_run.stop_requested());

    // A stopped run keeps its profiles until it finishes itself.
    EXPECT_EQ(held_ids(), (Ids { "a", "b", "c" }));
    EXPECT_FALSE(begin_active_workflow_run(*state, { "a" }, ActiveWorkflowOwner::none()));
    ASSERT_TRUE(finish_active_workflow_run(*state, task_run.run_id));
    EXPECT_EQ(held_ids(), (Ids { "b", "c" }));
    // With the run gone, a stop answers false, which is not an error.
    EXPECT_EQ(stop_queue_task_run(*state, "qt-1"), false);
}

TEST_F(ActiveRunsTest, StopWakesARunWaitingOnItsNotifier)
{
    auto run = begin_ok({ "a" }, ActiveWorkflowOwner::rest_workflow_run("api_1"));
    // The thread may begin waiting before or after the stop; the stored wake-up makes both orders
    // work. It holds a copy of the run, which shares the notifier, and is joined when the test
    // ends.
    std::jthread waiting([run] {
        EXPECT_TRUE(run.stop_notify->wait_for(EVENT_PATIENCE));
        EXPECT_TRUE(run.stop_requested());
    });
    EXPECT_EQ(stop_rest_workflow_run(*state, "api_1"), true);
}

TEST_F(ActiveRunsTest, BrokenRegistryLock)
{
    // Registered before the lock is broken, as no run could be added afterwards.
    auto run = begin_ok({ "a" });
    state->active_workflow_runs().break_for_testing();
    std::string const broken = "Failed to lock active workflow runs";

    EXPECT_EQ(begin_active_workflow_run(*state, { "b" }, ActiveWorkflowOwner::none()).error(), broken);
    EXPECT_EQ(finish_active_workflow_run(*state, run.run_id).error(), broken);
    // Checked right after the failed finish: nothing was released, so the queue must not be woken.
    EXPECT_FALSE(queue_was_woken());
    EXPECT_EQ(stop_queue_task_run(*state, "qt-1").error(), broken);
    EXPECT_EQ(has_unscoped_active_workflow_run(*state).error(), broken);
    EXPECT_EQ(list_active_workflow_profile_ids(*state).error(), broken);
}

}
