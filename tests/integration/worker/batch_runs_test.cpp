/*
 * Runs image batches through the live, multi-profile and plain entry points against a scripted
 * worker, and checks what comes back, what is reported and what stays registered. Prompts double
 * as the script: a "#standin:" directive inside one makes the worker fail, hang or send malformed
 * output. A live run registers its profiles, reads the worker's event lines, passes them to the
 * queue log and the UI, and releases the registration at the end. Tests that need to see the
 * registration itself swap in wrapped registry calls, and the stop tests put the run on a second
 * thread so the test thread can interrupt it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "image_run_fixture.h"
#include "worker/active_runs.h"
#include "worker/batch_runs.h"
#include "worker/worker_lines.h"

using namespace zolta;

namespace {

// Adds two profiles and request builders to the shared worker fixture. The profile directories are
// fixed under the temporary directory because tests later compare them with the profileDir the
// worker reports.
class BatchRunTest : public ImageRunFixture {
protected:
    void SetUp() override
    {
        ImageRunFixture::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the profiles would be added to a half-built fixture.
        if (HasFatalFailure())
            return;
        add_profile("p1", (temp / "profiles" / "one").string());
        add_profile("p2", (temp / "profiles" / "two").string(), "vi-VN");
    }

    // Fields not set here keep the request's defaults; a test that needs another workflow changes
    // the returned copy before running it.
    WhiskBatchRunRequest live_request(std::vector<std::string> prompts, std::string profile_id = "p1") const
    {
        WhiskBatchRunRequest request;
        request.prompts = std::move(prompts);
        request.profile_id = std::move(profile_id);
        request.save_dir = (temp / "out").string();
        return request;
    }

    // The ids go in exactly as given, repeats and order included, because both matter to how
    // prompts are spread over profiles.
    MultiProfileBatchRunRequest multi_request(std::vector<std::string> prompts, std::vector<std::string> profile_ids) const
    {
        MultiProfileBatchRunRequest request;
        request.prompts = std::move(prompts);
        request.profile_ids = std::move(profile_ids);
        request.save_dir = (temp / "out").string();
        return request;
    }

    // Both lookups must succeed and find nothing. A lookup that fails counts as not empty, so a
    // broken registry cannot pass for a released one.
    bool registry_is_empty()
    {
        auto held = list_active_workflow_profile_ids(*state);
        auto unscoped = has_unscoped_active_workflow_run(*state);
        // Each result is tested before it is dereferenced, so the order of these operands matters.
        return held && held->empty() && unscoped && !*unscoped;
    }

    // The run's outcome, once it has ended.
    template<typename T>
    T finish_run(std::future<T>& running)
    {
        return running.get();
    }

    bool worker_saw(std::string_view path) const
    {
        // The blanks on both sides make this a whole-path match. Without the trailing one, a
        // logged "/execute-workflow-batch-stream" would also satisfy a search for
        // "/execute-workflow-batch".
        return worker->log_text().find(std::string(" ") + std::string(path) + " ") != std::string::npos;
    }

    // The stand-in logs a request after its reply has gone out, so a request the test knows was answered may
    // reach the log a moment later.
    bool worker_logged(std::string_view path) const
    {
        // The log is looked at before the clock, so a request already logged succeeds at once, and
        // a missing one costs the full patience before the result is false.
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (!worker_saw(path)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

// Registry calls that count the releases and report each registration.
struct CountingCalls {
    // Atomic because the run may release on a std::async thread while the test thread owns this
    // object.
    std::atomic<int> finishes { 0 };
    // Can be fulfilled once: a second successful registration through the same object would throw
    // std::future_error, so a test uses one CountingCalls for one run.
    std::promise<ActiveWorkflowRun> registered;

    // Wraps the real registry calls rather than replacing them, so conflicts, stops and releases
    // behave as usual. The returned callbacks hold a pointer to this object, which therefore has
    // to outlive the run that uses them.
    ActiveRunCalls calls()
    {
        auto real = ActiveRunCalls::registry();
        return {
            .begin = [this, real](WorkerState& state, std::vector<std::string> const& ids, ActiveWorkflowOwner owner)
                -> Result<ActiveWorkflowRun> {
                auto run = real.begin(state, ids, std::move(owner));
                // A refused registration leaves the promise unset, so a waiting test times out
                // instead of seeing a run that does not exist.
                if (run)
                    registered.set_value(*run);
                return run;
            },
            .finish = [this, real](WorkerState& state, std::uint64_t run_id) {
                // Counted before the real release, so an attempt that fails is counted too.
                ++finishes;
                return real.finish(state, run_id);
            },
        };
    }
};

// One prompt succeeds and one fails, which shows that a failed prompt is a result of the batch and
// not an error of the run.
TEST_F(BatchRunTest, LiveBatchReportsEveryLineAndReturnsTheCompletion)
{
    RunRecorder recorder;
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state,
        live_request({ "a red fox", "#standin:fail=boom a dog" }), ActiveWorkflowOwner::queue_task("qt-1"));
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(result->workflow_id, "whisk_generate_image");
    ASSERT_EQ(result->results.size(), 2u);
    EXPECT_EQ(result->results[0].status, "done");
    EXPECT_EQ(result->results[1].status, "failed");
    EXPECT_EQ(result->results[1].workflow_id, "whisk_generate_image");

    // Two prompts give a progress and an item event apiece, then one completion closes the run: 2
    // * 2 + 1 = 5 events. The indexes used below rely on this order.
    EXPECT_EQ(recorder.event_kinds(), (std::vector<std::string> { "progress", "item", "progress", "item", "complete" }));
    for (auto const& event : recorder.events())
        EXPECT_EQ(event.name, "image-batch-progress");

    // The progress event: its six keys, then the progress record's seven keys, in their fixed order.
    auto const events = recorder.events();
    auto const& progress = events[0].payload;
    // Keys are gathered in iteration order and compared as a list, so the payload must keep
    // insertion order. A sorting JSON object would put "batchId" first and fail here.
    std::vector<std::string> keys;
    for (auto const& [key, value] : progress.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "event", "item", "progress", "batchId", "workflowId", "detail" }));
    keys.clear();
    for (auto const& [key, value] : progress.at("progress").items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "stage", "detail", "status", "index", "prompt", "workflowId", "profileDir" }));
    EXPECT_EQ(progress.at("progress").at("profileDir"), (temp / "profiles" / "one").string());
    EXPECT_EQ(progress.at("progress").at("workflowId"), "whisk_generate_image");
    EXPECT_EQ(events[4].payload.at("batchId"), result->batch_id);

    auto const entries = recorder.entries();
    ASSERT_EQ(entries.size(), 5u);
    // Log entries run parallel to the events, so entry 3 belongs to the second prompt's item
    // event. Texts count prompts from 1, while result indexes count from 0. A failed prompt is
    // logged as a warning, yet the completion line stays at info and counts both results.
    EXPECT_EQ(entries[0], (QueueLogEntry { "info", "generate", "Generating image 1/2" }));
    EXPECT_EQ(entries[1], (QueueLogEntry { "info", "item", "Prompt #1 completed." }));
    EXPECT_EQ(entries[3], (QueueLogEntry { "warn", "item", "Prompt #2 failed: boom" }));
    EXPECT_EQ(entries[4], (QueueLogEntry { "info", "worker_complete", "Worker stream completed with 2 result(s)." }));
    for (auto const& owner : recorder.owners())
        EXPECT_EQ(owner, ActiveWorkflowOwner::queue_task("qt-1"));

    EXPECT_TRUE(registry_is_empty());
}

// The completion line has already been read and emitted when the error arrives, so the run has to
// read the stream to its end before it may report success.
TEST_F(BatchRunTest, AnErrorAfterTheCompletionStillFailsTheRun)
{
    RunRecorder recorder;
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state,
        live_request({ "#standin:error_after_complete=429 a cat" }), ActiveWorkflowOwner::none());
    ASSERT_FALSE(result);
    // The returned error and the queue log carry the prefix and the code 429; the UI event's
    // detail keeps the worker's bare text.
    EXPECT_EQ(result.error(), "Worker live batch error (429): Stand-in worker error after completion");
    EXPECT_EQ(recorder.event_kinds(), (std::vector<std::string> { "progress", "item", "complete", "error" }));
    EXPECT_EQ(recorder.events().back().payload.at("detail"), "Stand-in worker error after completion");
    EXPECT_EQ(recorder.entries().back(),
        (QueueLogEntry { "error", "worker_error", "Worker live batch error (429): Stand-in worker error after completion" }));
    EXPECT_TRUE(registry_is_empty());
}

// A later completion overwrites the stored one. Passing std::nullopt for the handle also shows
// that a run works with nobody listening.
TEST_F(BatchRunTest, TheLaterOfTwoCompletionsIsReturned)
{
    auto result = run_workflow_batch_live_internal(std::nullopt, *state, live_request({ "#standin:complete_twice x" }),
        ActiveWorkflowOwner::none());
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->batch_id.ends_with("-again")) << result->batch_id;
}

TEST_F(BatchRunTest, StreamShapesThatEndWithoutACompletionOrWithABadLineFail)
{
    // Lines past the room of the worker's JSON, in nesting and in length.
    auto const nested_past = fmt::format("#standin:bad_line=\"{}{}\" x", std::string(WORKER_JSON_MAX_DEPTH + 1, '['),
        std::string(WORKER_JSON_MAX_DEPTH + 1, ']'));
    // One byte past the limit is the smallest length that must be refused. The prompt itself stays
    // short; the worker produces the long line.
    auto const long_line = fmt::format("#standin:long_line_bytes={} x", WORKER_LINE_MAX_BYTES + 1);
    // The table below stores raw pointers, so these strings are kept in named locals that live
    // until the loop is done.
    auto const unreadable_long_line = unreadable_run_output(worker_line_too_long_reason());
    struct Case {
        char const* prompt;
        char const* error_start;
    };
    // Expected texts are prefixes, since some go on with parser or transport wording. The two
    // worker errors differ in form: a refused request gives "Worker live batch error: quota",
    // while an error event inside the stream adds its code, as in "(503)".
    Case const cases[] = {
        // The completion is the last line and lacks its line feed, so it is never read.
        { "#standin:no_final_newline x", "Worker live batch stream ended without completion result" },
        { "#standin:bad_line x", "Invalid live batch event: " },
        { nested_past.c_str(), "The run's output could not be read: recursion limit exceeded" },
        { long_line.c_str(), unreadable_long_line.c_str() },
        { "#standin:abort_after=1 x", "Failed to read live batch stream: " },
        { "#standin:status=500 #standin:body=quota x", "Worker live batch error: quota" },
        { "#standin:error_event=503 x", "Worker live batch error (503): Stand-in worker error at prompt #1" },
    };
    // The cases share one state and profile p1, so a run that kept its registration would make the
    // following case fail as a conflict instead of with its own error.
    for (auto const& test : cases) {
        auto result = run_workflow_batch_live_internal(std::nullopt, *state, live_request({ test.prompt }),
            ActiveWorkflowOwner::none());
        ASSERT_FALSE(result) << test.prompt;
        EXPECT_TRUE(result.error().starts_with(test.error_start)) << result.error();
        EXPECT_TRUE(registry_is_empty()) << test.prompt;
    }
}

// Chunks of 7 bytes cut the event lines at arbitrary places, so lines have to be reassembled
// before parsing. The blank lines add no events: one prompt still gives 2 + 1 = 3.
TEST_F(BatchRunTest, CrlfLinesAndBlankLinesAreReadNormally)
{
    RunRecorder recorder;
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state,
        live_request({ "#standin:crlf #standin:blank_lines #standin:chunk_bytes=7 x" }), ActiveWorkflowOwner::none());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(recorder.event_kinds(), (std::vector<std::string> { "progress", "item", "complete" }));
}

// The missing stream route makes the run fall back to the plain batch request. The recorder is
// attached, yet it receives nothing, so a caller must take the outcome from the returned result.
TEST_F(BatchRunTest, AWorkerWithoutTheStreamRouteGetsThePlainBatchSilently)
{
    RunRecorder recorder;
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state,
        live_request({ "#standin:stream_route_missing a", "b" }), ActiveWorkflowOwner::queue_task("qt-2"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->results.size(), 2u);
    EXPECT_TRUE(worker_logged("/execute-workflow-batch"));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_TRUE(recorder.entries().empty());
    EXPECT_TRUE(registry_is_empty());

    // The multi-profile run has no fallback.
    auto multi = run_workflow_batch_multi_profile_live_internal(recorder.handle(), *state,
        multi_request({ "#standin:stream_route_missing a" }, { "p1" }), ActiveWorkflowOwner::none());
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error(), "Multi-profile worker error: Not Found");
    EXPECT_TRUE(recorder.events().empty());
}

TEST_F(BatchRunTest, AConflictingRegistrationSendsNothingToTheWorker)
{
    // Occupies p1 by hand, standing for a queue task that is still running while the two runs
    // below try to start.
    auto queue_run = begin_active_workflow_run(*state, { "p1" }, ActiveWorkflowOwner::queue_task("qt-3"));
    ASSERT_TRUE(queue_run);

    RunRecorder recorder;
    // Were the request sent, the worker would refuse it with another message.
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state,
        live_request({ "#standin:status=500 x" }), ActiveWorkflowOwner::none());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Another workflow is already running for profile p1.");

    // The free profile p2 comes first, yet the run is refused as a whole and the message names p1,
    // the one that conflicts.
    auto multi = run_workflow_batch_multi_profile_live_internal(recorder.handle(), *state,
        multi_request({ "#standin:status=500 x" }, { "p2", "p1" }), ActiveWorkflowOwner::none());
    ASSERT_FALSE(multi);
    EXPECT_EQ(multi.error(), "Another workflow is already running for profile p1.");

    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(worker_saw("/execute-workflow-batch-stream"));
    EXPECT_FALSE(worker_saw("/execute-workflow-multi-profile-stream"));
    // No run owns this registration, so the test has to release it itself.
    ASSERT_TRUE(finish_active_workflow_run(*state, queue_run->run_id));
}

TEST_F(BatchRunTest, AStopDuringTheStreamEndsTheRunAndReleasesItOnce)
{
    RunRecorder recorder;
    CountingCalls counting;
    // The worker sends one event and then says nothing more until the client leaves.
    auto running = std::async(std::launch::async, [&] {
        return run_workflow_batch_live_internal(recorder.handle(), *state, live_request({ "#standin:hang_after=1 x" }),
            ActiveWorkflowOwner::queue_task("qt-4"), counting.calls());
    });
    // The first event proves that the run is registered and reading, so the stop cannot come too
    // early. This is an EXPECT because an early return would destroy the std::async future, whose
    // destructor waits for a run nobody has stopped yet.
    EXPECT_TRUE(recorder.wait_for_events(1));
    auto stopped = stop_queue_task_run(*state, "qt-4");
    EXPECT_TRUE(stopped && *stopped);

    auto result = finish_run(running);
    ASSERT_FALSE(result);
    // Stopping breaks off the stream, but the caller gets the stop text rather than a read error,
    // and no error event follows the single progress event.
    EXPECT_EQ(result.error(), "Workflow stopped by user.");
    EXPECT_EQ(counting.finishes.load(), 1);
    EXPECT_EQ(recorder.event_kinds(), (std::vector<std::string> { "progress" }));
    EXPECT_TRUE(registry_is_empty());
}

// With no answer from the worker there is no event to wait for, so the registration promise tells
// the test when a stop can find the run.
TEST_F(BatchRunTest, AStopBeforeTheWorkerAnswersEndsTheRunAndReleasesItOnce)
{
    CountingCalls counting;
    auto registered = counting.registered.get_future();
    // The multi-profile run waits for an answer that never comes.
    auto running = std::async(std::launch::async, [&] {
        return run_workflow_batch_multi_profile_live_internal(std::nullopt, *state,
            multi_request({ "#standin:hang x" }, { "p1", "p2" }), ActiveWorkflowOwner::queue_task("qt-5"),
            counting.calls());
    });
    // The promise is set after the real registration has succeeded, so the stop that follows has a
    // run to find. A timeout must not return early here either, or the future's destructor would
    // wait on the hanging run.
    EXPECT_EQ(registered.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto stopped = stop_queue_task_run(*state, "qt-5");
    EXPECT_TRUE(stopped && *stopped);

    auto result = finish_run(running);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Workflow stopped by user.");
    EXPECT_EQ(counting.finishes.load(), 1);
    EXPECT_TRUE(registry_is_empty());
}

// A batch run treats an undeliverable UI event as fatal. The first event is a progress event,
// hence the wording of the error, with the emitter's own text after the colon.
TEST_F(BatchRunTest, AFailedEmitEndsTheRunWithItsOwnText)
{
    RunRecorder recorder;
    recorder.refuse_events("window closed");
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state, live_request({ "x" }),
        ActiveWorkflowOwner::none());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to emit batch runtime progress event: window closed");
    // The queue log got the line before the UI event failed.
    EXPECT_EQ(recorder.entries().size(), 1u);
    EXPECT_TRUE(registry_is_empty());
}

TEST_F(BatchRunTest, AFailedReleaseReplacesTheRunsResult)
{
    RunRecorder recorder;
    // The hook fires inside the run, once registration has succeeded, so the release is the step
    // that meets the broken lock. Its error is returned in place of the batch result.
    recorder.on_event([&] { state->active_workflow_runs().break_for_testing(); });
    auto result = run_workflow_batch_live_internal(recorder.handle(), *state, live_request({ "x" }),
        ActiveWorkflowOwner::none());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to lock active workflow runs");
}

// The profile list serves two purposes: the worker gets it with repeats, as the pattern for
// spreading prompts, while the registry gets the distinct ids, since one run must not conflict
// with itself.
TEST_F(BatchRunTest, MultiProfileBatchSendsOneRecordPerEntryAndRegistersEachProfileOnce)
{
    RunRecorder recorder;
    CountingCalls counting;
    auto result = run_workflow_batch_multi_profile_live_internal(recorder.handle(), *state,
        multi_request({ "a", "b", "c" }, { "p1", "p1", "p2" }), ActiveWorkflowOwner::none(), counting.calls());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->results.size(), 3u);

    // The stand-in hands prompt i to profile i modulo the number of records it received.
    std::vector<std::string> profile_dirs;
    for (auto const& event : recorder.events()) {
        if (event.payload.at("event") == "progress")
            profile_dirs.push_back(event.payload.at("progress").at("profileDir").get<std::string>());
    }
    // With three records, prompts 0, 1 and 2 go to records 0, 1 and 2, which gives one, one, two.
    // With two records, 2 modulo 2 is 0 and the order would be one, two, one.
    auto const one = (temp / "profiles" / "one").string();
    auto const two = (temp / "profiles" / "two").string();
    // Three records, the repeated one included; without it the third prompt would go to the first profile.
    EXPECT_EQ(profile_dirs, (std::vector<std::string> { one, one, two }));

    // The run has already succeeded, so the promise is set and this get returns at once.
    auto registered = counting.registered.get_future().get();
    EXPECT_EQ(registered.profile_ids, (std::vector<std::string> { "p1", "p2" }));
    EXPECT_EQ(counting.finishes.load(), 1);
}

// The first case leaves both lists empty and so fixes the precedence: prompts are checked before
// profile ids. The last has one valid id, which does not save the request.
TEST_F(BatchRunTest, MultiProfileRequestsAreCheckedBeforeTheWorkerIsTouched)
{
    struct Case {
        std::vector<std::string> prompts;
        std::vector<std::string> profile_ids;
        char const* error;
    };
    Case const cases[] = {
        { {}, {}, "Prompts cannot be empty" },
        { {}, { "p1" }, "Prompts cannot be empty" },
        { { "x" }, {}, "profile_ids cannot be empty" },
        // Entries are matched as given: a leading blank names no profile.
        { { "x" }, { "p1", " p2" }, "Profile not found:  p2" },
    };
    for (auto const& test : cases) {
        auto result = run_workflow_batch_multi_profile_live_internal(std::nullopt, *state,
            multi_request(test.prompts, test.profile_ids), ActiveWorkflowOwner::none());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), test.error);
    }
    EXPECT_FALSE(worker_saw("/execute-workflow-multi-profile-stream"));
}

// Failed prompts come back inside a successful result, with "Generation failed" when the worker is
// given no text of its own. A refused request is different: it fails the call and yields no
// results.
TEST_F(BatchRunTest, PlainBatchReturnsFailedPromptsAsResults)
{
    WhiskBatchRunRequest request = live_request({ "#standin:fail a", "#standin:fail=nope b" });
    auto result = run_image_workflow_batch(*state, request);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->results.size(), 2u);
    EXPECT_EQ(result->results[0].error, "Generation failed");
    EXPECT_EQ(result->results[1].error, "nope");
    // Indexes start at 0, so the second prompt has index 1.
    EXPECT_EQ(result->results[1].index, 1u);

    auto refused = run_image_workflow_batch(*state, live_request({ "#standin:status=404 #standin:body=gone x" }));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Worker batch error: gone");
}

// For this workflow a blank prompt is replaced instead of being sent empty, and other prompts are
// trimmed: "  open it  " becomes "open it".
TEST_F(BatchRunTest, BrowserWorkflowBatchesSendThePlaceholderForBlankPrompts)
{
    auto request = live_request({ "  ", "  open it  " });
    request.workflow_id = "browser_automation";
    auto result = run_image_workflow_batch(*state, request);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->results.size(), 2u);
    EXPECT_EQ(result->results[0].prompt, "browser-workflow");
    EXPECT_EQ(result->results[1].prompt, "open it");
    EXPECT_EQ(result->workflow_id, "browser_automation");
}

// The emitter is called while the run is still registered, which makes it the place to try a stop
// against an active run.
TEST_F(BatchRunTest, CommandsRegisterWithoutAnOwnerAndEmitTheirEvents)
{
    std::vector<std::string> names;
    auto result = run_image_workflow_batch_live(*state,
        [&](std::string const& name, nlohmann::ordered_json) -> Result<void> {
            // No stop operation reaches a run registered without an owner.
            auto stopped = stop_queue_task_run(*state, "");
            // The call succeeds but returns false: nothing was stopped, and the run goes on to
            // deliver its progress, item and completion events.
            EXPECT_TRUE(stopped && !*stopped);
            names.push_back(name);
            return {};
        },
        live_request({ "x" }));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(registry_is_empty());
}

}

// Without a worker: the plain batch starts the worker before it looks at the prompts; the multi-profile run
// refuses empty lists first.
class BatchRunWithoutWorkerTest : public StateFixture {};

TEST_F(BatchRunWithoutWorkerTest, EmptyPromptListsMeetTheWorkerCheckInTheirOwnOrder)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    // Nothing listens on the fixed port and no worker entry exists, so starting the worker fails.
    WhiskBatchRunRequest request;
    // The request is left unfilled, so its prompts are empty too. Getting some other error shows
    // that the worker check came first; the startup text itself is not pinned.
    auto plain = run_image_workflow_batch(*state, request);
    ASSERT_FALSE(plain);
    EXPECT_NE(plain.error(), "Prompts cannot be empty");

    MultiProfileBatchRunRequest multi;
    // The same state still has no worker, yet the prompts error comes back, so this path validates
    // its lists before it tries to start one.
    auto refused = run_workflow_batch_multi_profile_live_internal(std::nullopt, *state, multi, ActiveWorkflowOwner::none());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Prompts cannot be empty");
}
