/*
 * Checks how a worker stream event is turned into a report on a running batch: a log entry, a
 * payload for the web UI, a text to use if emitting fails, and, where they apply, a completion or
 * a run error. Each test first parses a JSON line into an event and then describes it with a
 * workflow id and a set of texts. Items and progress leave the run open, a complete event fills
 * the completion, and an error event fills the run error. The set of texts changes the error
 * wording between the two kinds of batch.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "worker/batch_progress_event.h"

using namespace zolta;

namespace {

// Uses a non-fatal check because the ASSERT macros return without a value and so cannot be used in
// a function that returns one. After a failed read the caller goes on with a default event, and
// the test is already marked as failed.
WorkerBatchStreamEvent read_event(std::string const& line)
{
    auto event = read_worker_batch_stream_event(line);
    EXPECT_TRUE(event) << event.error();
    return event ? *event : WorkerBatchStreamEvent {};
}

// `error_json` is inserted as raw JSON, so a caller passes null bare and a string with its own
// quotes. `status` goes between quotes unescaped and must not hold a quote or a backslash.
std::string item_line(int index, std::string const& status, std::string const& error_json)
{
    return R"({"type":"item","item":{"index":)" + std::to_string(index) + R"(,"task_id":"t1","status":")" + status
        + R"(","prompt":"a cat","image_path":"/x.png","preview_data_url":"","logs":["l1"],"error":)" + error_json
        + "}}";
}

TEST(BatchStreamEventReport, ItemsAreLoggedBySuccessAndCarriedAsUiItems)
{
    struct Case {
        int index;
        char const* status;
        char const* error;
        char const* level;
        char const* message;
    };
    // The log counts prompts from one while the worker counts from zero, so index 2 is logged as
    // #3. The status decides the level after trimming and ignoring case. A failed item shows its
    // error text, or falls back to the status word when the error is null.
    Case const cases[] = {
        { 2, " Done ", "null", "info", "Prompt #3 completed." },
        { 0, "failed", "null", "warn", "Prompt #1 failed: failed" },
        { 4, "failed", "\"quota exceeded\"", "warn", "Prompt #5 failed: quota exceeded" },
        // A success word wins over an error text that the worker left in place.
        { 1, "ok", "\"stale\"", "info", "Prompt #2 completed." },
    };
    for (auto const& test : cases) {
        auto report = describe_batch_stream_event(read_event(item_line(test.index, test.status, test.error)), "wf-1",
            LIVE_BATCH_TEXTS);
        EXPECT_EQ(report.log, (QueueLogEntry { test.level, "item", test.message })) << test.status;
        // Stops here if there is no item, because the next lines dereference it.
        ASSERT_TRUE(report.payload.item);
        EXPECT_EQ(report.payload.item->workflow_id, "wf-1");
        // The status is passed on unchanged: " Done " keeps its blanks in the payload even though
        // the log entry treats it as a success.
        EXPECT_EQ(report.payload.item->status, test.status);
        // The braces are still an unfilled placeholder in the report.
        EXPECT_EQ(report.emit_failure, "Failed to emit batch progress event: {}");
        EXPECT_FALSE(report.completion);
        EXPECT_FALSE(report.run_error);
    }
}

TEST(BatchStreamEventReport, ProgressPayloadCarriesEveryKeyInOrder)
{
    // The tag stands after the data here, so the payload must not depend on the order of keys in
    // the worker's line.
    auto report = describe_batch_stream_event(
        read_event(R"({"progress":{"stage":"login","detail":"Waiting for sign-in","status":"running","profile_dir":"/p/1"},"type":"progress"})"),
        "wf-1", LIVE_BATCH_TEXTS);
    EXPECT_EQ(report.log, (QueueLogEntry { "info", "login", "Waiting for sign-in" }));
    EXPECT_EQ(report.emit_failure, "Failed to emit batch runtime progress event: {}");
    // The outer workflowId stays null for progress; the id is carried inside the progress object
    // instead. Unused keys are written as null.
    EXPECT_EQ(json::to_json_text(report.payload),
        R"({"event":"progress","item":null,"progress":{"stage":"login","detail":"Waiting for sign-in",)"
        R"("status":"running","index":null,"prompt":null,"workflowId":"wf-1","profileDir":"/p/1"},)"
        R"("batchId":null,"workflowId":null,"detail":null})");
}

TEST(BatchStreamEventReport, CompletionKeepsTheResultAndNamesTheBatch)
{
    // One result is done and the other failed. Both count toward the "2 result(s)" in the log, and
    // the failed one does not turn the completion into a run error.
    auto report = describe_batch_stream_event(
        read_event(R"({"type":"complete","result":{"batch_id":"b-9","results":[)"
                   R"({"index":0,"task_id":"t","status":"done","prompt":"p","image_path":"","preview_data_url":"","logs":[]},)"
                   R"({"index":1,"task_id":"u","status":"failed","prompt":"q","image_path":"","preview_data_url":"","logs":[],"error":"x"}]}})"),
        "wf-1", MULTI_PROFILE_BATCH_TEXTS);
    EXPECT_EQ(report.log, (QueueLogEntry { "info", "worker_complete", "Worker stream completed with 2 result(s)." }));
    // The payload names the batch and the workflow but leaves out the results, which are handed
    // over in `completion`.
    EXPECT_EQ(json::to_json_text(report.payload),
        R"({"event":"complete","item":null,"progress":null,"batchId":"b-9","workflowId":"wf-1","detail":null})");
    ASSERT_TRUE(report.completion);
    EXPECT_EQ(report.completion->batch_id, "b-9");
    EXPECT_EQ(report.completion->workflow_id, "wf-1");
    ASSERT_EQ(report.completion->results.size(), 2u);
    EXPECT_EQ(report.completion->results[1].error, "x");
    EXPECT_FALSE(report.run_error);
}

TEST(BatchStreamEventReport, ErrorEventsEndTheRunWithTheRunsOwnWording)
{
    auto const line = std::string(R"({"type":"error","detail":"Too many requests","status_code":429})");
    // The same line is described twice with different texts, so any difference between the two
    // reports comes from the texts.
    auto live = describe_batch_stream_event(read_event(line), "wf-1", LIVE_BATCH_TEXTS);
    EXPECT_EQ(live.log, (QueueLogEntry { "error", "worker_error", "Worker live batch error (429): Too many requests" }));
    EXPECT_EQ(live.run_error, "Worker live batch error (429): Too many requests");
    EXPECT_EQ(live.emit_failure, "Failed to emit batch error event: {}");
    // The payload carries the worker's bare detail; the prefix and the status code 429 go into the
    // log entry and the run error.
    EXPECT_EQ(json::to_json_text(live.payload),
        R"({"event":"error","item":null,"progress":null,"batchId":null,"workflowId":null,"detail":"Too many requests"})");

    auto multi = describe_batch_stream_event(read_event(line), "wf-1", MULTI_PROFILE_BATCH_TEXTS);
    EXPECT_EQ(multi.run_error, "Multi-profile worker error (429): Too many requests");
    EXPECT_EQ(multi.log.message, "Multi-profile worker error (429): Too many requests");
}

}
