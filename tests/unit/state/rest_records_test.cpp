/*
 * Checks the JSON form of the REST records in both directions. Records built in memory are written
 * with to_json_text and compared, as whole strings, with literals or a golden file, so a renamed,
 * moved or missing key fails a test. Texts go through parse_record, which yields either a record
 * or an error text that is compared word for word.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/strict_json.h"
#include "state/rest_records.h"
#include "unit/json/golden.h"

using namespace zolta;
using record_tests::expect_refusals;
using record_tests::golden;
using record_tests::Refusal;

TEST(RestRecords, RunRequestHasNoRequiredKeys)
{
    auto empty = json::parse_record<RestWorkflowRunRequest>("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, RestWorkflowRunRequest {});
    // A null for the list reads like a missing key and leaves it empty; it is no type error.
    EXPECT_EQ(json::parse_record<RestWorkflowRunRequest>(R"({"prompts":null})").value(), RestWorkflowRunRequest {});

    auto filled = json::parse_record<RestWorkflowRunRequest>(
        R"({"prompts":["a","b"],"profileId":" p1 ","manualLoginTimeoutSec":90,"unknown":[1]})");
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(filled->prompts, (std::vector<std::string> { "a", "b" }));
    // The reader leaves the blanks around the id in place, so code that wants a trimmed id has to
    // trim it itself.
    EXPECT_EQ(filled->profile_id, " p1 ");

    // Turned into a generic value, the record's members come out in ascending key order.
    nlohmann::json generic(json::to_json_value(*filled));
    // The text named three known keys, yet ten come out: members without a value are written as
    // null, and `unknown` is dropped.
    EXPECT_EQ(json::dump_json(generic),
        R"({"manualLoginTimeoutSec":90,"profileId":" p1 ","prompt":null,"prompts":["a","b"],"referenceImagePath":null,)"
        R"("referenceSceneImagePath":null,"referenceStyleImagePath":null,"referenceTitleImagePath":null,"saveDir":null,)"
        R"("styleHint":null})");

    // Each text breaks one rule. A repeated key is refused even when both values agree, and -5 is
    // refused instead of wrapping round to a huge unsigned number.
    Refusal const cases[] = {
        { R"({"prompt":"a","prompt":"a"})", "duplicate field `prompt`" },
        { R"({"prompts":"a"})", "invalid type: string \"a\", expected a sequence" },
        { R"({"manualLoginTimeoutSec":-5})", "invalid value: integer `-5`, expected u64" },
        { R"({"profileId":1})", "invalid type: integer `1`, expected a string" },
        { R"([])", "invalid type: sequence, expected struct RestWorkflowRunRequest" },
    };
    expect_refusals<RestWorkflowRunRequest>(cases);
}

TEST(RestRecords, UnfinishedFlowJobWritesNulls)
{
    // The inputs are given as prompt, then a, but come out as a, then prompt, because a generic
    // JSON object sorts its keys. The record's own members keep a fixed order that is not
    // alphabetical.
    FlowJobRecord job {
        .id = "fj_1",
        .flow_id = "chatgpt-ask",
        .status = "queued",
        .inputs = nlohmann::json::parse(R"({"prompt":"hi","a":[]})"),
        .profile_id = std::nullopt,
        .output = nullptr,
        .error = std::nullopt,
        .duration_ms = std::nullopt,
        .created_at = 10,
        .updated_at = 10,
    };
    EXPECT_EQ(json::to_json_text(job),
        R"({"id":"fj_1","flowId":"chatgpt-ask","status":"queued","inputs":{"a":[],"prompt":"hi"},"profileId":null,)"
        R"("output":null,"error":null,"durationMs":null,"createdAt":10,"updatedAt":10})");
}

TEST(RestRecords, RunResponseAndWorkflowRunRecord)
{
    // Here durationMs comes before error, while in a flow job error comes first. The order belongs
    // to each record and cannot be carried over from another.
    FlowRunApiResponse response {
        .run_id = "api_chatgpt-ask_5",
        .flow_id = "chatgpt-ask",
        .status = "completed",
        .success = true,
        .output = "text",
        .duration_ms = 1234,
        .error = std::nullopt,
    };
    EXPECT_EQ(json::to_json_text(response),
        R"({"runId":"api_chatgpt-ask_5","flowId":"chatgpt-ask","status":"completed","success":true,"output":"text",)"
        R"("durationMs":1234,"error":null})");

    RestWorkflowRunRecord run {
        .id = "wr-5-1",
        .workflow_id = "whisk",
        .mode = "sync",
        .status = "failed",
        .created_at = 5,
        .started_at = 6,
        .finished_at = std::nullopt,
        .prompt_count = 1,
        .profile_id = std::nullopt,
        .error = "not supported",
        .result = nullptr,
    };
    EXPECT_EQ(json::to_json_text(run),
        R"({"id":"wr-5-1","workflowId":"whisk","mode":"sync","status":"failed","createdAt":5,"startedAt":6,)"
        R"("finishedAt":null,"promptCount":1,"profileId":null,"error":"not supported","result":null})");
}

TEST(RestRecords, StoppedServerInfoCarriesAllTwelveKeys)
{
    RestApiInfo info {
        .running = false,
        .host = "127.0.0.1",
        .port = 3890,
        .base_url = "http://127.0.0.1:3890",
        .docs_url = "http://127.0.0.1:3890/api/docs",
        .docs_json_url = "http://127.0.0.1:3890/api/docs.json",
        .error = "Failed to bind REST API on 127.0.0.1:3890: Address already in use",
        .endpoints = {
            { "GET", "/api/v1/health", "Health", "Tells whether the server answers." },
            { "POST", "/api/v1/flows/{id}/run", "Run a flow", "Runs a flow and waits for its output." },
        },
        .auth_enabled = false,
        .enabled = true,
        .api_key = std::nullopt,
        .public_url = std::nullopt,
    };
    auto text = json::to_json_text(info);
    EXPECT_EQ(text, golden("rest_api_info_stopped.json"));
    // Null members count too: apiKey and publicUrl have no value here and are still among the
    // twelve.
    EXPECT_EQ(json::to_json_value(info).size(), 12u);
    EXPECT_EQ(json::parse_record<RestApiInfo>(text).value(), info);
    // 65535 is the largest port that fits in 16 bits. One more must be an error, since plain
    // narrowing would turn 65536 into port 0.
    EXPECT_EQ(json::parse_record<RestApiInfo>(R"({"port":65536})").error(), "invalid value: integer `65536`, expected u16");
}
